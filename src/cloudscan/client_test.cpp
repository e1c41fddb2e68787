/*
 * Exercises the hash-check client against a local HTTP server with scripted replies, a hand-driven
 * clock and captured log lines. A typical test queues replies, builds a client on the fake clock,
 * calls it, and then compares the returned value, the requests the server saw and the log. A
 * failed request opens a back-off window on that clock, so tests that go on after a failure must
 * advance it first, or the next call is refused without reaching the server. The last tests cover
 * oversized parsing work in a child process and the refusal of an address at creation.
 */
#include "cloudscan/client.hpp"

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
using cloudscan::client::CloudScanClient;
using cloudscan::client::CloudScanError;
using Kind = cloudscan::client::CloudScanError::Kind;
using test_support::HttpReply;
using test_support::HttpServer;
using test_support::LogCapture;

constexpr const char* kToken = "srv tok&en=1";  // needs escaping in a query

struct FakeClock {
  // Held through a shared pointer so that the function given to the client reads the same time
  // point that advance() changes later; a plain value would be frozen at the moment of capture.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  void advance(std::chrono::milliseconds d) { *now += d; }
  cloudscan::client::Clock fn() const {
    return [n = now] { return *n; };
  }
};

cloudscan::config::CloudScanConfig cfg(const std::string& url) {
  cloudscan::config::CloudScanConfig c;
  c.token = kToken;
  c.endpoint = url;
  c.max_file_size = 665600;
  c.max_elf_size = 104857600;
  c.files_per_batch = 5000;
  // The batch tests count on this value: 2500 hashes make three requests and 3500 would make four.
  c.hashes_per_request = 1000;
  c.timeout_secs = 5;
  return c;
}

std::vector<std::string> hashes(std::size_t n) {
  std::vector<std::string> out;
  // Zero-padded hex of the index gives 64-character strings that all differ, so a lost, repeated
  // or reordered hash shows up in a body comparison.
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("{:064x}", i));
  return out;
}

CloudScanClient make(const HttpServer& s, const FakeClock& clock) {
  auto c = CloudScanClient::create(cfg(s.url("/api/hashes/check")), clock.fn());
  // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function returning
  // void.
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(CloudScanClient, EmptyListSendsNothingAndLogsNothing) {
  HttpServer server;
  FakeClock clock;
  auto c = make(server, clock);
  // Capture starts after the client is built, so only the two empty calls could add lines. The
  // single call returns before its first log statement, and the batch loop has no chunk to run.
  LogCapture logs;
  auto r = c.check_hashes({});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->white.empty());
  EXPECT_TRUE(c.check_hashes_batched({}).empty());
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(CloudScanClient, SplitsIntoRequestsOfAThousandWithServerIdAndIndexed) {
  HttpServer server;
  server.set_default({200, R"({"status":"ok","result":{"white":[0]}})"});
  FakeClock clock;
  auto c = make(server, clock);
  const auto all = hashes(2500);
  const auto answers = c.check_hashes_batched(all);
  EXPECT_EQ(answers.size(), 3u);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::size_t sizes[] = {1000, 1000, 500};
  // Runs on across the three requests, so the bodies together must hold all 2500 hashes in their
  // original order, with no gap or overlap at a chunk edge.
  std::size_t next = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // The space, & and = of the token must arrive escaped; a raw & would end the server_id
    // parameter early.
    EXPECT_EQ(reqs[i].target, "/api/hashes/check?server_id=srv%20tok%26en%3D1&indexed=1");
    EXPECT_EQ(reqs[i].header("Content-Type"), "application/json");
    std::string want = "{\"hashes\":[";
    for (std::size_t k = 0; k < sizes[i]; ++k, ++next) {
      want += (k ? ",\"" : "\"") + all[next] + "\"";
    }
    want += "]}";
    EXPECT_EQ(reqs[i].body, want) << "request " << i;
  }
}

