/*
 * Checks how an answer body becomes verdicts per path, from the strict parse through to_result to
 * merge, and which bodies are refused with which text. The reader in namespace document builds the
 * whole JSON tree and serves as the reference: outcome() flattens the result of either reader to
 * one string, and the two strings must agree for the fixed bodies and for 20000 generated ones.
 * The later tests build bodies exactly at a bound and just past it. The expected refusals spell
 * out numbers such as 274064, so a changed bound in limits.hpp needs its text changed here too.
 */
#include "cloudscan/response.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cloudscan/limits.hpp"
#include "http/limits.hpp"
#include "tests/support/hostile_json.hpp"
#include "tests/support/json_reader_checks.hpp"
#include "utils_global_alloc/global_alloc.hpp"

namespace {

// Keeps the budget's replacements of operator new and delete in the link: this binary's heap
// is the process budget's, as the scanner's is, so a test can bound it.
[[maybe_unused]] void (*const kRoutedThroughTheBudget)() noexcept = &utils::global_alloc::install;

using cloudscan::response::CloudScanResult;
using cloudscan::response::parse_wrapper;
using cloudscan::response::to_result;

// Parallel to kHashes: position p in an answer means kPaths[p] and kHashes[p], so 0 to 2 are valid
// and anything from 3 up is out of range.
const std::vector<std::string> kPaths = {"/w/a.php", "/w/b.php", "/w/c.php"};
const std::vector<std::string> kHashes = {"aa", "bb", "cc"};

// Runs a body through both steps, parse and mapping. It returns a value, so it has to use EXPECT:
// the ASSERT macros return without one and compile only in void functions.
CloudScanResult map(const std::string& json) {
  auto w = parse_wrapper(json);
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().message);
  return to_result(w->result, kPaths, kHashes);
}

TEST(CloudApiResponse, BlackPositionsTakeTheirOwnVerdictOrTheDefault) {
  // Names pair with positions by place in the list, not by what survives. Place 0 takes
  // "Trojan.A"; place 1 is position 7, past the three paths, and is skipped; place 2 is beyond the
  // single name and takes the default.
  const auto r = map(R"({"result":{"black":[0,7,2],"verdicts_black":["Trojan.A"]}})");
  EXPECT_EQ(r.malicious, (std::map<std::string, std::string>{{"/w/a.php", "Trojan.A"},
                                                             {"/w/c.php", "SMW-CLOUD-HASH"}}));
  // The skipped position leaves no hash either, since both maps are written after the range check.
  EXPECT_EQ(r.sha256, (std::map<std::string, std::string>{{"/w/a.php", "aa"}, {"/w/c.php", "cc"}}));
  // An empty name list acts like a missing one: place 0 is already past its end, so the default is
  // used.
  const auto inj = map(R"({"result":{"injection":[1],"verdicts_injection":[]}})");
  EXPECT_EQ(inj.injected.at("/w/b.php"), "SMW-INJ-CLOUD");
  EXPECT_EQ(inj.sha256.at("/w/b.php"), "bb");
}

TEST(CloudApiResponse, VulnerableIdentifiersAsTextAndMissingListsGiveNoEntry) {
  // Three files against two identifier lists. File 0 gets its three identifiers as text, file 1
  // has an empty list and file 2 has none, and both are passed over before anything is stored. The
  // one entry in vulnerable_paths does not matter, as that key is checked for its types but not
  // kept.
  const auto r = map(
      R"({"result":{"vulnerable":[0,1,2],"vulnerable_vulnerability_ids":[[12,"CVE-2024-1",-3],[]],
          "vulnerable_paths":[["x"]]}})");
  EXPECT_EQ(
      r.vulnerable,
      (std::map<std::string, std::vector<std::string>>{{"/w/a.php", {"12", "CVE-2024-1", "-3"}}}));
  // The hash that was sent stays with the file, for the check that its re-read is of those bytes.
  EXPECT_EQ(r.sha256, (std::map<std::string, std::string>{{"/w/a.php", "aa"}}));
}

TEST(CloudApiResponse, ListsDoNotExcludeEachOther) {
  const auto r =
      map(R"({"status":"ok","result":{"white":[1],"white_extended":[0,9],"black":[1]}})");
  // The two white lists end in one set: position 1 from the first, 0 from the second, while 9 is
  // out of range.
  EXPECT_EQ(r.whitelisted, (std::set<std::string>{"/w/a.php", "/w/b.php"}));
  // A path named both white and black stays in both results; to_result gives neither precedence,
  // so that choice is left to whoever reads them.
  EXPECT_EQ(r.malicious.count("/w/b.php"), 1u);
}

