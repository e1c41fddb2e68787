// unserialize (a reader of the serialize text format), json_encode (a compact writer) and
// the simplified answers of serialize, print_r, var_export, json_decode and var_dump.
#include <cmath>
#include <string>
#include <string_view>

#include "php_vm_builtins/data_families.hpp"
#include "php_vm_builtins/data_limits.hpp"
#include "php_vm_builtins/data_util.hpp"
#include "php_vm_builtins/limits.hpp"
#include "php_vm_builtins/scalar_core.hpp"

namespace php_vm::builtins {
namespace {

using namespace data;

// One value of serialize text at position p. Every failure gives nothing and leaves p where
// it stopped. `depth` counts the arrays and objects around the value.
class Unserializer {
 public:
  // Only a view is kept, so the text must outlive the reader; string values are copied out of it.
  explicit Unserializer(std::string_view d) : d_(d) {}

  // Dispatches on the type letter and moves p past what it reads. Arrays and objects go on to
  // pairs, which calls back here for each key and element with the same p, so each call starts
  // where the last one stopped.
  std::optional<PhpValue> value(std::size_t& p, std::uint32_t depth) {
    const std::size_t len = d_.size();
    if (p >= len) return std::nullopt;
    const char letter = d_[p];
    switch (letter) {
      case 'N':
        // The length is tested before each look ahead, so text that ends in the middle of a value
        // fails instead of reading past the end.
        if (p + 1 >= len || d_[p + 1] != ';') return std::nullopt;
        p += 2;
        return PhpValue::null();
      case 'b': {
        if (p + 3 >= len || d_[p + 1] != ':' || d_[p + 3] != ';') return std::nullopt;
        // Only '1' is true; any other byte in this place reads as false.
        const bool b = d_[p + 2] == '1';
        p += 4;
        return bool_v(b);
      }
      case 'i':
      case 'd': {
        if (p + 1 >= len || d_[p + 1] != ':') return std::nullopt;
        // For "i:42;" the text is "42" and p ends after the semicolon. The number is parsed only
        // then, so p has already moved when a bad number fails.
        const auto text = until(p, p + 2, ';');
        if (!text) return std::nullopt;
        if (letter == 'i') {
          const auto v = scalar::parse_decimal_i64(*text);
          if (!v) return std::nullopt;
          return int_v(*v);
        }
        const auto v = scalar::parse_float_text(*text);
        if (!v) return std::nullopt;
        return float_v(*v);
      }
      case 's':
      case 'S': {
        if (p + 1 >= len || d_[p + 1] != ':') return std::nullopt;
        // On success p stands just after the colon, where the opening quote must be.
        const auto n = length_until_colon(p, p + 2);
        if (!n || p >= len || d_[p] != '"') return std::nullopt;
        const std::size_t start = p + 1;
        // Compared by subtraction because start + *n could wrap for a huge length; start is at
        // most len, as p < len was just checked.
        if (*n > len - start) return std::nullopt;
        // The content is taken by byte count, not by searching for a quote, so quotes and
        // semicolons inside it are plain data.
        const std::string_view raw = d_.substr(start, static_cast<std::size_t>(*n));
        p = start + static_cast<std::size_t>(*n);
        // The closing quote and semicolon are optional: text without them is still accepted.
        skip_if(p, '"');
        skip_if(p, ';');
        return str_v(letter == 's' ? std::string(raw) : scalar::unserialize_unescape(raw));
      }
      case 'a': {
        if (p + 1 >= len || d_[p + 1] != ':') return std::nullopt;
        const auto n = length_until_colon(p, p + 2);
        if (!n || p >= len || d_[p] != '{') return std::nullopt;
        ++p;
        return pairs(p, *n, depth);
      }
      // The class name is measured and jumped over, never stored, so O:3:"Foo":1:{...} comes back
      // as a plain array of its properties.
      case 'O': {
        if (p + 1 >= len || d_[p + 1] != ':') return std::nullopt;
        const auto n = length_until_colon(p, p + 2);
        if (!n || p >= len || d_[p] != '"') return std::nullopt;
        const std::size_t start = p + 1;
        if (*n > len - start) return std::nullopt;
        p = start + static_cast<std::size_t>(*n);
        skip_if(p, '"');
        skip_if(p, ':');
        // skip_if has already passed the colon after the name, so the count starts at p itself
        // rather than two bytes on.
        const auto count = length_until_colon(p, p);
        if (!count || p >= len || d_[p] != '{') return std::nullopt;
        ++p;
        return pairs(p, *count, depth);
      }
      // Back references are not resolved and read as null. p still moves past the semicolon, so
      // the pairs after it stay aligned.
      case 'R':
      case 'r': {
        if (p + 1 >= len || d_[p + 1] != ':') return std::nullopt;
        const std::size_t semi = p + 2 <= len ? d_.find(';', p + 2) : std::string_view::npos;
        p = semi == std::string_view::npos ? len : semi + 1;
        return PhpValue::null();
      }
      default:
        return std::nullopt;
    }
  }