// The caller's check runs between requests only; its first false ends the run with the
// answers so far, which stay a leading run of chunks.
TEST(CloudScanClient, TheCallersCheckEndsTheLaterChunks) {
  HttpServer server;
  server.set_default({200, R"({"status":"ok","result":{"white":[0]}})"});
  FakeClock clock;
  auto c = make(server, clock);
  int asked = 0;
  // Asked before the second chunk it counts 1 and answers true; before the third it counts 2 and
  // answers false. Two of the four chunks have been sent by then.
  const auto answers = c.check_hashes_batched(hashes(3500), [&] { return ++asked < 2; });
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(answers.size(), 2u);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_FALSE(c.disabled());
  // A check that never stops asks before every request but the first.
  asked = 0;
  EXPECT_EQ(c.check_hashes_batched(hashes(2500), [&] { return ++asked > 0; }).size(), 3u);
  EXPECT_EQ(asked, 2);
}

TEST(CloudScanClient, AFailureStopsTheLaterChunks) {
  HttpServer server;
  // Four chunks are due: the first is answered, the second fails, the third is refused by the
  // window that failure opened, and the fourth is never tried. Hence two requests and a single
  // stopping line.
  server.push({200, R"({"result":{"black":[1]}})"});
  server.push({500, "boom"});
  FakeClock clock;
  auto c = make(server, clock);
  LogCapture logs;
  const auto answers = c.check_hashes_batched(hashes(3500));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].black, std::vector<std::uint64_t>{1});
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_TRUE(
      logs.contains("CloudScan: API returned error status 500 Internal Server Error: boom"));
  EXPECT_TRUE(logs.contains(
      "CloudScan: Batch failed: API returned error: HTTP 500 Internal Server Error: boom"));
  EXPECT_EQ(logs.matching(utils::log::Level::Info,
                          "CloudScan: Stopping batch processing due to rate limiting or disable")
                .size(),
            1u);
}

