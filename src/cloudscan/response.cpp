#include "cloudscan/response.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "cloudscan/limits.hpp"
#include "utils/bounded_json_reader.hpp"

namespace cloudscan::response {
namespace {

using json = nlohmann::json;
using utils::JsonScalar;

std::string type_of(const JsonScalar& v) {
  switch (v.type) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.integer);
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.unsigned_integer);
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", json(v.real).dump());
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

std::string type_error(const JsonScalar& v, std::string_view expected, std::string_view where) {
  return fmt::format("invalid type: {}, expected {} at {}", type_of(v), expected, where);
}

// The keys that are read. The order is the order in which their type errors are reported: an
// answer with several wrong values names the first of them in this order, whatever the order
// of the document.
enum Slot : std::size_t {
  kStatus,
  kResult,
  kWhite,
  kWhiteExtended,
  kBlack,
  kVerdictsBlack,
  kInjection,
  kVerdictsInjection,
  kVulnerable,
  kVulnerablePaths,
  kVulnerableIds,
  kError,
  kSlots
};
constexpr Slot kFirstList = kWhite;
constexpr Slot kLastList = kVulnerableIds;

constexpr std::array<const char*, kSlots> kNames = {"status",
                                                    "result",
                                                    "white",
                                                    "white_extended",
                                                    "black",
                                                    "verdicts_black",
                                                    "injection",
                                                    "verdicts_injection",
                                                    "vulnerable",
                                                    "vulnerable_paths",
                                                    "vulnerable_vulnerability_ids",
                                                    "error"};

// What an open array or object is to the reader.
enum class Role : std::uint8_t {
  Ignored,    // under a key nobody reads, or a container of the wrong type
  Envelope,   // the top-level object
  Result,     // the object under "result"
  Positions,  // white, white_extended, black, injection, vulnerable
  Names,      // verdicts_black, verdicts_injection
  PathLists,  // vulnerable_paths
  PathList,   // one entry of vulnerable_paths
  IdLists,    // vulnerable_vulnerability_ids
  IdList,     // one entry of vulnerable_vulnerability_ids
};

struct Frame {
  Role role;
  Slot slot = kSlots;        // the key the container belongs to
  std::size_t index = 0;     // values so far directly inside
  std::size_t parent = 0;    // IdList and PathList: their own index in the parent list
  Slot pending = kSlots;     // objects: the key whose value comes next (kSlots: not read)
  std::size_t id_bytes = 0;  // IdList: the bytes of the identifiers kept so far
};

// Reads an answer as it is parsed and keeps only the values the verdicts use. It reproduces a
// reader of the whole document: a key given twice in one object counts with its last value
// (also for its type errors), and the type errors are only reported once the whole body has
// parsed, so a syntax error anywhere wins. Depth and value count are bounded.
class AnswerReader : public utils::BoundedJsonReader<AnswerReader> {
 public:
  AnswerReader() : BoundedJsonReader("answer", limits::kMaxAnswerValues, limits::kMaxAnswerDepth) {}

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    f.pending = kSlots;
    if (f.role == Role::Envelope) {
      for (const Slot s : {kStatus, kResult, kError}) {
        if (k == kNames[s]) f.pending = s;
      }
    } else if (f.role == Role::Result) {
      for (std::size_t s = kFirstList; s <= kLastList; ++s) {
        if (k == kNames[s]) f.pending = static_cast<Slot>(s);
      }
    }
    if (f.pending != kSlots) forget(f.pending);
    return true;
  }

  // After a successful parse: the answer, or the first type error.
  utils::Result<CloudApiResponseWrapper> finish() && {
    if (!top_error_.empty()) return std::unexpected(utils::Error(top_error_));
    for (const auto& e : errors_) {
      if (!e.empty()) return std::unexpected(utils::Error(e));
    }
    return std::move(out_);
  }

 private:
  friend BoundedJsonReader;

  // A key given again replaces what its earlier value left, errors included.
  void forget(Slot s) {
    errors_[s].clear();
    CloudApiResponse& r = out_.result;
    switch (s) {
      case kStatus:
        out_.status.clear();
        break;
      case kResult:
        r = CloudApiResponse{};
        for (std::size_t l = kFirstList; l <= kLastList; ++l) errors_[l].clear();
        break;
      case kError:
        out_.error.reset();
        break;
      case kWhite:
        r.white.clear();
        break;
      case kWhiteExtended:
        r.white_extended.clear();
        break;
      case kBlack:
        r.black.clear();
        break;
      case kVerdictsBlack:
        r.verdicts_black.clear();
        break;
      case kInjection:
        r.injection.clear();
        break;
      case kVerdictsInjection:
        r.verdicts_injection.clear();
        break;
      case kVulnerable:
        r.vulnerable.clear();
        break;
      case kVulnerableIds:
        r.vulnerable_vulnerability_ids.clear();
        break;
      case kVulnerablePaths:
      case kSlots:
        break;
    }
  }

