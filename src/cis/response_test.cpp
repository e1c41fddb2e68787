// The instant-scan reply is read as it is parsed: the same outcome as a reader of the whole
// document for every reply, and a bounded heap for a hostile one. This binary's heap is the
// process budget's, as the scanner's is, so a test can bound it.
#include "cis/response.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cis/limits.hpp"
#include "http/limits.hpp"
#include "tests/support/hostile_json.hpp"
#include "tests/support/json_reader_checks.hpp"
#include "utils_global_alloc/global_alloc.hpp"

namespace {

using cis::response::CisApiResponse;
using cis::response::CisResult;
using cis::response::CisVerdict;
using cis::response::CisVerdictKind;

// Keeps the budget's replacements of operator new and delete in the link.
[[maybe_unused]] void (*const kRoutedThroughTheBudget)() noexcept = &utils::global_alloc::install;

// The reader this one replaced: a duplicate-key pass over the whole body, then a document.
namespace document {

using json = nlohmann::json;

// Refuses a key that repeats within one object; the reader that builds the value afterwards
// would silently keep only one of them.
class DuplicateKeyCheck : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys_.back().insert(k).second) {
      error_ = "duplicate field `" + k + "`";
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  std::vector<std::set<std::string>> keys_;
  std::string error_;
};

bool flag(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_array()) return !v.empty();
  return false;
}

utils::Result<std::vector<std::string>> names(const json& obj, const char* key) {
  std::vector<std::string> out;
  const auto it = obj.find(key);
  if (it == obj.end()) return out;
  if (!it->is_array())
    return std::unexpected(utils::Error(std::string("invalid type for `") + key + "`"));
  for (const auto& n : *it) {
    if (!n.is_string())
      return std::unexpected(utils::Error(std::string("invalid type in `") + key + "`"));
    out.push_back(n.get<std::string>());
  }
  return out;
}

utils::Result<CisApiResponse> document_parse(std::string_view body) {
  try {
    DuplicateKeyCheck check;
    if (!json::sax_parse(body, &check)) {
      return std::unexpected(
          utils::Error(check.error().empty() ? std::string("invalid JSON") : check.error()));
    }
    const json doc = json::parse(body);
    if (!doc.is_object()) return std::unexpected(utils::Error("expected an object"));
    CisApiResponse r;
    if (const auto it = doc.find("status"); it != doc.end()) {
      if (!it->is_string()) return std::unexpected(utils::Error("invalid type for `status`"));
      r.status = it->get<std::string>();
    }
    if (const auto it = doc.find("result"); it != doc.end()) {
      if (!it->is_object()) return std::unexpected(utils::Error("invalid type for `result`"));
      const json& res = *it;
      auto get = [&](const char* k) {
        const auto f = res.find(k);
        return f != res.end() && flag(*f);
      };
      r.result.white = get("white");
      r.result.black = get("black");
      r.result.injection = get("injection");
      auto vb = names(res, "verdicts_black");
      if (!vb) return std::unexpected(std::move(vb.error()));
      auto vi = names(res, "verdicts_injection");
      if (!vi) return std::unexpected(std::move(vi.error()));
      r.result.verdicts_black = std::move(*vb);
      r.result.verdicts_injection = std::move(*vi);
    }
    return r;
  } catch (const std::exception& e) {
    return std::unexpected(utils::Error(e.what()));
  }
}

}  // namespace document

std::string outcome(const utils::Result<CisApiResponse>& r) {
  if (!r) return "error " + r.error().message;
  const CisResult& x = r->result;
  return fmt::format(
      "ok status={} white={} black={} injection={} verdicts_black={} "
      "verdicts_injection={}",
      r->status, x.white, x.black, x.injection, fmt::join(x.verdicts_black, ","),
      fmt::join(x.verdicts_injection, ","));
}

// Replies made of the keys that are read, in their places and elsewhere, with values of every
// type, keys given twice, and now and then a body that is no JSON at all.
class ReplyGen : test_support::RandomJson {
 public:
  explicit ReplyGen(unsigned seed) : RandomJson(seed, 4, 4) {}

  std::string reply() {
    std::string s =
        chance(3) ? any(2) : object(kTopKeys, [&](const std::string& k) { return top_value(k); });
    return damaged(std::move(s), "],}:\"");
  }

 private:
  static constexpr const char* kTopKeys[] = {"status", "result", "x", "black"};
  static constexpr const char* kResultKeys[] = {
      "white", "black", "injection", "verdicts_black", "verdicts_injection", "status", "y"};

  std::string scalar() {
    static constexpr const char* kScalars[] = {"null", "true", "false",     "0",     "-1",
                                               "1.5",  "\"\"", "\"Bad.A\"", "\"ok\""};
    return kScalars[pick(std::size(kScalars))];
  }

  std::string any(int depth) {
    const std::size_t k = depth <= 0 ? 0 : pick(4);
    if (k == 2) return array([&] { return any(depth - 1); });
    if (k == 3) return object(kResultKeys, [&](const std::string&) { return any(depth - 1); });
    return scalar();
  }

  std::string top_value(const std::string& k) {
    if (k == "status" && !chance(10)) return chance(70) ? "\"ok\"" : "\"OK\"";
    if (k == "result" && !chance(10)) {
      return object(kResultKeys, [&](const std::string& rk) { return result_value(rk); });
    }
    return any(2);
  }

  std::string name() {
    static constexpr const char* kNames[] = {"\"\"", "\"Trojan.A\"", "\"Inj.B\""};
    return chance(92) ? kNames[pick(3)] : scalar();
  }

