/*
 * Sends requests through http::Client to test servers on the loopback address and compares what
 * the server recorded with what the caller got back. A test queues replies with push, or sets a
 * standing one with set_default, before it posts. Failures are judged by the error text and by
 * head_status, which tells an answer that broke off from no answer. Where a request must not leave
 * the client, the server's request count shows it. Status texts, percent-encoding and the address
 * rule run over tables and need no server.
 */
#include "http/http.hpp"

#include <gtest/gtest.h>

#include "http/limits.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::HttpReply;
using test_support::HttpServer;

// The connect time-out is fixed at 1 s and `total` bounds the whole request. With no `ca` the
// system's trust anchors apply, which the TLS test relies on for its refusal.
http::Client client(std::chrono::milliseconds total = 5000ms,
                    std::optional<std::filesystem::path> ca = std::nullopt) {
  auto c = http::Client::create({1000ms, total, std::move(ca)});
  EXPECT_TRUE(c.has_value());
  return *c;
}

TEST(HttpClient, PostsBodyAndHeadersInOrderAndReturnsTheAnswer) {
  HttpServer server;
  server.push({201, "made", {{"Content-Type", "text/plain; charset=utf-8"}}});
  const std::string body(5000, 'x');  // large enough that a client would ask for 100-continue
  auto r = client().post(
      server.url("/api/x?a=1"),
      {{"Content-Type", "application/octet-stream"}, {"X-One", "1"}, {"X-Two", "b c"}}, body);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "made");
  EXPECT_EQ(r->content_type, "text/plain; charset=utf-8");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/x?a=1");
  EXPECT_EQ(reqs[0].body, body);
  // With an Expect header the client would hold the body back until the server's go-ahead or until
  // a wait runs out, which delays every large upload.
  EXPECT_FALSE(reqs[0].header("Expect").has_value());
  std::vector<std::string> names;
  // The library adds headers of its own, so only names the test sent are collected. The comparison
  // below is exact: a changed order or a second Content-Type fails it.
  for (const auto& [k, v] : reqs[0].headers) {
    if (k.starts_with("X-") || k == "Content-Type") names.push_back(k);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-One", "X-Two"}));
  EXPECT_EQ(reqs[0].header("X-Two"), "b c");
}

