#include "cis/response.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "cis/limits.hpp"
#include "utils/bounded_json_reader.hpp"

namespace cis::response {
namespace {

using json = nlohmann::json;
using utils::JsonScalar;

// The keys that are read; the order is the order in which their type errors are reported.
enum Field : std::size_t {
  kStatus,
  kResult,
  kVerdictsBlack,
  kVerdictsInjection,
  kWhite,
  kBlack,
  kInjection,
  kFields
};

enum class Role : std::uint8_t {
  Ignored,  // under a key nobody reads, or a container of the wrong type
  Reply,    // the top-level object
  Result,   // the object under "result"
  Flag,     // an array under white, black or injection: true once it has an element
  Names,    // verdicts_black, verdicts_injection
};

struct Frame {
  Role role;
  Field field = kFields;       // Flag and Names: their key
  Field pending = kFields;     // Reply and Result: the key whose value comes next
  std::set<std::string> keys;  // objects: the keys so far, to refuse one given twice
};

// Reads a reply as it is parsed and keeps only what the verdicts use. As a reader of the whole
// document after a duplicate check would: a key given twice in any object, or a syntax error
// anywhere, wins over a value of the wrong type, which is reported once the whole body has
// parsed. Depth and value count are bounded.
class ReplyReader : public utils::BoundedJsonReader<ReplyReader> {
 public:
  ReplyReader() : BoundedJsonReader("reply", limits::kMaxReplyValues, limits::kMaxReplyDepth) {}

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) return stop("duplicate field `" + k + "`");
    f.pending = kFields;
    if (f.role == Role::Reply) {
      if (k == "status") f.pending = kStatus;
      if (k == "result") f.pending = kResult;
    } else if (f.role == Role::Result) {
      if (k == "white") f.pending = kWhite;
      if (k == "black") f.pending = kBlack;
      if (k == "injection") f.pending = kInjection;
      if (k == "verdicts_black") f.pending = kVerdictsBlack;
      if (k == "verdicts_injection") f.pending = kVerdictsInjection;
    }
    return true;
  }

  utils::Result<CisApiResponse> finish() && {
    if (!errors_[kTop].empty()) return std::unexpected(utils::Error(errors_[kTop]));
    for (std::size_t f = 0; f < kFields; ++f) {
      if (!errors_[f].empty()) return std::unexpected(utils::Error(errors_[f]));
    }
    return std::move(out_);
  }

 private:
  friend BoundedJsonReader;

  static constexpr std::size_t kTop = kFields;  // the error of a reply that is no object

  bool& flag(Field f) {
    if (f == kWhite) return out_.result.white;
    if (f == kBlack) return out_.result.black;
    return out_.result.injection;
  }

  void fail(Field f, std::string text) {
    if (errors_[f].empty()) errors_[f] = std::move(text);
  }

  // Takes one value where it stands; returns the role of its contents when it is a container.
  Role place(const JsonScalar& v) {
    const json::value_t type = v.type;
    if (stack_.empty()) {
      if (type == json::value_t::object) return Role::Reply;
      errors_[kTop] = "expected an object";
      return Role::Ignored;
    }
    Frame& f = stack_.back();
    const bool is_array = type == json::value_t::array;
    switch (f.role) {
      case Role::Reply:
        if (f.pending == kStatus) {
          if (type == json::value_t::string) {
            out_.status = std::move(*v.text);
          } else {
            fail(kStatus, "invalid type for `status`");
          }
        } else if (f.pending == kResult) {
          if (type == json::value_t::object) return Role::Result;
          fail(kResult, "invalid type for `result`");
        }
        return Role::Ignored;
      case Role::Result:
        switch (f.pending) {
          case kWhite:
          case kBlack:
          case kInjection:
            // Any value: a boolean as it is, an array once it has an element, else false.
            flag(f.pending) = type == json::value_t::boolean && v.boolean;
            return is_array ? Role::Flag : Role::Ignored;
          case kVerdictsBlack:
          case kVerdictsInjection:
            if (is_array) return Role::Names;
            fail(f.pending, fmt::format("invalid type for `{}`", name(f.pending)));
            return Role::Ignored;
          default:
            return Role::Ignored;
        }
      case Role::Flag:
        flag(f.field) = true;
        return Role::Ignored;
      case Role::Names:
        if (type != json::value_t::string) {
          fail(f.field, fmt::format("invalid type in `{}`", name(f.field)));
        } else if (v.text->size() > limits::kMaxNameBytes) {
          stop(fmt::format("a name in `{}` is longer than {} bytes", name(f.field),
                           limits::kMaxNameBytes));
        } else if (errors_[f.field].empty()) {
          auto& names = f.field == kVerdictsBlack ? out_.result.verdicts_black
                                                  : out_.result.verdicts_injection;
          names.push_back(std::move(*v.text));
        }
        return Role::Ignored;
      case Role::Ignored:
        break;
    }
    return Role::Ignored;
  }

  static const char* name(Field f) {
    return f == kVerdictsBlack ? "verdicts_black" : "verdicts_injection";
  }

  void scalar(const JsonScalar& v) { place(v); }

  void open(json::value_t type) {
    const Field field = stack_.empty() ? kFields : stack_.back().pending;
    const Role role = place(JsonScalar{type});
    stack_.push_back(Frame{role, field, kFields, {}});
  }

  void close() { stack_.pop_back(); }

  CisApiResponse out_;
  std::array<std::string, kFields + 1> errors_;  // by field, then kTop
  std::vector<Frame> stack_;
};

const std::string* first_nonempty(const std::vector<std::string>& v) {
  for (const auto& s : v) {
    if (!s.empty()) return &s;
  }
  return nullptr;
}

}  // namespace

utils::Result<CisApiResponse> CisApiResponse::parse(std::string_view body) {
  return ReplyReader::read(body);
}

std::vector<CisVerdict> CisApiResponse::into_verdicts(const std::string& path) && {
  std::vector<CisVerdict> out;
  if (status != "ok") return out;
  if (result.black) {
    if (const auto* n = first_nonempty(result.verdicts_black)) {
      out.push_back({path, *n, CisVerdictKind::Black});
    }
  }
  if (result.injection) {
    if (const auto* n = first_nonempty(result.verdicts_injection)) {
      out.push_back({path, *n, CisVerdictKind::Injection});
    }
  }
  return out;
}

}  // namespace cis::response