TEST(CloudApiResponse, StrictTypes) {
  struct Case {
    const char* json;
    const char* error;  // empty: readable
  } const kCases[] = {
      {"{}", ""},
      {R"({"status":"ok"})", ""},
      {R"({"unknown":{"deep":[1.5]},"result":{"other":true}})", ""},
      {R"({"result":{"vulnerable_vulnerability_ids":[[9223372036854775807]]}})", ""},
      {R"({"result":{"black":[-1]}})", "expected u64"},
      {R"({"result":{"black":[2.0]}})", "expected u64"},
      {R"({"result":{"white":"0"}})", "expected a sequence"},
      {R"({"result":{"verdicts_black":[1]}})", "expected a string"},
      {R"({"result":{"vulnerable_vulnerability_ids":[[1.5]]}})",
       "expected an integer or string vulnerability ID"},
      {R"({"result":{"vulnerable_vulnerability_ids":[[true]]}})",
       "expected an integer or string vulnerability ID"},
      {R"({"result":{"vulnerable_vulnerability_ids":[[null]]}})",
       "expected an integer or string vulnerability ID"},
      {R"({"result":{"vulnerable_vulnerability_ids":[[18446744073709551615]]}})",
       "expected an integer or string vulnerability ID"},
      {R"({"result":null})", "expected struct CloudApiResponse"},
      {"[]", "expected struct CloudApiResponseWrapper"},
      {"42", "expected struct CloudApiResponseWrapper"},
      {R"({"error":5})", "expected a string or null"},
      {"{", "parse error"},
  };
  for (const auto& c : kCases) {
    const auto r = parse_wrapper(c.json);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << (r ? "" : r.error().message);
    } else {
      // ASSERT and not EXPECT, because the next line reads error(), which must not be touched on a
      // result that holds a value.
      ASSERT_FALSE(r.has_value()) << c.json;
      // Only a part of the message is matched, so this table does not fix the type found or the
      // place; the comparison with the document reader does that.
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.json << ": " << r.error().message;
    }
  }
}

TEST(CloudScanResult, MergeReplacesTheValuesOfAPathAlreadyPresent) {
  CloudScanResult a, b;
  a.whitelisted = {"/x"};
  a.malicious = {{"/m", "Old"}};
  b.whitelisted = {"/y"};
  b.malicious = {{"/m", "New"}, {"/n", "N"}};
  b.vulnerable = {{"/v", {"1"}}};
  // The path "/m" is in both maps, so the value from `b` must win, while "/n" and "/v" are simply
  // added and the white sets are united.
  a.merge(std::move(b));
  EXPECT_EQ(a.whitelisted, (std::set<std::string>{"/x", "/y"}));
  EXPECT_EQ(a.malicious, (std::map<std::string, std::string>{{"/m", "New"}, {"/n", "N"}}));
  EXPECT_EQ(a.vulnerable.size(), 1u);
}

