/*
 * Runs the upload client against a local HTTP server with scripted replies and checks the requests
 * it received, the counters, the captured log lines and the verdicts. Tests that upload call
 * `close` before they check counters and request counts, because it joins the uploader and so
 * settles both. Replies pushed one by one are used up first, and the default answers the rest. The
 * last two tests need no server: one has an address refused, the other feeds reply bodies straight
 * to the parser.
 */
#include "cis/client.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "http/limits.hpp"
#include "tests/support/hostile_json.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "utils/budget_allocator.hpp"

namespace {

using namespace std::chrono_literals;
using cis::client::CisClient;
using cis::client::CisOptions;
using cis::response::CisVerdict;
using cis::response::CisVerdictKind;
using test_support::HttpReply;
using test_support::HttpServer;
using test_support::LogCapture;

constexpr const char* kToken = "cis-Token-5521";
constexpr const char* kOk = R"({"status":"ok","result":{}})";

// Limits shorter than the client's defaults keep a hanging test brief. A failed create is recorded
// as a test failure and gives a null pointer.
std::unique_ptr<CisClient> make(const std::string& base,
                                CisOptions o = {1000ms, 5000ms, 10000ms, {}}) {
  auto c = CisClient::create(base, kToken, o);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
  return c ? std::move(*c) : nullptr;
}

TEST(CisClient, UploadsTheBytesWithTheHeadersInOrder) {
  HttpServer server;
  server.set_default(
      {200, R"({"status":"ok","result":{"black":true,"verdicts_black":["Bad.A"]}})"});
  LogCapture logs;
  auto c = make(server.url("///"));
  // Mixes bytes that stay with bytes that change: the space is kept, `%` becomes %25, the tab %09,
  // the two bytes of the accented letter %C3%A9, and 0x7F becomes %7F.
  const std::string path = "/w/a b%\t\xC3\xA9\x7F.php";
  c->submit(path, "<?php x", 1003);
  const auto verdicts = c->close();
  ASSERT_EQ(server.request_count(), 1u);
  const auto req = server.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/api/v1/scan");
  EXPECT_EQ(req.body, "<?php x");
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& h : req.headers) {
    if (h.first.starts_with("X-") || h.first == "Content-Type") ours.push_back(h);
  }
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                      {"Content-Type", "application/octet-stream"},
                      {"X-Server-ID", kToken},
                      {"X-Filename", "/w/a b%25%09%C3%A9%7F.php"},
                      {"X-Username", "1003"}}));
  // The verdict carries the path as submitted, not its encoded form.
  EXPECT_EQ(verdicts, (std::vector<CisVerdict>{{path, "Bad.A", CisVerdictKind::Black}}));
  EXPECT_TRUE(logs.contains("[CIS] Summary: submitted=1, errors=0, skipped=0, bytes=7"));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

// Covers the upper end of the kept range: `~` (0x7E) stays and 0x7F is escaped. The lone 0xFF is
// not valid UTF-8, so it first turns into U+FFFD, whose three bytes give %EF%BF%BD.
TEST(CisClient, FilenameEncoding) {
  struct Case {
    std::string in, out;
  } const kCases[] = {{"plain name.php", "plain name.php"},
                      {"100%", "100%25"},
                      {"a\tb\nc", "a%09b%0Ac"},
                      {"\xC3\xA9", "%C3%A9"},
                      {"bad\xFF", "bad%EF%BF%BD"},
                      {"~\x7F", "~%7F"}};
  for (const auto& k : kCases) EXPECT_EQ(cis::client::encode_filename(k.in), k.out) << k.in;
}

// The limit is 5 * 1024 * 1024 = 5242880 bytes, inclusive. Files refused for their size add to
// `skipped` but not to `bytes`, which therefore equals the size of `/max` alone.
TEST(CisClient, SizesOutsideOneByteToFiveMebibytesAreSkipped) {
  HttpServer server;
  server.set_default({200, kOk});
  auto c = make(server.url());
  c->submit("/empty", "", 0);
  c->submit("/over", std::string(5242881, 'x'), 0);
  c->submit("/max", std::string(5242880, 'y'), 0);
  c->close();
  EXPECT_EQ(c->counters().skipped.load(), 2u);
  EXPECT_EQ(c->counters().bytes.load(), 5242880u);
  EXPECT_EQ(c->counters().submitted.load(), 1u);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].body.size(), 5242880u);
}