 private:
  // The text from `from` up to the first `stop` byte, p moved past that byte; without one p
  // becomes the end and there is no text.
  std::optional<std::string_view> until(std::size_t& p, std::size_t from, char stop) {
    const std::size_t at = from <= d_.size() ? d_.find(stop, from) : std::string_view::npos;
    if (at == std::string_view::npos) {
      p = d_.size();
      return std::nullopt;
    }
    p = at + 1;
    return d_.substr(from, at - from);
  }

  // An unsigned decimal (optional '+') up to the next colon, p moved past the colon.
  std::optional<std::uint64_t> length_until_colon(std::size_t& p, std::size_t from) {
    auto text = until(p, from, ':');
    if (!text) return std::nullopt;
    std::string_view t = *text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying whether v * 10 + digit would exceed 64 bits, since a wrapped
      // length could look small and valid.
      if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
      v = v * 10 + digit;
    }
    return v;
  }

  void skip_if(std::size_t& p, char c) {
    if (p < d_.size() && d_[p] == c) ++p;
  }

  // `n` key/value pairs of an array or object body; a body cut off where a pair would start
  // keeps what it has.
  std::optional<PhpValue> pairs(std::size_t& p, std::uint64_t n, std::uint32_t depth) {
    // Bounds the recursion between value and pairs, and with it the stack that nested input can
    // use.
    if (depth >= data_limits::kMaxNestingDepth) return std::nullopt;
    ArrayMap map;
    const std::size_t limit = max_array_size();
    for (std::uint64_t k = 0; k < n; ++k) {
      if (p >= d_.size()) break;
      auto key = value(p, depth + 1);
      if (!key) return std::nullopt;
      // A key whose element is missing or unreadable fails the whole array; only a cut between
      // pairs is tolerated.
      auto element = value(p, depth + 1);
      if (!element) return std::nullopt;
      map.set(key_of(*key), std::move(*element));
      // Checked after each insertion, so the map holds at most one entry over the limit before the
      // read is given up.
      if (map.size() > limit) return std::nullopt;
    }
    skip_if(p, '}');
    return array_v(std::move(map));
  }

  // Integer keys stay integers; a key of any other type is used through its string form.
  static PhpArrayKey key_of(const PhpValue& v) {
    if (const auto* i = v.int_if()) return PhpArrayKey(*i);
    return PhpArrayKey(v.to_php_string());
  }

  std::string_view d_;
};

// Writes one value as compact JSON; false once the output would pass `max_len` or the nesting
// passes the bound, and the deadline is read every few thousand values.
class JsonWriter {
 public:
  explicit JsonWriter(std::size_t max_len) : max_len_(max_len) {}

  // The two failures stay apart because builtin_json_encode answers them differently: kTooBig,
  // which also covers nesting that is too deep, becomes false, and kTimeout becomes no result.
  enum class Status { kOk, kTooBig, kTimeout };

  // Appends to out_ and recurses through write_array and write_object. After anything but kOk,
  // out_ holds a partial text that must not be taken.
  Status write(const PhpValue& v, std::uint32_t depth) {
    // visited_ is a member, so it counts values across all nesting levels. The deadline is read
    // only when the count reaches a multiple of the interval, which keeps that check rare.
    if (++visited_ % (data_limits::kJsonDeadlineInterval) == 0 && deadline_passed()) {
      return Status::kTimeout;
    }
    // Checked on entry too, because brackets, commas and keys are added between values without a
    // check of their own.
    if (out_.size() > max_len_) return Status::kTooBig;
    switch (v.kind()) {
      case PhpValue::Kind::Null:
      case PhpValue::Kind::Closure:
        out_ += "null";
        break;
      case PhpValue::Kind::Bool:
        out_ += *v.bool_if() ? "true" : "false";
        break;
      case PhpValue::Kind::Int:
        out_ += std::to_string(*v.int_if());
        break;
      case PhpValue::Kind::Float:
        write_float(*v.float_if());
        break;
      case PhpValue::Kind::String:
        write_string(v.string_if()->view());
        break;
      case PhpValue::Kind::Array:
        return write_array(*v.array_if(), depth);
      case PhpValue::Kind::Object:
        return write_object(*v.object_if(), depth);
    }
    return out_.size() > max_len_ ? Status::kTooBig : Status::kOk;
  }

  // Callable only on an expiring writer, since it moves the text out.
  std::string take() && { return std::move(out_); }