// The reader this one replaced, which built the whole document first: the streaming reader
// must give every answer the same outcome, error texts included.
// (g++ 12 sees a variant it builds inline as maybe uninitialized, wrongly.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
namespace document {

using namespace cloudscan::response;

using json = nlohmann::json;

// Has to give the same words as type_of in response.cpp, since whole messages are compared.
// Integers and floats carry their value in the text, other types only their name.
std::string type_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      // The streaming side also prints floats through the library's dump(), so both show the same
      // digits; formatting the double with fmt here could differ, for example 2 against 2.0.
      return fmt::format("floating point `{}`", v.dump());
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Carries a finished type error out of the nested readers. It does not derive from std::exception,
// so document_parse needs a handler of its own for it.
struct Bad {
  std::string text;
};

// The first mismatch ends the reading. The order in which the readers below visit the keys
// therefore decides which error is reported.
[[noreturn]] void fail(const json& v, std::string_view expected, std::string_view where) {
  throw Bad{fmt::format("invalid type: {}, expected {} at {}", type_of(v), expected, where)};
}

// at() throws the library's own exception for an absent key, so callers test contains() first; an
// absent list is no error.
const json& array_at(const json& obj, const char* key, std::string_view where) {
  const json& v = obj.at(key);
  if (!v.is_array()) fail(v, "a sequence", fmt::format("{}.{}", where, key));
  return v;
}

void read_positions(const json& obj, const char* key, std::vector<std::uint64_t>& out) {
  if (!obj.contains(key)) return;
  const json& arr = array_at(obj, key, "result");
  for (std::size_t i = 0; i < arr.size(); ++i) {
    // The library classes an integer literal without a minus sign as unsigned if it fits 64 bits.
    // This one test thus refuses negatives, floats and larger numbers, which it parses as floats.
    if (!arr[i].is_number_unsigned()) fail(arr[i], "u64", fmt::format("result.{}[{}]", key, i));
    out.push_back(arr[i].get<std::uint64_t>());
  }
}

void read_strings(const json& obj, const char* key, std::vector<std::string>* out) {
  if (!obj.contains(key)) return;
  const json& arr = array_at(obj, key, "result");
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (!arr[i].is_string()) fail(arr[i], "a string", fmt::format("result.{}[{}]", key, i));
    if (out != nullptr) out->push_back(arr[i].get<std::string>());
  }
}

// The keys are read in the order of the Slot enum, from white to the identifier lists, whatever
// their order in the body. With identifiers [[1.5]] standing before white [-1], it is white that
// gets reported. A key added to one reader must take the same place in the other.
CloudApiResponse read_result(const json& obj) {
  if (!obj.is_object()) fail(obj, "struct CloudApiResponse", "result");
  CloudApiResponse r;
  read_positions(obj, "white", r.white);
  read_positions(obj, "white_extended", r.white_extended);
  read_positions(obj, "black", r.black);
  read_strings(obj, "verdicts_black", &r.verdicts_black);
  read_positions(obj, "injection", r.injection);
  read_strings(obj, "verdicts_injection", &r.verdicts_injection);
  read_positions(obj, "vulnerable", r.vulnerable);
  // Checked for types and then dropped: CloudApiResponse has no field for it, yet a wrong type
  // here must still refuse the answer.
  if (obj.contains("vulnerable_paths")) {
    const json& arr = array_at(obj, "vulnerable_paths", "result");
    for (std::size_t i = 0; i < arr.size(); ++i) {
      if (!arr[i].is_array()) {
        fail(arr[i], "a sequence", fmt::format("result.vulnerable_paths[{}]", i));
      }
      for (std::size_t j = 0; j < arr[i].size(); ++j) {
        if (!arr[i][j].is_string()) {
          fail(arr[i][j], "a string", fmt::format("result.vulnerable_paths[{}][{}]", i, j));
        }
      }
    }
  }
  if (obj.contains("vulnerable_vulnerability_ids")) {
    const json& arr = array_at(obj, "vulnerable_vulnerability_ids", "result");
    for (std::size_t i = 0; i < arr.size(); ++i) {
      const std::string where = fmt::format("result.vulnerable_vulnerability_ids[{}]", i);
      if (!arr[i].is_array()) fail(arr[i], "a sequence", where);
      std::vector<VulnId> ids;
      for (std::size_t j = 0; j < arr[i].size(); ++j) {
        const json& id = arr[i][j];
        // is_number_integer() is also true for unsigned values, so the second test leaves only the
        // negative ones to this branch; the others need the range check that follows.
        if (id.is_number_integer() && !id.is_number_unsigned()) {
          ids.push_back({id.get<std::int64_t>()});
        } else if (id.is_number_unsigned() &&
                   id.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
          ids.push_back({static_cast<std::int64_t>(id.get<std::uint64_t>())});
        } else if (id.is_string()) {
          ids.push_back({id.get<std::string>()});
        } else {
          fail(id, "an integer or string vulnerability ID", fmt::format("{}[{}]", where, j));
        }
      }
      // An empty list is stored as well. to_result matches list k with vulnerable[k], and leaving
      // one out would shift the identifiers of all later files.
      r.vulnerable_vulnerability_ids.push_back(std::move(ids));
    }
  }
  return r;
}