TEST(CisClient, AFullQueueSkipsTheFileWithoutWaiting) {
  HttpServer server;
  server.push({200, kOk, {}, 400ms});
  server.set_default({200, kOk});
  LogCapture logs;
  auto c = make(server.url());
  c->submit("/busy", "1", 0);
  // Once this request has arrived, `/busy` has left the queue and its reply is held for 400 ms, so
  // the loop can fill all ten places and the next submit finds none.
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  for (int i = 0; i < 10; ++i) c->submit("/q" + std::to_string(i), "q", 0);
  c->submit("/eleventh", "e", 0);
  EXPECT_TRUE(logs.contains("[CIS] Channel full, skipping file \"/eleventh\""));
  c->close();
  EXPECT_EQ(server.request_count(), 11u);
  EXPECT_TRUE(logs.contains("[CIS] Summary: submitted=11, errors=0, skipped=1, bytes=11"));
}

TEST(CisClient, TheBreakerTripsOnlyOnFiveFailuresInARow) {
  {
    HttpServer server;
    // Four failures, a success and four more make 8 errors in total, but never five in a row.
    for (int i = 0; i < 4; ++i) server.push({500, ""});
    server.push({200, R"({"status":"OK"})"});  // not "ok": no verdict, still a success
    for (int i = 0; i < 4; ++i) server.push({503, ""});
    LogCapture logs;
    auto c = make(server.url());
    for (int i = 0; i < 9; ++i) c->submit("/f" + std::to_string(i), "x", 0);
    EXPECT_TRUE(c->close().empty());
    EXPECT_FALSE(c->disabled());
    EXPECT_EQ(c->counters().errors.load(), 8u);
    EXPECT_EQ(c->counters().submitted.load(), 1u);
    EXPECT_TRUE(logs.contains("[CIS] Upload failed: HTTP 503 Service Unavailable"));
    EXPECT_FALSE(logs.contains("Circuit breaker"));
  }
  HttpServer server;
  server.set_default({500, ""});
  LogCapture logs;
  auto c = make(server.url());
  // Five requests fail and trip the breaker, and the other three end up skipped. `bytes` is still
  // 8 because it is added on queueing, not on sending.
  for (int i = 0; i < 8; ++i) c->submit("/g" + std::to_string(i), "x", 0);
  c->close();
  EXPECT_TRUE(c->disabled());
  EXPECT_EQ(server.request_count(), 5u);
  EXPECT_EQ(logs.matching("[CIS] Circuit breaker tripped after 5 consecutive errors, disabling CIS")
                .size(),
            1u);
  EXPECT_TRUE(logs.contains("[CIS] Summary: submitted=0, errors=5, skipped=3, bytes=8"));
  // `submit` checks for a disabled client before a closed one, so even this late file is counted.
  c->submit("/late", "x", 0);
  EXPECT_EQ(c->counters().skipped.load(), 4u);
}

// A 2xx status is not enough: the empty 204, the non-JSON body and the repeated key all fail to
// parse. Where the declared length of 50 is never reached, the status already received decides the
// message, so 200 reads as unparseable and 502 as an HTTP failure.
TEST(CisClient, RepliesThatCountAsFailures) {
  struct Case {
    HttpReply reply;
    const char* log;
  } const kCases[] = {
      {{204, ""}, "[CIS] Upload got HTTP 200 but unparseable response"},
      {{200, "not json"}, "[CIS] Upload got HTTP 200 but unparseable response"},
      {{200, R"({"status":"ok","status":"ok"})"},
       "[CIS] Upload got HTTP 200 but unparseable response"},
      {{429, ""}, "[CIS] Upload failed: HTTP 429 Too Many Requests"},
      {{599, ""}, "[CIS] Upload failed: HTTP 599 <unknown status code>"},
      {{200, "", {}, 0ms, true}, "[CIS] Upload failed: "},
      {{200, "{\"st", {{"Content-Length", "50"}}},
       "[CIS] Upload got HTTP 200 but unparseable response"},
      {{502, "x", {{"Content-Length", "50"}}}, "[CIS] Upload failed: HTTP 502 Bad Gateway"},
  };
  // A fresh server and client for each case keep the error count at 1 and the breaker out of play.
  for (const auto& k : kCases) {
    HttpServer server;
    server.push(k.reply);
    LogCapture logs;
    auto c = make(server.url());
    c->submit("/f", "x", 0);
    c->close();
    EXPECT_EQ(c->counters().errors.load(), 1u) << k.log;
    EXPECT_TRUE(logs.contains(k.log)) << k.log;
  }
}

TEST(CisClient, TheCloseWatchdogDisablesAStuckClient) {
  HttpServer server;
  server.set_default({200, kOk, {}, 1200ms});
  LogCapture logs;
  // The 200 ms close limit passes while the first reply is held for 1200 ms, well inside the 5000
  // ms request timeout. That upload still completes and counts as submitted; the two waiting files
  // are skipped.
  auto c = make(server.url(), {1000ms, 5000ms, 200ms, {}});
  for (int i = 0; i < 3; ++i) c->submit("/s" + std::to_string(i), "x", 0);
  ASSERT_TRUE(server.wait_for_requests(1, 5s));
  c->close();
  EXPECT_TRUE(c->disabled());
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(c->counters().skipped.load(), 2u);
  EXPECT_EQ(logs.matching("[CIS] Worker close took ").size(), 1u);
  EXPECT_TRUE(logs.contains("s timeout)"));
  EXPECT_TRUE(logs.contains("[CIS] Summary: submitted=1, errors=0, skipped=2, bytes=3"));
}