TEST(CloudScanClient, BackOffDoublesToSixHundredThenDisablesOnceAndASuccessClearsIt) {
  HttpServer server;
  server.set_default({503, "down"});
  FakeClock clock;
  auto c = make(server, clock);
  LogCapture logs;
  // The length after each failure, starting from 60: doubled three times, then 960 capped to 600,
  // where it stays. The client is disabled from the fifth failure on, which is index 4.
  const std::uint64_t windows[] = {120, 240, 480, 600, 600, 600};
  for (std::size_t i = 0; i < 6; ++i) {
    auto r = c.check_hashes(hashes(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Api);
    EXPECT_EQ(c.backoff_secs(), windows[i]) << "failure " << i + 1;
    EXPECT_EQ(c.disabled(), i >= 4) << "failure " << i + 1;
    // Inside the window nothing is sent.
    clock.advance(std::chrono::seconds(windows[i] - 1));
    auto refused = c.check_hashes(hashes(1));
    ASSERT_FALSE(refused.has_value());
    // A disabled client is refused with its own kind, which carries no waiting time, so
    // retry_after is checked only for the first four rounds.
    EXPECT_EQ(refused.error().kind, i >= 4 ? Kind::Disabled : Kind::RateLimited);
    if (i < 4) {
      EXPECT_EQ(refused.error().retry_after, 1u);
    }
    clock.advance(1s);
  }
  // One request per round: the six refused calls in between never reached the server.
  EXPECT_EQ(server.request_count(), 6u);
  EXPECT_EQ(logs.matching(utils::log::Level::Warn,
                          "CloudScan: Disabling cloud scanning due to repeated errors")
                .size(),
            1u);
  EXPECT_TRUE(logs.contains("CloudScan: Rate limiting, 1 seconds remaining"));

  server.set_default({200, "{}"});
  // The client is still disabled here, but its last window has run out, so this request is sent
  // and its good answer brings everything back to the starting state.
  ASSERT_TRUE(c.check_hashes(hashes(1)).has_value());
  EXPECT_FALSE(c.disabled());
  EXPECT_EQ(c.backoff_secs(), 60u);
  EXPECT_TRUE(logs.contains("CloudScan: Re-enabling cloud scanning after successful request"));
  EXPECT_FALSE(c.should_skip());
}

TEST(CloudScanClient, RateLimitedCarriesTheRemainingWholeSeconds) {
  HttpServer server;
  server.set_default({500, ""});
  FakeClock clock;
  auto c = make(server, clock);
  ASSERT_FALSE(c.check_hashes(hashes(1)).has_value());
  // The elapsed 30.9 s are cut to 30 whole seconds, so 120 - 30 leaves 90, rounded in favour of
  // waiting longer.
  clock.advance(30900ms);
  auto r = c.check_hashes(hashes(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::RateLimited);
  EXPECT_EQ(r.error().retry_after, 90u);
  EXPECT_EQ(r.error().to_string(), "Rate limited, retry after 90 seconds");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(CloudScanClient, AnswersAndTheirOutcomes) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    // Compared only for rows that fail; in the rows with ok true it is a filler.
    Kind kind;
    std::string text;  // the error's display text starts with this
  } const kCases[] = {
      {429, "later", false, Kind::Api, "API returned error: HTTP 429 Too Many Requests: later"},
      {200, "not json", false, Kind::Api, "API returned error: JSON parse error: "},
      {200, "5", false, Kind::Api, "API returned error: JSON parse error: "},
      {200, "\"text\"", false, Kind::Api, "API returned error: JSON parse error: "},
      {200, R"({"result":{"black":[-1]}})", false, Kind::Api,
       "API returned error: JSON parse error: "},
      {200, R"({"result":{"black":[2.0]}})", false, Kind::Api,
       "API returned error: JSON parse error: "},
      {200, R"({"result":{"vulnerable":[0],"vulnerable_vulnerability_ids":[[1.5]]}})", false,
       Kind::Api,
       "API returned error: JSON parse error: invalid type: floating point `1.5`, expected an "
       "integer or string vulnerability ID"},
      {200, R"({"result":[]})", false, Kind::Api,
       "API returned error: JSON parse error: invalid type: sequence, expected struct "
       "CloudApiResponse"},
      {200, R"({"status":"ok","error":"quota"})", false, Kind::Api, "API returned error: quota"},
      {200, R"({"status":"fail","error":null})", true, Kind::Api, ""},
      {200, "{}", true, Kind::Api, ""},
      {202, R"({"status":"ok"})", true, Kind::Api, ""},
  };
  HttpServer server;
  FakeClock clock;
  auto c = make(server, clock);
  for (const auto& k : kCases) {
    server.push({k.status, k.body});
    auto r = c.check_hashes(hashes(2));
    // Later than the 600 s maximum, because the failing rows in a row push the window to its cap
    // and disable the client. Without this step the next row would be refused and its reply left
    // in the queue.
    clock.advance(601s);  // past any window
    EXPECT_EQ(r.has_value(), k.ok) << k.body;
    if (!r.has_value()) {
      EXPECT_EQ(r.error().kind, k.kind) << k.body;
      EXPECT_TRUE(r.error().to_string().starts_with(k.text)) << r.error().to_string();
    }
  }
}

TEST(CloudScanClient, ABodyCutShortAfterTheStatus) {
  HttpServer server;
  // Both replies announce 100 bytes and deliver fewer. After a 200 the answer is lost and the
  // error is of kind Http; after a 503 the status already tells the outcome, so it stays an Api
  // error.
  server.push({200, "{\"res", {{"Content-Length", "100"}}});
  server.push({503, "bu", {{"Content-Length", "100"}}});
  FakeClock clock;
  auto c = make(server, clock);
  LogCapture logs;
  auto ok_status = c.check_hashes(hashes(1));
  ASSERT_FALSE(ok_status.has_value());
  EXPECT_EQ(ok_status.error().kind, Kind::Http);
  EXPECT_TRUE(logs.contains("CloudScan: Failed to read response text: "));
  clock.advance(601s);
  auto refused = c.check_hashes(hashes(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Kind::Api);
  // Nothing follows the last colon: the two bytes that did arrive are dropped, not shown as a
  // partial body.
  EXPECT_EQ(refused.error().to_string(), "API returned error: HTTP 503 Service Unavailable: ");
  // Both cases count as failures, so the window has gone from 60 to 120 to 240.
  EXPECT_EQ(c.backoff_secs(), 240u);
}

TEST(CloudScanClient, TransportFailureIsAnHttpErrorWithoutTheToken) {
  std::string dead;
  {
    // Lives only for this block, which yields a well-formed local address whose server is gone by
    // the time the client connects.
    HttpServer gone;
    dead = gone.url("/api/hashes/check");
  }
  FakeClock clock;
  auto c = CloudScanClient::create(cfg(dead), clock.fn());
  ASSERT_TRUE(c.has_value());
  LogCapture logs;
  auto r = c->check_hashes(hashes(1));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Kind::Http);
  EXPECT_TRUE(r.error().to_string().starts_with("HTTP request failed: "));
  EXPECT_TRUE(logs.contains("CloudScan: HTTP request failed: "));
  EXPECT_EQ(c->backoff_secs(), 120u);
}

TEST(CloudScanClient, PreviewsAreBoundedOnCharacterBoundariesAndMaskTheToken) {
  // 499 ASCII bytes then a two-byte character straddling byte 500.
  const std::string body = std::string(499, 'a') + "\xC3\xA9" + std::string(99, 'b');
  // Byte 500 is 0xA9, the second half of the character, so the cut moves back to 499 and the whole
  // character goes.
  EXPECT_EQ(cloudscan::client::bounded_preview(body, 500), std::string(499, 'a') + "...");
  EXPECT_EQ(cloudscan::client::bounded_preview("short", 500), "short");

  HttpServer server;
  // The three replies take different ways into the log: the raw answer of a success, the body of a
  // refused status holding both the plain and the encoded token, and the error field of a parsed
  // answer.
  server.push({200, std::string(R"({"result":{"white":[0]},"echo":")") + kToken + "\"}"});
  server.push({500, std::string("bad token ") + kToken + " sent as " + "srv%20tok%26en%3D1"});
  server.push({200, std::string(R"({"error":"unknown server )") + kToken + "\"}"});
  FakeClock clock;
  auto c = make(server, clock);
  LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    auto r = c.check_hashes(hashes(1));
    if (!r) {
      EXPECT_EQ(r.error().to_string().find(kToken), std::string::npos);
    }
    clock.advance(601s);
  }
  // Shows that the third reply was really fetched; a call refused by the window would pass the
  // token checks without testing them.
  ASSERT_EQ(server.request_count(), 3u);
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(line.find("srv%20tok"), std::string::npos) << line;
  }
  // Guards against an empty proof: the raw answer line must have been captured for the search
  // above to mean something.
  EXPECT_TRUE(logs.contains("CloudScan: Raw API response ("));
}