utils::Result<CloudApiResponseWrapper> document_parse(std::string_view body) {
  try {
    // The whole body is parsed before a type is looked at, so a syntax error at the very end wins
    // over a wrong type near the start. Of a key given twice the tree holds the last value, which
    // is the rule the streaming reader has to reproduce.
    const json doc = json::parse(body);
    if (!doc.is_object()) fail(doc, "struct CloudApiResponseWrapper", "the top level");
    CloudApiResponseWrapper w;
    if (doc.contains("status")) {
      const json& s = doc.at("status");
      if (!s.is_string()) fail(s, "a string", "status");
      w.status = s.get<std::string>();
    }
    if (doc.contains("result")) w.result = read_result(doc.at("result"));
    if (doc.contains("error")) {
      const json& e = doc.at("error");
      // A null is accepted and leaves w.error unset, the same as a missing key.
      if (e.is_string()) {
        w.error = e.get<std::string>();
      } else if (!e.is_null()) {
        fail(e, "a string or null", "error");
      }
    }
    return w;
  } catch (const Bad& b) {
    return std::unexpected(utils::Error(b.text));
  } catch (const json::exception& e) {
    // Syntax errors pass on the library's own text, position included, and the comparison demands
    // the same text from the streaming reader.
    return std::unexpected(utils::Error(e.what()));
  } catch (const std::exception& e) {
    return std::unexpected(utils::Error(e.what()));
  }
}

}  // namespace document
#pragma GCC diagnostic pop

// Turns an answer into one line, so that two of them can be compared as strings and a failed test
// prints both in full. A field added to the answer has to be added here, or differences in it go
// unseen.
std::string describe(const cloudscan::response::CloudApiResponseWrapper& w) {
  const auto& r = w.result;
  std::string ids;
  for (const auto& list : r.vulnerable_vulnerability_ids) {
    ids += "[";
    for (const auto& id : list) {
      // The tag tells an integer 12 from a text "12", which to_string() makes equal. The brackets
      // keep list borders visible: [[1],[2]] gives [i:1,][i:2,] and [[1,2]] gives [i:1,i:2,].
      ids += id.value.index() == 0 ? "i:" : "s:";
      ids += id.to_string() + ",";
    }
    ids += "]";
  }
  // An error text is put in angle brackets, so an empty text, or one that reads "none", still
  // differs from no error at all.
  return fmt::format(
      "status={} error={} white={} white_extended={} black={} verdicts_black={} injection={} "
      "verdicts_injection={} vulnerable={} ids={}",
      w.status, w.error ? "<" + *w.error + ">" : "none", fmt::join(r.white, ","),
      fmt::join(r.white_extended, ","), fmt::join(r.black, ","), fmt::join(r.verdicts_black, ","),
      fmt::join(r.injection, ","), fmt::join(r.verdicts_injection, ","),
      fmt::join(r.vulnerable, ","), ids);
}

// The prefix keeps a readable answer from ever equalling a refusal.
std::string outcome(const utils::Result<cloudscan::response::CloudApiResponseWrapper>& r) {
  return r ? "ok " + describe(*r) : "error " + r.error().message;
}

// Answers made of the keys that are read, in their places and elsewhere, with values mostly of
// the right type, keys given twice, and now and then a body that is no JSON at all.
class AnswerGen : test_support::RandomJson {
 public:
  explicit AnswerGen(unsigned seed) : RandomJson(seed, 5, 6) {}

  std::string answer() {
    std::string s;
    if (chance(3)) {
      s = any(2);
    } else {
      s = object(kTopKeys, [&](const std::string& k) { return top_value(k); });
    }
    return damaged(std::move(s), "],}:\\");
  }

 private:
  // "x" is read nowhere and "white" only under "result", so both must be ignored here, whatever
  // value they get. The list below does the same with "y" and "status".
  static constexpr const char* kTopKeys[] = {"status", "result", "error", "x", "white"};
  static constexpr const char* kResultKeys[] = {"white",
                                                "white_extended",
                                                "black",
                                                "verdicts_black",
                                                "injection",
                                                "verdicts_injection",
                                                "vulnerable",
                                                "vulnerable_paths",
                                                "vulnerable_vulnerability_ids",
                                                "status",
                                                "y"};