 private:
  void write_float(double d) {
    // NaN and infinity are split off first because float_plain_text needs digits and an exponent
    // to place.
    if (std::isnan(d)) {
      out_ += "NaN";
    } else if (std::isinf(d)) {
      out_ += d > 0 ? "inf" : "-inf";
    } else {
      out_ += scalar::float_plain_text(d);
    }
  }

  void write_string(std::string_view s) {
    out_.push_back('"');
    for (char c : s) {
      switch (c) {
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        default:
          out_.push_back(c);
      }
    }
    out_.push_back('"');
  }

  void write_raw_key(std::string_view s) {
    out_.push_back('"');
    out_ += s;
    out_ += "\":";
  }

  Status write_array(const PhpArray& a, std::uint32_t depth) {
    if (depth >= data_limits::kMaxNestingDepth) return Status::kTooBig;
    // A list has the integer keys 0, 1, 2 and so on in that order. Keys 0 and 2 make an object, as
    // do 1 and 0, while an empty array stays a list and gives []. This needs its own pass, because
    // the opening bracket is written before any element.
    bool is_list = true;
    std::int64_t position = 0;
    for (const auto& e : a.map()) {
      const auto* i = e.key.int_if();
      if (i == nullptr || *i != position++) {
        is_list = false;
        break;
      }
    }
    out_.push_back(is_list ? '[' : '{');
    bool first = true;
    for (const auto& e : a.map()) {
      if (!first) out_.push_back(',');
      first = false;
      if (!is_list) {
        if (const auto* i = e.key.int_if()) {
          write_raw_key(std::to_string(*i));
        } else {
          write_raw_key(e.key.as_string().view());
        }
      }
      const Status s = write(e.value, depth + 1);
      // Stops at the first failure and passes it up unchanged, so a timeout deep inside is not
      // mistaken for an oversized result.
      if (s != Status::kOk) return s;
    }
    out_.push_back(is_list ? ']' : '}');
    return Status::kOk;
  }

  // Unlike an array, an object gets braces whatever its property names are, so an empty one gives
  // {}.
  Status write_object(const value::PhpObject& o, std::uint32_t depth) {
    if (depth >= data_limits::kMaxNestingDepth) return Status::kTooBig;
    out_.push_back('{');
    bool first = true;
    for (const auto& [name, property] : o.properties()) {
      if (!first) out_.push_back(',');
      first = false;
      write_raw_key(name);
      const Status s = write(property, depth + 1);
      if (s != Status::kOk) return s;
    }
    out_.push_back('}');
    return Status::kOk;
  }

  std::string out_;
  std::size_t max_len_;
  std::size_t visited_ = 0;
};

Result builtin_unserialize(Args args) {
  const PhpValue* text = arg(args, 0);
  if (text == nullptr) return std::nullopt;
  // This local owns the text that the reader views, so it has to live until value returns.
  const PhpString bytes = text->to_php_string();
  std::size_t p = 0;
  auto v = Unserializer(bytes.view()).value(p, 0);
  // A failed read gives false, the same answer as the valid text "b:0;". Bytes after the first
  // complete value are not looked at.
  if (!v) return bool_v(false);
  return v;
}

// Hands the argument back as it is instead of building text. A missing argument gives null here,
// where the neighbouring builtins give no result.
Result builtin_serialize(Args args) {
  const PhpValue* v = arg(args, 0);
  return v == nullptr ? PhpValue::null() : *v;
}

Result builtin_json_encode(Args args) {
  const PhpValue* v = arg(args, 0);
  if (v == nullptr) return std::nullopt;
  // The text of a value that shares one array many times over can be far larger than the
  // value itself; the string-result bound keeps it within what a run may hold.
  JsonWriter w(MAX_STRING_RESULT_LEN);
  switch (w.write(*v, 0)) {
    case JsonWriter::Status::kOk:
      break;
    case JsonWriter::Status::kTooBig:
      return bool_v(false);
    case JsonWriter::Status::kTimeout:
      return std::nullopt;
  }
  return str_v(std::move(w).take());
}

// Serves both print_r and var_export, so the two give the same text and ignore further arguments.
Result builtin_string_form(Args args) {
  const PhpValue* v = arg(args, 0);
  if (v == nullptr) return std::nullopt;
  return PhpValue(v->to_php_string());
}

Result builtin_null(Args) { return PhpValue::null(); }

// Pairs each PHP name with its handler; several names may share one. The table has static storage,
// so the span that serialize_builtins returns stays valid for the whole program.
constexpr BuiltinEntry kEntries[] = {
    {"unserialize", builtin_unserialize}, {"serialize", builtin_serialize},
    {"json_encode", builtin_json_encode}, {"json_decode", builtin_null},
    {"print_r", builtin_string_form},     {"var_export", builtin_string_form},
    {"var_dump", builtin_null},
};

}  // namespace

std::span<const BuiltinEntry> serialize_builtins() { return kEntries; }

}  // namespace php_vm::builtins
