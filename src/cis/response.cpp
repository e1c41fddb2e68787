#include "cis/response.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "cis/limits.hpp"

namespace cis::response {
namespace {

using json = nlohmann::json;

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
class ReplyReader : public nlohmann::json_sax<json> {
 public:
  bool null() override { return scalar(json::value_t::null); }
  bool boolean(bool v) override { return scalar(json::value_t::boolean, nullptr, v); }
  bool number_integer(number_integer_t) override { return scalar(json::value_t::number_integer); }
  bool number_unsigned(number_unsigned_t) override {
    return scalar(json::value_t::number_unsigned);
  }
  bool number_float(number_float_t, const string_t&) override {
    return scalar(json::value_t::number_float);
  }
  bool string(string_t& v) override { return scalar(json::value_t::string, &v); }
  bool binary(binary_t&) override { return scalar(json::value_t::binary); }
  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    Frame& f = stack_.back();
    if (!f.keys.insert(k).second) {
      fatal_ = "duplicate field `" + k + "`";
      return false;
    }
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

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    fatal_ = e.what();
    return false;
  }

  utils::Result<CisApiResponse> finish() && {
    if (!errors_[kTop].empty()) return std::unexpected(utils::Error(errors_[kTop]));
    for (std::size_t f = 0; f < kFields; ++f) {
      if (!errors_[f].empty()) return std::unexpected(utils::Error(errors_[f]));
    }
    return std::move(out_);
  }
  const std::string& fatal() const { return fatal_; }

 private:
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
  Role place(json::value_t type, string_t* text, bool truth) {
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
            out_.status = std::move(*text);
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
            flag(f.pending) = type == json::value_t::boolean && truth;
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
        } else if (errors_[f.field].empty()) {
          auto& names = f.field == kVerdictsBlack ? out_.result.verdicts_black
                                                  : out_.result.verdicts_injection;
          names.push_back(std::move(*text));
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

  bool count_value() {
    if (++values_ <= limits::kMaxReplyValues) return true;
    fatal_ = fmt::format("the reply holds more than {} values", limits::kMaxReplyValues);
    return false;
  }

  bool scalar(json::value_t type, string_t* text = nullptr, bool truth = false) {
    if (!count_value()) return false;
    place(type, text, truth);
    return true;
  }

  bool open(json::value_t type) {
    if (!count_value()) return false;
    if (stack_.size() >= limits::kMaxReplyDepth) {
      fatal_ = fmt::format("the reply nests deeper than {} levels", limits::kMaxReplyDepth);
      return false;
    }
    const Field field = stack_.empty() ? kFields : stack_.back().pending;
    const Role role = place(type, nullptr, false);
    stack_.push_back(Frame{role, field, kFields, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  CisApiResponse out_;
  std::array<std::string, kFields + 1> errors_;  // by field, then kTop
  std::string fatal_;  // a syntax error, a key given twice or a bound: the parse stopped there
  std::vector<Frame> stack_;
  std::size_t values_ = 0;
};

const std::string* first_nonempty(const std::vector<std::string>& v) {
  for (const auto& s : v) {
    if (!s.empty()) return &s;
  }
  return nullptr;
}

}  // namespace

utils::Result<CisApiResponse> CisApiResponse::parse(std::string_view body) {
  try {
    ReplyReader reader;
    if (!json::sax_parse(body, &reader)) {
      return std::unexpected(
          utils::Error(reader.fatal().empty() ? std::string("invalid JSON") : reader.fatal()));
    }
    return std::move(reader).finish();
  } catch (const std::exception& e) {
    return std::unexpected(utils::Error(e.what()));
  }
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