  std::string scalar() {
    // Mostly values at an edge. 9223372036854775808 is a valid position but one too large for an
    // identifier; 18446744073709551615 is the largest u64, and one more is parsed as a float. 2.0
    // and 1e2 are whole numbers written as floats, which no list takes.
    static constexpr const char* kScalars[] = {"null",
                                               "true",
                                               "false",
                                               "0",
                                               "3",
                                               "-1",
                                               "-9223372036854775808",
                                               "1.5",
                                               "2.0",
                                               "1e2",
                                               "18446744073709551615",
                                               "18446744073709551616",
                                               "9223372036854775808",
                                               "\"s\"",
                                               "\"\"",
                                               "\"\\u00e9\""};
    return kScalars[pick(std::size(kScalars))];
  }

  std::string any(int depth) {
    // Depth 0 forces a scalar, which ends the recursion. Above that, 0 and 1 both give a scalar, 2
    // an array and 3 an object.
    const std::size_t k = depth <= 0 ? 0 : pick(4);
    if (k == 2) return array([&] { return any(depth - 1); });
    // The objects use the real key names, so names the reader knows also turn up at depths and
    // under parents where they must have no effect.
    if (k == 3) return object(kResultKeys, [&](const std::string&) { return any(depth - 1); });
    return scalar();
  }

  // A known key whose chance() test goes the other way matches none of the later tests and falls
  // through to a value of any type, which is how wrong types get under the right keys.
  std::string top_value(const std::string& k) {
    if (k == "status" && !chance(10)) return chance(50) ? "\"ok\"" : "\"fail\"";
    if (k == "error" && !chance(20)) return chance(70) ? "null" : "\"denied\"";
    if (k == "result" && !chance(10)) {
      return object(kResultKeys, [&](const std::string& rk) { return result_value(rk); });
    }
    return any(3);
  }

  // The usual values 0 to 4 are all readable. The scalars taken otherwise are partly valid too, so
  // a list can go on after an odd value.
  std::string position() { return chance(92) ? std::to_string(pick(5)) : scalar(); }
  std::string name() { return chance(92) ? "\"N" + std::to_string(pick(3)) + "\"" : scalar(); }
  std::string id() {
    if (chance(10)) return chance(50) ? any(1) : scalar();
    static constexpr const char* kIds[] = {"12", "-3", "\"CVE-2024-1\"", "9223372036854775807",
                                           "0"};
    return kIds[pick(std::size(kIds))];
  }

  // What is left after the named cases are the five position lists. A new key of another kind
  // needs a case before the last line, or it would be filled with positions.
  std::string result_value(const std::string& k) {
    if (chance(8)) return any(2);
    if (k == "verdicts_black" || k == "verdicts_injection") return array([&] { return name(); });
    if (k == "vulnerable_paths") {
      return array([&] { return chance(92) ? array([&] { return name(); }) : any(1); });
    }
    if (k == "vulnerable_vulnerability_ids") {
      return array([&] { return chance(92) ? array([&] { return id(); }) : any(1); });
    }
    if (k == "status" || k == "y") return any(2);
    return array([&] { return position(); });
  }
};

TEST(CloudApiResponse, ReadsEveryAnswerAsTheWholeDocumentReaderDid) {
  // Chosen for key repetition and error order. A second "black" or "result" wipes the error the
  // first one left, so a body with black [-1] under "result" and then an empty "result" is
  // readable. Wrong types in status, white and error together report status. The last ones fail in
  // the parser itself: a lone surrogate, a byte that is not UTF-8, a number too large for a
  // double, and an empty body.
  const char* const kCases[] = {
      R"({"result":{"black":"x","black":[1]}})",
      R"({"result":{"black":[1]},"result":{"white":[2]}})",
      R"({"result":{"black":[-1]},"result":{}})",
      R"({"result":5,"result":{"white":[0]}})",
      R"({"result":{"white":[0]},"result":5})",
      R"({"status":1,"status":"ok","error":2,"error":null})",
      R"({"error":"a","error":null})",
      R"({"error":null,"error":"b"})",
      R"({"status":1,"result":{"white":[-1]},"error":2})",
      R"({"result":{"vulnerable_vulnerability_ids":[[1.5]],"white":[-1]}})",
      R"({"result":{"vulnerable_paths":[["a",1]],"vulnerable_vulnerability_ids":[5]}})",
      R"({"result":{"black":[1.5]}} x)",
      R"({"result":{"black":[-1]},)",
      R"([{"result":{"black":[-1]}}])",
      R"({"x":{"result":{"black":[-1]}},"status":"ok"})",
      R"({"result":{"x":{"black":"no"},"vulnerable_vulnerability_ids":[[1,"a",-2],[]]}})",
      R"({"result":{"black":[0,[1],2]}})",
      R"({"result":{"verdicts_black":["a",{"b":1}]}})",
      R"({"status":"\u00e9\ud83d\ude00"})",
      R"({"status":"\ud800"})",
      "{\"status\":\"\xff\"}",
      R"({"result":{"white":[1e400]}})",
      "",
      " {} ",
  };
  for (const char* c : kCases) {
    EXPECT_EQ(outcome(cloudscan::response::parse_wrapper(c)), outcome(document::document_parse(c)))
        << c;
  }
  // A fixed seed, so that a failing run can be repeated; the assertion in the loop stops at the
  // first mismatch and prints its body.
  AnswerGen gen(20261227);
  std::size_t readable = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string body = gen.answer();
    const auto got = cloudscan::response::parse_wrapper(body);
    ASSERT_EQ(outcome(got), outcome(document::document_parse(body))) << body;
    readable += got.has_value();
  }
  // The comparison covers both outcomes, not just refusals.
  EXPECT_GT(readable, 2000u);
}

