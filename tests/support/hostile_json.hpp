// JSON bodies a hostile cloud service could send: each fits the HTTP client's body cap, and a
// reader that builds the whole document (or one set of keys per nesting level) would need many
// times that in heap. Shared by the clients' unit tests and the end-to-end runs.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace test_support {

struct HostileBody {
  const char* name;
  std::string body;
};

// `piece` repeated `n` times, the i-th one with `sep` before it unless it is the first.
inline std::string repeated(const std::string& head, const std::string& piece,
                            const std::string& sep, std::size_t n, const std::string& tail) {
  std::string s = head;
  s.reserve(head.size() + n * (piece.size() + sep.size()) + tail.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += sep;
    s += piece;
  }
  s += tail;
  return s;
}

// Distinct keys "k0", "k1", ... of one object, each with the value 0.
inline std::string many_keys(const std::string& head, std::size_t n, const std::string& tail) {
  std::string s = head + "{";
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) s += ',';
    s += "\"k" + std::to_string(i) + "\":0";
  }
  return s + "}" + tail;
}

// Shapes that cost any reader of the whole document: nesting, and many small values.
inline std::vector<HostileBody> hostile_json_shapes() {
  return {
      {"4,000,000 open arrays", std::string(4'000'000, '[')},
      {"600,000 nested objects", repeated("", "{\"a\":", "", 600'000, "")},
      {"1,300,000 empty objects under an unknown key",
       repeated("{\"x\":[", "{}", ",", 1'300'000, "]}")},
      {"340,000 keys in one object", many_keys("", 340'000, "")},
  };
}

// A hash-check answer with the shapes above and lists of the keys that are read.
inline std::vector<HostileBody> hostile_hash_check_answers() {
  std::vector<HostileBody> out = hostile_json_shapes();
  out.push_back({"1,900,000 black positions",
                 repeated("{\"result\":{\"black\":[", "0", ",", 1'900'000, "]}}")});
  out.push_back(
      {"180,000 verdict names", repeated("{\"result\":{\"black\":[0],\"verdicts_black\":[",
                                         "\"Backdoor.PHP.Name\"", ",", 180'000, "]}}")});
  out.push_back({"200,000 vulnerability identifiers of one file",
                 repeated("{\"result\":{\"vulnerable\":[0],\"vulnerable_vulnerability_ids\":[[",
                          "\"CVE-2024-00001\"", ",", 200'000, "]]}}")});
  return out;
}

// An instant-scan reply with the shapes above and a list of names that is read.
inline std::vector<HostileBody> hostile_instant_scan_replies() {
  std::vector<HostileBody> out = hostile_json_shapes();
  out.push_back({"180,000 verdict names",
                 repeated("{\"status\":\"ok\",\"result\":{\"black\":true,\"verdicts_black\":[",
                          "\"Backdoor.PHP.Name\"", ",", 180'000, "]}}")});
  out.push_back(
      {"340,000 keys in the result", many_keys("{\"status\":\"ok\",\"result\":", 340'000, "}")});
  return out;
}

// Hash-check answers that name every file of a full request (1000 hashes), each with about
// 4 KB of verdict text: one is cheap to read, but findings keep that text for the whole scan,
// so the answers for a few thousand files would outgrow a small budget.
inline std::vector<HostileBody> long_hash_check_verdicts() {
  // Built by appending: g++ 12 misreads `"literal" + std::string` here as an overlapping copy.
  std::string positions = "0";
  for (int i = 1; i < 1000; ++i) {
    positions += ',';
    positions += std::to_string(i);
  }
  std::string black_head = R"({"status":"ok","result":{"black":[)";
  black_head += positions;
  black_head += R"(],"verdicts_black":[)";
  std::string name(4'002, 'N');
  name.front() = name.back() = '"';
  std::string vulnerable_head = R"({"status":"ok","result":{"vulnerable":[)";
  vulnerable_head += positions;
  vulnerable_head += R"(],"vulnerable_vulnerability_ids":[)";
  std::string id(97, 'C');
  id.front() = id.back() = '"';
  return {
      {"1000 verdict names of 4,000 bytes", repeated(black_head, name, ",", 1000, "]}}")},
      {"1000 files with 40 identifiers of 95 bytes",
       repeated(vulnerable_head, repeated("[", id, ",", 40, "]"), ",", 1000, "]}}")},
  };
}

// An instant-scan reply that names its file with a verdict of about 4 MB, which the finding
// keeps for the whole scan.
inline std::vector<HostileBody> long_instant_scan_verdicts() {
  std::string name(4'000'002, 'N');
  name.front() = name.back() = '"';
  return {{"a verdict name of 4,000,000 bytes",
           repeated(R"({"status":"ok","result":{"black":true,"verdicts_black":[)", name, "", 1,
                    "]}}")}};
}

}  // namespace test_support