// What one upload may add to the heap: the reply's body as it arrives (growing in steps) and
// reading it.
constexpr std::size_t kUploadAllowance = 2 * http::limits::kMaxResponseBody + (8u << 20);

// The client is created inside the child because a fork copies only the calling thread, and the
// uploader has to run where the budget applies.
TEST(CisClient, AHostileReplyUnderTheBodyCapFailsLikeAMalformedOne) {
  for (const auto& k : test_support::hostile_instant_scan_replies()) {
    SCOPED_TRACE(k.name);
    HttpServer server;
    server.set_default({200, k.body});
    // In a child whose budget allows kUploadAllowance more heap (this binary's heap is the
    // budget's): exits 0 when the upload failed as one with an unparseable reply does, 1
    // otherwise; over the budget it ends with the budget's fatal message.
    EXPECT_EXIT(
        {
          LogCapture logs;
          auto c = make(server.url());
          if (!utils::ALLOCATOR.set_limit(utils::ALLOCATOR.heap_in_use() + kUploadAllowance)) {
            // A separate exit code tells a refused budget apart from a failed check.
            std::_Exit(3);
          }
          c->submit("/f", "x", 0);
          const bool no_verdict = c->close().empty();
          if (!no_verdict || c->counters().errors.load() != 1 ||
              c->counters().submitted.load() != 0 ||
              !logs.contains("[CIS] Upload got HTTP 200 but unparseable response")) {
            std::fprintf(stderr, "errors=%llu\n",
                         static_cast<unsigned long long>(c->counters().errors.load()));
            std::_Exit(1);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// The address check fails before an HTTP client or a thread is created, so nothing is sent.
// `rfind` from position 0 tests for a prefix.
TEST(CisClient, RefusesAPlainAddressOffLoopback) {
  auto c = CisClient::create("http://cis.quorvane.invalid:8091", kToken);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().to_string().rfind("HTTP request failed: refused instant-scan address", 0),
            0u);
}

// `[1]` and even `[0]` count as a set flag because the array is not empty, while `[]` and the
// string `yes` do not. Empty names are dropped, and a status that is missing or not exactly `ok`
// parses but gives no verdict. A wrong type for the status or the name list, a repeated key or a
// body that is not an object makes the reply unreadable.
TEST(CisApiResponse, Verdicts) {
  struct Case {
    const char* body;
    bool readable;
    std::vector<CisVerdict> verdicts;
  } const kCases[] = {
      {R"({"status":"ok","result":{"black":[1],"verdicts_black":["","Trojan.A"]}})",
       true,
       {{"/p", "Trojan.A", CisVerdictKind::Black}}},
      {R"({"status":"ok","result":{"black":[],"verdicts_black":["Trojan.A"]}})", true, {}},
      {R"({"status":"ok","result":{"black":"yes","verdicts_black":["Trojan.A"]}})", true, {}},
      {R"({"status":"ok","result":{"black":true,"verdicts_black":[""]}})", true, {}},
      {R"({"status":"ok","result":{"black":true,"verdicts_black":["B"],"injection":[0],
           "verdicts_injection":["I"]}})",
       true,
       {{"/p", "B", CisVerdictKind::Black}, {"/p", "I", CisVerdictKind::Injection}}},
      {R"({"status":"OK","result":{"black":true,"verdicts_black":["B"]}})", true, {}},
      {R"({"result":{"black":true,"verdicts_black":["B"]}})", true, {}},
      {R"(  {"status":"ok","extra":{"x":[1,2]}}  )", true, {}},
      {R"({"status":"ok","result":{"black":true,"black":false}})", false, {}},
      {R"({"status":1})", false, {}},
      {R"({"status":"ok","result":{"verdicts_black":"B"}})", false, {}},
      {R"({"status":"ok","result":{"verdicts_black":[1]}})", false, {}},
      {"[]", false, {}},
      {"", false, {}},
  };
  for (const auto& k : kCases) {
    auto r = cis::response::CisApiResponse::parse(k.body);
    ASSERT_EQ(r.has_value(), k.readable) << k.body;
    if (r) {
      EXPECT_EQ(std::move(*r).into_verdicts("/p"), k.verdicts) << k.body;
    }
  }
}

}  // namespace