// What reading an answer may add to the heap: the test below runs the reader with the process
// budget set this far above the heap already in use.
constexpr std::size_t kReadAllowance = 8u << 20;

TEST(CloudApiResponse, AHostileAnswerIsRefusedWithinASmallHeap) {
  for (const auto& c : test_support::hostile_hash_check_answers()) {
    SCOPED_TRACE(c.name);
    // The bodies keep within what the HTTP client lets through, so it is the reader's own bounds
    // that must refuse them.
    ASSERT_LE(c.body.size(), http::limits::kMaxResponseBody);
    // The expected text is picked from the content of the body. The choice below tests the shapes
    // in order, and a body that matches none of them is expected to run into the count of values,
    // 1000 * 274 + 64 = 274064.
    const bool deep = c.body.starts_with("[[") || c.body.starts_with("{\"a\":{");
    // One file's identifiers, and a kept list, reach their own bounds before the count of
    // values.
    const bool ids = c.body.find("vulnerable_vulnerability_ids") != std::string::npos;
    const bool names = c.body.find("verdicts_black") != std::string::npos;
    const bool positions = c.body.find("\"black\":[0,0") != std::string::npos;
    test_support::expect_refused_within_heap(
        cloudscan::response::parse_wrapper, c.body,
        deep        ? "the answer nests deeper than 64 levels"
        : ids       ? "the vulnerability identifiers of one file are longer than 1024 bytes"
        : names     ? "the answer lists more than 1000 entries in verdicts_black"
        : positions ? "the answer lists more than 1000 entries in black"
                    : "the answer holds more than 274064 values",
        kReadAllowance);
  }
}

TEST(CloudApiResponse, TheBoundsOfDepthAndValueCount) {
  using cloudscan::limits::kMaxAnswerDepth;
  using cloudscan::limits::kMaxAnswerValues;
  // The envelope is level 1, so the loops start at 2: depth 64 puts 63 brackets under the unread
  // key. The list under "result" reaches only level 3 and never sets the depth in these cases.
  const auto nested = [](std::size_t depth) {
    std::string s = "{\"result\":{\"black\":[1]},\"x\":";
    for (std::size_t i = 2; i <= depth; ++i) s += "[";
    s += "0";
    for (std::size_t i = 2; i <= depth; ++i) s += "]";
    return s + "}";
  };
  // Envelope, result, its list and position, and the unread list are five values; each of
  // its elements is one more.
  const auto positions = [](std::size_t values) {
    // For the bound of 274064 this writes 274059 zeros, which with the five values around them
    // meets it exactly.
    return test_support::repeated("{\"result\":{\"white\":[0]},\"x\":[", "0", ",", values - 5,
                                  "]}");
  };
  const auto at_depth = cloudscan::response::parse_wrapper(nested(kMaxAnswerDepth));
  ASSERT_TRUE(at_depth.has_value()) << at_depth.error().message;
  // The deep value stands under a key nobody reads: it counts towards the depth, but the kept list
  // comes through untouched.
  EXPECT_EQ(at_depth->result.black, std::vector<std::uint64_t>{1});
  const auto too_deep = cloudscan::response::parse_wrapper(nested(kMaxAnswerDepth + 1));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "the answer nests deeper than 64 levels");

  const auto at_count = cloudscan::response::parse_wrapper(positions(kMaxAnswerValues));
  ASSERT_TRUE(at_count.has_value()) << at_count.error().message;
  EXPECT_EQ(at_count->result.white, std::vector<std::uint64_t>{0});
  const auto too_many = cloudscan::response::parse_wrapper(positions(kMaxAnswerValues + 1));
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().message, "the answer holds more than 274064 values");
}