  std::vector<std::uint64_t>& positions(Slot s) {
    CloudApiResponse& r = out_.result;
    switch (s) {
      case kWhite:
        return r.white;
      case kWhiteExtended:
        return r.white_extended;
      case kBlack:
        return r.black;
      case kInjection:
        return r.injection;
      default:
        return r.vulnerable;
    }
  }

  // Whether a kept list of `size` entries may take one more; stops the parse when not.
  bool room_in(Slot s, std::size_t size) {
    if (size < limits::kMaxListEntries) return true;
    stop(fmt::format("the answer lists more than {} entries in {}", limits::kMaxListEntries,
                     kNames[s]));
    return false;
  }

  void fail(Slot s, const JsonScalar& v, std::string_view expected, std::string_view where) {
    if (errors_[s].empty()) errors_[s] = type_error(v, expected, where);
  }

  // Takes one value in the place where it stands; returns the role of its contents when it is
  // a container.
  Role place(const JsonScalar& v) {
    if (stack_.empty()) {
      if (v.type == json::value_t::object) return Role::Envelope;
      top_error_ = type_error(v, "struct CloudApiResponseWrapper", "the top level");
      return Role::Ignored;
    }
    Frame& f = stack_.back();
    const std::size_t i = f.index++;
    const Slot s = f.role == Role::Envelope || f.role == Role::Result ? f.pending : f.slot;
    if (s == kSlots || f.role == Role::Ignored) return Role::Ignored;
    if (!errors_[s].empty()) return Role::Ignored;  // the first wrong value is what counts
    const bool is_string = v.type == json::value_t::string;
    const bool is_array = v.type == json::value_t::array;
    switch (f.role) {
      case Role::Envelope:
        if (s == kStatus) {
          if (is_string) {
            out_.status = std::move(*v.text);
          } else {
            fail(s, v, "a string", "status");
          }
        } else if (s == kResult) {
          if (v.type == json::value_t::object) return Role::Result;
          fail(s, v, "struct CloudApiResponse", "result");
        } else if (is_string) {
          out_.error = std::move(*v.text);
        } else if (v.type != json::value_t::null) {
          fail(s, v, "a string or null", "error");
        }
        return Role::Ignored;
      case Role::Result:
        if (!is_array) {
          fail(s, v, "a sequence", fmt::format("result.{}", kNames[s]));
          return Role::Ignored;
        }
        if (s == kVerdictsBlack || s == kVerdictsInjection) return Role::Names;
        if (s == kVulnerablePaths) return Role::PathLists;
        if (s == kVulnerableIds) return Role::IdLists;
        return Role::Positions;
      case Role::Positions:
        if (v.type == json::value_t::number_unsigned) {
          if (!room_in(s, positions(s).size())) return Role::Ignored;
          positions(s).push_back(v.unsigned_integer);
        } else {
          fail(s, v, "u64", fmt::format("result.{}[{}]", kNames[s], i));
        }
        return Role::Ignored;
      case Role::Names:
        if (is_string && v.text->size() > limits::kMaxNameBytes) {
          stop(fmt::format("a verdict name is longer than {} bytes", limits::kMaxNameBytes));
        } else if (is_string) {
          auto& names =
              s == kVerdictsBlack ? out_.result.verdicts_black : out_.result.verdicts_injection;
          if (!room_in(s, names.size())) return Role::Ignored;
          names.push_back(std::move(*v.text));
        } else {
          fail(s, v, "a string", fmt::format("result.{}[{}]", kNames[s], i));
        }
        return Role::Ignored;
      case Role::PathLists:
        if (is_array) return Role::PathList;
        fail(s, v, "a sequence", fmt::format("result.vulnerable_paths[{}]", i));
        return Role::Ignored;
      case Role::PathList:
        if (!is_string) {
          fail(s, v, "a string", fmt::format("result.vulnerable_paths[{}][{}]", f.parent, i));
        }
        return Role::Ignored;
      case Role::IdLists:
        if (is_array) {
          if (!room_in(s, out_.result.vulnerable_vulnerability_ids.size())) return Role::Ignored;
          out_.result.vulnerable_vulnerability_ids.emplace_back();
          return Role::IdList;
        }
        fail(s, v, "a sequence", fmt::format("result.vulnerable_vulnerability_ids[{}]", i));
        return Role::Ignored;
      case Role::IdList: {
        auto& ids = out_.result.vulnerable_vulnerability_ids.back();
        if (v.type == json::value_t::number_integer) {
          ids.push_back({v.integer});
        } else if (v.type == json::value_t::number_unsigned &&
                   v.unsigned_integer <= static_cast<std::uint64_t>(INT64_MAX)) {
          ids.push_back({static_cast<std::int64_t>(v.unsigned_integer)});
        } else if (is_string) {
          ids.push_back({std::move(*v.text)});
        } else {
          fail(s, v, "an integer or string vulnerability ID",
               fmt::format("result.vulnerable_vulnerability_ids[{}][{}]", f.parent, i));
          return Role::Ignored;
        }
        f.id_bytes += ids.back().to_string().size();
        if (f.id_bytes > limits::kMaxFileIdBytes) {
          stop(fmt::format("the vulnerability identifiers of one file are longer than {} bytes",
                           limits::kMaxFileIdBytes));
        } else if (ids.size() > limits::kMaxFileIds) {
          stop(fmt::format("a file has more than {} vulnerability identifiers",
                           limits::kMaxFileIds));
        }
        return Role::Ignored;
      }
      case Role::Ignored:
        break;
    }
    return Role::Ignored;
  }