  std::string result_value(const std::string& k) {
    if (chance(10)) return any(2);
    if (k == "verdicts_black" || k == "verdicts_injection") return array([&] { return name(); });
    return any(2);
  }
};

TEST(CisApiResponse, ReadsEveryReplyAsTheDuplicateCheckAndDocumentReaderDid) {
  const char* const kCases[] = {
      R"({"status":"ok","result":{"black":[[]],"verdicts_black":["B"]}})",
      R"({"status":"ok","result":{"black":[],"injection":{"a":1},"white":[0]}})",
      R"({"status":1,"result":5})",
      R"({"result":{"verdicts_injection":[1],"verdicts_black":2}})",
      R"({"result":{"verdicts_black":[1]},"x":{"a":1,"a":2}})",
      R"([{"a":1,"a":2}])",
      R"([1,2] x)",
      R"({"x":{"status":5},"status":"ok"})",
      R"({"result":{"x":{"black":true}}})",
      R"({"status":"\ud800"})",
      "{\"status\":\"\xff\"}",
      "",
  };
  for (const char* c : kCases) {
    EXPECT_EQ(outcome(CisApiResponse::parse(c)), outcome(document::document_parse(c))) << c;
  }
  ReplyGen gen(1227);
  std::size_t readable = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string body = gen.reply();
    const auto got = CisApiResponse::parse(body);
    ASSERT_EQ(outcome(got), outcome(document::document_parse(body))) << body;
    readable += got.has_value();
  }
  // The comparison covers both outcomes, not just refusals.
  EXPECT_GT(readable, 2000u);
}

// What reading a reply may add to the heap: the test below runs the reader with the process
// budget set this far above the heap already in use.
constexpr std::size_t kReadAllowance = 8u << 20;

TEST(CisApiResponse, AHostileReplyIsRefusedWithinASmallHeap) {
  for (const auto& c : test_support::hostile_instant_scan_replies()) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), http::limits::kMaxResponseBody);
    const bool deep = c.body.starts_with("[[") || c.body.starts_with("{\"a\":{");
    test_support::expect_refused_within_heap(
        &CisApiResponse::parse, c.body,
        deep ? "the reply nests deeper than 64 levels" : "the reply holds more than 10000 values",
        kReadAllowance);
  }
}

TEST(CisApiResponse, TheBoundsOfDepthAndValueCount) {
  using cis::limits::kMaxReplyDepth;
  using cis::limits::kMaxReplyValues;
  const auto nested = [](std::size_t depth) {
    std::string s = R"({"status":"ok","result":{"black":true,"verdicts_black":["B"]},"x":)";
    for (std::size_t i = 2; i <= depth; ++i) s += "[";
    for (std::size_t i = 2; i <= depth; ++i) s += "]";
    return s + "}";
  };
  // The reply, its result and the list are three values; each name is one more.
  const auto names = [](std::size_t values) {
    return test_support::repeated(R"({"result":{"verdicts_black":[)", "\"N\"", ",", values - 3,
                                  "]}}");
  };
  auto at_depth = CisApiResponse::parse(nested(kMaxReplyDepth));
  ASSERT_TRUE(at_depth.has_value()) << at_depth.error().message;
  EXPECT_EQ(std::move(*at_depth).into_verdicts("/p"),
            (std::vector<CisVerdict>{{"/p", "B", CisVerdictKind::Black}}));
  const auto too_deep = CisApiResponse::parse(nested(kMaxReplyDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "the reply nests deeper than 64 levels");

  const auto at_count = CisApiResponse::parse(names(kMaxReplyValues));
  ASSERT_TRUE(at_count.has_value()) << at_count.error().message;
  EXPECT_EQ(at_count->result.verdicts_black.size(), kMaxReplyValues - 3);
  const auto too_many = CisApiResponse::parse(names(kMaxReplyValues + 1));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message, "the reply holds more than 10000 values");
}

// The name a reply gives its file is kept in the finding for the whole scan: each name is
// bounded, and a reply past that is refused like one past the other bounds.
TEST(CisApiResponse, TheBoundOfNames) {
  using cis::limits::kMaxNameBytes;
  const auto named = [](const char* list, std::size_t size) {
    return fmt::format(
        R"({{"status":"ok","result":{{"black":true,"injection":true,"{}":["{}"]}}}})", list,
        std::string(size, 'N'));
  };
  auto at = CisApiResponse::parse(named("verdicts_injection", kMaxNameBytes));
  ASSERT_TRUE(at.has_value()) << at.error().message;
  EXPECT_EQ(std::move(*at).into_verdicts("/p"),
            (std::vector<CisVerdict>{
                {"/p", std::string(kMaxNameBytes, 'N'), CisVerdictKind::Injection}}));
  for (const char* list : {"verdicts_black", "verdicts_injection"}) {
    const auto over = CisApiResponse::parse(named(list, kMaxNameBytes + 1));
    ASSERT_FALSE(over.has_value()) << list;
    EXPECT_EQ(over.error().message, fmt::format("a name in `{}` is longer than 256 bytes", list));
  }
  // Under keys nobody reads, texts of any length are passed over.
  EXPECT_TRUE(CisApiResponse::parse(named("names", kMaxNameBytes * 4)).has_value());
  for (const auto& c : test_support::long_instant_scan_verdicts()) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), http::limits::kMaxResponseBody);
    EXPECT_FALSE(CisApiResponse::parse(c.body).has_value());
  }
}

}  // namespace