// An answer for a full request in which every file keeps within its own bounds, and names
// and lists it as fully as the service can, is read whole; one more file in a list, or one
// more identifier for a file, is refused.
TEST(CloudApiResponse, EveryAnswerWithinThePerFileBoundsForAFullRequestIsRead) {
  using cloudscan::limits::kMaxFileIdBytes;
  using cloudscan::limits::kMaxFileIds;
  using cloudscan::limits::kMaxHashesPerRequest;
  using cloudscan::limits::kMaxNameBytes;
  struct Case {
    const char* name;
    std::size_t files;     // in every list
    std::size_t ids;       // identifiers of each file
    std::size_t id_bytes;  // bytes of each identifier
    const char* refusal;   // empty: read
  } const kCases[] = {
      {"60 advisory ids of 14 bytes", kMaxHashesPerRequest, 60, 14, ""},
      {"the most identifiers within the byte bound", kMaxHashesPerRequest, kMaxFileIds,
       kMaxFileIdBytes / kMaxFileIds, ""},
      {"identifiers of one byte", kMaxHashesPerRequest, kMaxFileIds, 1, ""},
      {"one identifier too many", 3, kMaxFileIds + 1, 1,
       "a file has more than 128 vulnerability identifiers"},
      {"one file too many", kMaxHashesPerRequest + 1, 1, 1,
       "the answer lists more than 1000 entries in white"},
  };
  // The second case meets both identifier bounds at once, 128 identifiers of 8 bytes being 1024
  // bytes. With 129 of one byte only the count is exceeded, and three files are enough to show it.
  // With 1001 files the parse stops in "white", the first list written, which is why the refusal
  // names that one.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths, hashes;
    std::string positions;
    for (std::size_t i = 0; i < c.files; ++i) {
      // Each path is different, so the sizes checked at the end equal the number of files;
      // repeated paths would fall together in the maps.
      paths.push_back(fmt::format("/w/{}.php", i));
      hashes.push_back(fmt::format("{:064x}", i));
      if (i != 0) positions += ',';
      positions += std::to_string(i);
    }
    // Identifiers as text and as numbers, taking turns.
    std::string ids = "[";
    for (std::size_t k = 0; k < c.ids; ++k) {
      if (k != 0) ids += ',';
      // The digit runs from 1 to 9 and is never 0, because JSON allows no number with a leading
      // zero. The longest, 14 digits, still fits a signed 64-bit integer.
      const std::string digits(c.id_bytes, static_cast<char>('1' + k % 9));
      ids += k % 2 ? digits : "\"" + digits + "\"";
    }
    ids += "]";
    const std::string name = "\"" + std::string(kMaxNameBytes, 'N') + "\"";
    std::string body = "{\"status\":\"ok\",\"result\":{";
    // These lists end with a comma because another always follows; the identifier lists come last
    // and are closed without one.
    for (const char* list : {"white", "white_extended", "black", "injection", "vulnerable"}) {
      body += fmt::format("\"{}\":[{}],", list, positions);
    }
    for (const char* list : {"verdicts_black", "verdicts_injection"}) {
      body += test_support::repeated(fmt::format("\"{}\":[", list), name, ",", c.files, "],");
    }
    body += test_support::repeated("\"vulnerable_paths\":[", "[\"wp-content/plugins/old/x.php\"]",
                                   ",", c.files, "],");
    // With 128 identifiers a file costs 138 values: five positions, two names, a path list with
    // its path, and an identifier list with its content. A thousand files stay near half of the
    // 274064 allowed, so only the per-file and list bounds matter here.
    body += test_support::repeated("\"vulnerable_vulnerability_ids\":[", ids, ",", c.files, "]");
    body += "}}";
    ASSERT_LE(body.size(), http::limits::kMaxResponseBody);
    const auto r = parse_wrapper(body);
    if (*c.refusal != '\0') {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.refusal);
      // A refused answer has no value to map, so the checks below are for readable cases only.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // The last path is the one looked up below: a list that was cut short or shifted would show
    // there first.
    const CloudScanResult m = to_result(r->result, paths, hashes);
    EXPECT_EQ(m.whitelisted.size(), c.files);
    EXPECT_EQ(m.malicious.size(), c.files);
    EXPECT_EQ(m.injected.size(), c.files);
    ASSERT_EQ(m.vulnerable.size(), c.files);
    EXPECT_EQ(m.vulnerable.at(paths.back()).size(), c.ids);
    EXPECT_EQ(m.malicious.at(paths.back()), std::string(kMaxNameBytes, 'N'));
  }
}