TEST(CloudScanClient, ControlCharactersOfABodyNeverReachALogLineRaw) {
  struct Case {
    // The second input gives its length, 7, because it contains a NUL that would end a plain
    // literal. The third is split so that the 2 is not read as part of the hex escape. The last
    // holds a backslash and an n as two characters, which stay as they are because backslashes are
    // not escaped.
    std::string in, out;
  } const kCases[] = {
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {std::string("\x1b[31m\x00\x7f", 7), "\\u{1b}[31m\\u{0}\\u{7f}"},
      {"\xC2\x9B"
       "2J \xC2\xA0\xC3\xA9",
       "\\u{9b}2J \xC2\xA0\xC3\xA9"},
      {R"({"a":"\n"})", R"({"a":"\n"})"},
  };
  for (const auto& c : kCases) EXPECT_EQ(cloudscan::client::escape_controls(c.in), c.out) << c.in;

  // Starts with a line feed and then looks like a log entry of its own, so a raw copy of it would
  // add a false line to the log.
  const std::string forged = "\n2026-01-01T00:00:00.000000Z ERROR quorvane: forged";
  HttpServer server;
  server.push({500, "boom" + forged});
  server.push({200, "not json" + forged});
  // Here the line feed is written as a JSON escape and becomes a real one only through parsing, so
  // the text of the error field has to be escaped after the parse.
  server.push({200, R"({"error":"bad\n2026-01-01T00:00:00.000000Z ERROR quorvane: forged"})"});
  FakeClock clock;
  auto c = make(server, clock);
  LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    auto r = c.check_hashes(hashes(1));
    ASSERT_FALSE(r.has_value());
    // The error text is checked as well as the log, since the caller may log it in turn, as the
    // batch loop does.
    EXPECT_EQ(r.error().to_string().find('\n'), std::string::npos) << r.error().to_string();
    clock.advance(601s);
  }
  ASSERT_EQ(server.request_count(), 3u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  EXPECT_TRUE(
      logs.contains("CloudScan: API returned error status 500 Internal Server Error: "
                    "boom\\n2026-01-01T00:00:00.000000Z ERROR quorvane: forged"));
  EXPECT_TRUE(logs.contains("CloudScan: Failed to parse API response: "));
  EXPECT_TRUE(logs.contains("CloudScan: API returned error: bad\\n2026-01-01T00"));
}

