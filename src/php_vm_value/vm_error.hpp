// Error type shared by the PHP front end, the interpreter and the builtin library: every
// fallible operation of a PHP run returns one of these kinds, passed up unchanged until a
// construct that is allowed to take it (try, @, a code sink) or the end of the run.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace php_vm::value {

// One failure of a PHP run. Kinds in their fixed order; payloads as described per kind.
class VmError {
 public:
  enum class Kind : uint8_t {
    InstructionLimit,  // payload: the limit (u64)
    EvalDepthLimit,    // payload: the limit (u32)
    StringSizeLimit,   // payload: bytes
    ArraySizeLimit,    // payload: entries
    MemoryLimit,       // payload: bytes
    ParseError,        // payload: message
    RuntimeError,      // payload: message
    TypeError,         // payload: message
    DivisionByZero,    // no payload
    Timeout,           // no payload
  };

  static VmError instruction_limit(uint64_t n) { return VmError(Kind::InstructionLimit, n); }
  static VmError eval_depth_limit(uint32_t n) { return VmError(Kind::EvalDepthLimit, n); }
  static VmError string_size_limit(size_t n) { return VmError(Kind::StringSizeLimit, n); }
  static VmError array_size_limit(size_t n) { return VmError(Kind::ArraySizeLimit, n); }
  static VmError memory_limit(size_t n) { return VmError(Kind::MemoryLimit, n); }
  static VmError parse_error(std::string m) { return VmError(Kind::ParseError, std::move(m)); }
  static VmError runtime_error(std::string m) { return VmError(Kind::RuntimeError, std::move(m)); }
  static VmError type_error(std::string m) { return VmError(Kind::TypeError, std::move(m)); }
  static VmError division_by_zero() { return VmError(Kind::DivisionByZero, std::monostate{}); }
  static VmError timeout() { return VmError(Kind::Timeout, std::monostate{}); }

  Kind kind() const noexcept { return kind_; }
  bool is(Kind k) const noexcept { return kind_ == k; }
  // The numeric payload (0 for kinds without one).
  uint64_t number() const noexcept {
    const auto* n = std::get_if<uint64_t>(&payload_);
    return n ? *n : 0;
  }
  // The text payload (empty for kinds without one).
  const std::string& message() const noexcept {
    static const std::string kEmpty;
    const auto* s = std::get_if<std::string>(&payload_);
    return s ? *s : kEmpty;
  }

  // Display text, e.g. "parse error: unexpected end of input".
  std::string to_string() const {
    switch (kind_) {
      case Kind::InstructionLimit:
        return fmt::format("instruction limit exceeded ({})", number());
      case Kind::EvalDepthLimit:
        return fmt::format("eval depth limit exceeded ({})", number());
      case Kind::StringSizeLimit:
        return fmt::format("string size limit exceeded ({} bytes)", number());
      case Kind::ArraySizeLimit:
        return fmt::format("array size limit exceeded ({} entries)", number());
      case Kind::MemoryLimit:
        return fmt::format("memory limit exceeded ({} bytes)", number());
      case Kind::ParseError:
        return "parse error: " + message();
      case Kind::RuntimeError:
        return "runtime error: " + message();
      case Kind::TypeError:
        return "type error: " + message();
      case Kind::DivisionByZero:
        return "division by zero";
      case Kind::Timeout:
        return "wall-clock timeout exceeded";
    }
    return {};
  }

  // Debug form: the kind's name and its payload in parentheses, e.g. ParseError("x").
  std::string debug() const {
    std::string name = kind_name(kind_);
    if (std::holds_alternative<uint64_t>(payload_)) return fmt::format("{}({})", name, number());
    if (std::holds_alternative<std::string>(payload_)) {
      std::string out = name + "(\"";
      for (char c : message()) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
          out += "\\n";
          continue;
        }
        out += c;
      }
      return out + "\")";
    }
    return name;
  }

  static const char* kind_name(Kind k) {
    static const char* const kNames[] = {
        "InstructionLimit", "EvalDepthLimit", "StringSizeLimit", "ArraySizeLimit", "MemoryLimit",
        "ParseError",       "RuntimeError",   "TypeError",       "DivisionByZero", "Timeout"};
    return kNames[static_cast<size_t>(k)];
  }

  friend bool operator==(const VmError&, const VmError&) = default;

 private:
  using Payload = std::variant<std::monostate, uint64_t, std::string>;
  VmError(Kind k, uint64_t n) : kind_(k), payload_(n) {}
  VmError(Kind k, std::string m) : kind_(k), payload_(std::move(m)) {}
  VmError(Kind k, std::monostate) : kind_(k) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace php_vm::value

template <>
struct fmt::formatter<php_vm::value::VmError> : fmt::formatter<std::string> {
  auto format(const php_vm::value::VmError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