// Findings keep the names and identifiers of an answer for the whole scan: each name, and each
// file's identifiers together, are bounded, and an answer past them is refused like one past
// the other bounds.
TEST(CloudApiResponse, TheBoundsOfNamesAndIdentifiers) {
  using cloudscan::limits::kMaxFileIdBytes;
  using cloudscan::limits::kMaxNameBytes;
  // The doubled braces are fmt's escape for a single one; only the quoted pair in the middle is
  // replaced by the name.
  const auto named = [](std::size_t size) {
    // fmt::format, as g++ 12 misreads this concatenation as an overlapping copy (-Wrestrict).
    return fmt::format(R"({{"result":{{"black":[0],"verdicts_black":["{}"]}}}})",
                       std::string(size, 'N'));
  };
  // Identifiers of 8 bytes: "12345678" as text and as a number, taking turns.
  const auto identified = [](std::size_t count) {
    // File 0 has the one-byte identifier "x" and file 1 the long list. At 128 identifiers file 1
    // holds exactly 1024 bytes, so the body is readable only if the count of bytes starts afresh
    // for each file; carried over from file 0 it would be 1025.
    std::string s = R"({"result":{"vulnerable":[0,1],"vulnerable_vulnerability_ids":[["x"],[)";
    for (std::size_t i = 0; i < count; ++i) {
      if (i != 0) s += ',';
      s += i % 2 ? R"(12345678)" : R"("12345678")";
    }
    return s + "]]}}";
  };
  const auto at_name = parse_wrapper(named(kMaxNameBytes));
  ASSERT_TRUE(at_name.has_value()) << at_name.error().message;
  EXPECT_EQ(at_name->result.verdicts_black,
            std::vector<std::string>{std::string(kMaxNameBytes, 'N')});
  // One byte more, 257, is refused outright and not cut to 256.
  const auto long_name = parse_wrapper(named(kMaxNameBytes + 1));
  ASSERT_FALSE(long_name.has_value());
  EXPECT_EQ(long_name.error().message, "a verdict name is longer than 256 bytes");

  const auto at_ids = parse_wrapper(identified(kMaxFileIdBytes / 8));
  ASSERT_TRUE(at_ids.has_value()) << at_ids.error().message;
  EXPECT_EQ(to_result(at_ids->result, kPaths, kHashes).vulnerable.at("/w/b.php").size(),
            kMaxFileIdBytes / 8);
  // 129 identifiers of 8 bytes pass both bounds, 1032 bytes and a count over 128. The reader tests
  // the bytes first, so that is the text expected; swapping the two tests in place() would fail
  // here.
  const auto long_ids = parse_wrapper(identified(kMaxFileIdBytes / 8 + 1));
  ASSERT_FALSE(long_ids.has_value());
  EXPECT_EQ(long_ids.error().message,
            "the vulnerability identifiers of one file are longer than 1024 bytes");

  // Under keys nobody reads, texts of any length are passed over.
  EXPECT_TRUE(parse_wrapper(fmt::format(R"({{"result":{{"black":[0],"names":["{}"]}}}})",
                                        std::string(kMaxNameBytes * 4, 'N')))
                  .has_value());

  for (const auto& c : test_support::long_hash_check_verdicts()) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.body.size(), http::limits::kMaxResponseBody);
    const auto r = parse_wrapper(c.body);
    ASSERT_FALSE(r.has_value());
    // Among the refusals for a passed bound, only those for a long name and for long identifiers
    // end in "bytes"; the ones for depth, values, entries and identifier count end otherwise. This
    // accepts either of the two and no other bound.
    EXPECT_TRUE(r.error().message.ends_with(" bytes")) << r.error().message;
  }
}

}  // namespace