  void scalar(const JsonScalar& v) { place(v); }

  void open(json::value_t type) {
    const std::size_t at = stack_.empty() ? 0 : stack_.back().index;
    const Slot parent_slot =
        stack_.empty() ? kSlots
        : stack_.back().role == Role::Envelope || stack_.back().role == Role::Result
            ? stack_.back().pending
            : stack_.back().slot;
    const Role role = place(JsonScalar{type});
    stack_.push_back(Frame{role, parent_slot, 0, at, kSlots, 0});
  }

  void close() { stack_.pop_back(); }

  CloudApiResponseWrapper out_;
  std::array<std::string, kSlots> errors_;
  std::string top_error_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string VulnId::to_string() const {
  if (const auto* n = std::get_if<std::int64_t>(&value)) return std::to_string(*n);
  return std::get<std::string>(value);
}

utils::Result<CloudApiResponseWrapper> parse_wrapper(std::string_view body) {
  return AnswerReader::read(body);
}

void CloudScanResult::merge(CloudScanResult&& other) {
  whitelisted.merge(other.whitelisted);
  for (auto& [k, v] : other.malicious) malicious[k] = std::move(v);
  for (auto& [k, v] : other.injected) injected[k] = std::move(v);
  for (auto& [k, v] : other.vulnerable) vulnerable[k] = std::move(v);
  for (auto& [k, v] : other.sha256) sha256[k] = std::move(v);
}

CloudScanResult to_result(const CloudApiResponse& answer, const std::vector<std::string>& paths,
                          const std::vector<std::string>& hashes) {
  CloudScanResult r;
  const std::size_t n = paths.size();
  for (const auto* list : {&answer.white, &answer.white_extended}) {
    for (const std::uint64_t p : *list) {
      if (p < n) r.whitelisted.insert(paths[p]);
    }
  }
  auto named = [&](const std::vector<std::uint64_t>& positions,
                   const std::vector<std::string>& names, const char* fallback,
                   std::map<std::string, std::string>& into) {
    for (std::size_t k = 0; k < positions.size(); ++k) {
      const std::uint64_t p = positions[k];
      if (p >= n) continue;
      into[paths[p]] = k < names.size() ? names[k] : fallback;
      r.sha256[paths[p]] = p < hashes.size() ? hashes[p] : std::string();
    }
  };
  named(answer.black, answer.verdicts_black, "SMW-CLOUD-HASH", r.malicious);
  named(answer.injection, answer.verdicts_injection, "SMW-INJ-CLOUD", r.injected);
  for (std::size_t k = 0; k < answer.vulnerable.size(); ++k) {
    const std::uint64_t p = answer.vulnerable[k];
    if (p >= n || k >= answer.vulnerable_vulnerability_ids.size()) continue;
    std::vector<std::string> ids;
    for (const auto& id : answer.vulnerable_vulnerability_ids[k]) ids.push_back(id.to_string());
    if (ids.empty()) continue;
    r.vulnerable[paths[p]] = std::move(ids);
    r.sha256[paths[p]] = p < hashes.size() ? hashes[p] : std::string();
  }
  return r;
}

}  // namespace cloudscan::response
