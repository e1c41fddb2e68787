// Error value of the signature engine: an outermost message and the chain of its causes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace signatures {

struct Error {
  std::string message;              // what the caller shows ("Base64 decode failed")
  std::vector<std::string> causes;  // underlying errors, outermost first

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::string msg, std::string cause) : message(std::move(msg)) {
    causes.push_back(std::move(cause));
  }

  // The outermost message only (what log lines show).
  const std::string& to_string() const noexcept { return message; }
  // "message: cause: cause ...".
  std::string chain() const {
    std::string out = message;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }
  // This error as the cause of a new outer one.
  Error wrap(std::string outer) const {
    Error e(std::move(outer));
    e.causes.push_back(message);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
  }
};

}  // namespace signatures

template <>
struct fmt::formatter<signatures::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const signatures::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