// What one request may add to the heap: the answer's body as it arrives (growing in steps) and
// as text, and reading it.
constexpr std::size_t kRequestAllowance = 3 * http::limits::kMaxResponseBody + (8u << 20);

TEST(CloudScanClient, AHostileAnswerUnderTheBodyCapFailsLikeAMalformedOne) {
  for (const auto& k : test_support::hostile_hash_check_answers()) {
    SCOPED_TRACE(k.name);
    HttpServer server;
    server.set_default({200, k.body});
    // In a child whose budget allows kRequestAllowance more heap (this binary's heap is the
    // budget's): exits 0 when the request failed as one with a malformed answer does, 1
    // otherwise; over the budget it ends with the budget's fatal message.
    EXPECT_EXIT(
        {
          FakeClock clock;
          auto c = make(server, clock);
          LogCapture logs;
          if (!utils::ALLOCATOR.set_limit(utils::ALLOCATOR.heap_in_use() + kRequestAllowance)) {
            // A code of its own, so that a limit that could not be set is not mistaken for a wrong
            // outcome. _Exit skips destructors and exit handlers, so the code reaches the parent
            // as given.
            std::_Exit(3);
          }
          auto r = c.check_hashes(hashes(2));
          const bool malformed =
              !r && r.error().kind == Kind::Api &&
              r.error().to_string().starts_with("API returned error: JSON parse error: ") &&
              logs.contains("CloudScan: Failed to parse API response: ") && c.backoff_secs() == 120;
          if (!malformed) {
            // The parent prints the child's stderr when the exit code is not the expected one,
            // which makes this the only hint at what the request returned.
            std::fprintf(stderr, "outcome: %s\n", r ? "read" : r.error().to_string().c_str());
            std::_Exit(1);
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(CloudScanClient, RefusesAPlainAddressOffLoopback) {
  // Plain http to a host that is not the local machine. No clock or server is needed, as creation
  // stops at the address check.
  auto c = CloudScanClient::create(cfg("http://cloud-hashes.quorvane.invalid/api/hashes/check"));
  ASSERT_FALSE(c.has_value());
  // Creation reports a refused address under the same kind as a transport failure, so the message
  // is what tells them apart.
  EXPECT_EQ(c.error().kind, Kind::Http);
  EXPECT_NE(c.error().to_string().find("refused hash-check address"), std::string::npos);
}

}  // namespace