TEST(HttpClient, AnyStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  HttpServer elsewhere;
  HttpServer server;
  server.push({429, "slow down"});
  // The Location points at a live server, so a followed redirect would show up in that server's
  // count and not merely as a failed connection.
  server.push({302, "", {{"Location", elsewhere.url("/stolen")}}});
  server.push({204, ""});
  auto c = client();
  // The statuses stand in the order in which the replies were pushed, since each post takes the
  // next one.
  for (long want : {429L, 302L, 204L}) {
    auto r = c.post(server.url("/"), {{"X-Server-ID", "tok"}}, "{}");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->status, want);
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

TEST(HttpClient, StatusTextsCarryTheStandardReasonPhrase) {
  struct Case {
    long status;
    const char* text;
  } const kCases[] = {{200, "200 OK"},
                      {429, "429 Too Many Requests"},
                      {500, "500 Internal Server Error"},
                      {503, "503 Service Unavailable"},
                      {599, "599 <unknown status code>"}};
  for (const auto& c : kCases) EXPECT_EQ(http::status_text(c.status), c.text);
}

TEST(HttpClient, TransportErrorsNeverQuoteTheAddress) {
  const std::string secret = "SeCrEt-TOKEN-42";
  // A port nobody listens on: take one from a server that has stopped.
  std::string dead;
  {
    // The block's end stops this server, so its port refuses connections while the address stays
    // well formed.
    HttpServer gone;
    dead = gone.url("/api/hashes/check?server_id=" + secret + "&indexed=1");
  }
  HttpServer slow;
  // The reply is held back for 2000 ms against the client's total of 300 ms, so this case ends in
  // a time-out and the other in a failed connection. The two take different error paths and both
  // must keep the secret out.
  slow.set_default({200, "{}", {}, 2000ms});
  const std::string slow_url = slow.url("/p?server_id=" + secret);
  struct Case {
    std::string url;
  } const kCases[] = {{dead}, {slow_url}};
  auto c = client(300ms);
  for (const auto& k : kCases) {
    auto r = c.post(k.url, {}, "{}");
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(r.error().message.find(secret), std::string::npos) << r.error().message;
    // Host and colon as they stand in the address: this catches a quoted address even when its
    // query, and the secret with it, was cut off.
    EXPECT_EQ(r.error().message.find("127.0.0.1:"), std::string::npos) << r.error().message;
  }
}

TEST(HttpClient, ABodyCutShortIsAnErrorThatKeepsTheStatus) {
  HttpServer server;
  // Announces 64 bytes but sends 9, so the transfer breaks after the status has been read.
  server.push({200, "{\"partial", {{"Content-Length", "64"}}});
  auto r = client().post(server.url("/"), {}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(http::head_status(r.error()), 200);
  std::string dead;
  {
    HttpServer gone;
    dead = gone.url("/");
  }
  auto none = client().post(dead, {}, "");
  ASSERT_FALSE(none.has_value());
  // No connection means no status line, so the value is 0 and cannot be taken for a real status.
  EXPECT_EQ(http::head_status(none.error()), 0);
}

TEST(HttpClient, ABodyOverTheBoundIsRefusedAsItArrives) {
  constexpr std::uint64_t kMax = http::limits::kMaxResponseBody;
  // The parameter `filler` is the size of the whole body: the 15 bytes of JSON are taken off it,
  // so 4194304 gives 4194289 bytes of filler.
  const auto reply = [](int status, std::uint64_t filler, bool close_delimited) {
    HttpReply r{status, "{\"status\":\"ok\"}"};
    r.filler = filler - r.body.size();
    r.close_delimited = close_delimited;
    return r;
  };
  // The bound is inclusive: kMax bytes pass and kMax + 1 fail. A close-delimited reply announces
  // no length, so it can be refused only by counting bytes as they come in.
  struct Case {
    const char* name;
    HttpReply reply;
    bool ok;
  } const kCases[] = {
      {"at the bound", reply(200, kMax, false), true},
      {"at the bound, no length", reply(200, kMax, true), true},
      {"one byte over, announced", reply(200, kMax + 1, false), false},
      {"far over, no length", reply(200, 64 * kMax, true), false},
      {"refused status, far over", reply(503, 64 * kMax, true), false},
  };
  for (const auto& c : kCases) {
    HttpServer server;
    server.push(c.reply);
    auto r = client().post(server.url("/"), {}, "x");
    ASSERT_EQ(r.has_value(), c.ok) << c.name << (r ? "" : ": " + r.error().message);
    if (c.ok) {
      EXPECT_EQ(r->body.size(), kMax) << c.name;
      continue;
    }
    EXPECT_EQ(r.error().message, "the answer's body exceeds " + std::to_string(kMax) + " bytes")
        << c.name;
    // The status survives the refusal, also for the 503, so a caller can still act on it.
    EXPECT_EQ(http::head_status(r.error()), c.reply.status) << c.name;
  }
}

TEST(HttpClient, HeaderValuesThatWouldSplitTheRequestAreRefused) {
  HttpServer server;
  // Sent as it is, the CR LF would end this header and make X-Evil a header of its own.
  auto r = client().post(server.url("/"), {{"X-Server-ID", "a\r\nX-Evil: 1"}}, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("invalid header value"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, AddressRule) {
  struct Case {
    const char* url;
    bool ok;
  } const kCases[] = {
      {"https://hashes.example.invalid/api/hashes/check", true},
      {"https://10.0.0.1:8091", true},
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},
      {"http://localhost:1/x", true},
      {"http://[::1]:9/x", true},
      {"http://10.0.0.1/x", false},
      {"http://hashes.example.invalid/x", false},
      {"http://127.0.0.1.example.invalid/x", false},
      {"ftp://127.0.0.1/x", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    const auto r = http::check_address(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().message.find("example"), std::string::npos) << r.error().message;
    }
  }
  // Refused before any connection is tried.
  auto r = client().post("http://cloud.quorvane.invalid:1/x", {}, "");
  // The post applies the address rule itself, so a caller that never ran check_address is held to
  // it too.
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("refused address"), std::string::npos);
}

TEST(HttpClient, PercentEncodesEveryByteOutsideTheUnreservedSet) {
  // Inputs are std::string because the last one holds a NUL: its length of 3 is given explicitly,
  // as a plain literal would end at that byte. The two bytes of a UTF-8 letter are encoded
  // separately, C3 A9 giving %C3%A9.
  struct Case {
    std::string in, out;
  } const kCases[] = {{"abc-._~XYZ019", "abc-._~XYZ019"},
                      {"a b&c=d", "a%20b%26c%3Dd"},
                      {"%", "%25"},
                      {std::string("\xC3\xA9\x00", 3), "%C3%A9%00"}};
  for (const auto& c : kCases) EXPECT_EQ(http::percent_encode(c.in), c.out);
}

TEST(HttpClient, RequestsFailWithTheLoadersReasonWhenTheLibraryIsUnusable) {
  HttpServer server;
  struct Case {
    const char* file;
    const char* reason;  // what the loader says, carried into the error text
  } const kCases[] = {
      {"libquorvane-absent-http.so.4", "cannot open shared object file"},
      // Loads, but is not libcurl.
      {"libc.so.6", "undefined symbol: curl_global_init"},
  };
  for (const auto& k : kCases) {
    // Making the client loads nothing, so it cannot fail for this.
    auto c = http::Client::create_with_library({1000ms, 5000ms, std::nullopt}, k.file);
    ASSERT_TRUE(c.has_value()) << k.file;
    // The failure is kept: the second request reports it the same way.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = c->post(server.url("/api/v1/scan"), {{"X-Server-ID", "t"}}, "x");
      ASSERT_FALSE(r.has_value()) << k.file;
      EXPECT_NE(r.error().message.find(std::string("HTTP library ") + k.file), std::string::npos)
          << r.error().message;
      EXPECT_NE(r.error().message.find(k.reason), std::string::npos) << r.error().message;
      EXPECT_EQ(http::head_status(r.error()), 0);
    }
  }
  // Two libraries with two attempts each make four posts, none of which reached the server. The
  // count of 1 at the end therefore belongs to the working client alone.
  EXPECT_EQ(server.request_count(), 0u);
  // The system's library is unaffected.
  auto ok = client().post(server.url("/"), {}, "x");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, TlsTrustsOnlyTheGivenCaAndChecksTheHostName) {
  test_support::TempDir dir;
  const auto pki = test_support::make_test_pki(dir.path());
  ASSERT_TRUE(pki.has_value()) << "openssl could not make the test certificates";
  HttpServer server(HttpServer::Tls{pki->server_cert, pki->server_key});
  server.set_default({200, "{\"ok\":true}"});

  auto trusted = client(5000ms, pki->ca_cert).post(server.url("/t"), {}, "x");
  ASSERT_TRUE(trusted.has_value()) << trusted.error().message;
  EXPECT_EQ(trusted->body, "{\"ok\":true}");

  // The system's trust anchors do not know the throw-away CA.
  auto untrusted = client(5000ms).post(server.url("/t"), {}, "x");
  // Only the missing CA differs from the request that succeeded, so the refusal comes from the
  // trust check.
  EXPECT_FALSE(untrusted.has_value());

  // The certificate names 127.0.0.1 only.
  const std::string by_name = "https://localhost:" + std::to_string(server.port()) + "/t";
  auto wrong_name = client(5000ms, pki->ca_cert).post(by_name, {}, "x");
  EXPECT_FALSE(wrong_name.has_value());
  // Both refusals happen in the TLS handshake, before any request is sent, so just the trusted one
  // is counted.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
