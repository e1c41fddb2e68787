// The one error value of the system: an outermost message and the chain of its causes,
// outermost first, and a kind for the callers that must tell failures apart (they branch on
// the kind, never on the text). Log lines that report where something failed show the
// message; lines that tell the user why show chain(), so a corrupt database reports the
// decoding fault beneath "Failed to load ...". Plain value; any thread.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace utils {

// What failed, where a caller acts on it; Other where none does.
enum class ErrorKind : std::uint8_t {
  Other,
  NotFound,          // the file or folder named does not exist
  InvalidData,       // stored bytes do not decode as their format says
  PermissionDenied,  // refused for its owner, mode or type
  ThreadSpawn,       // a thread could not be started
  ThreadPanic,       // a thread's body ended in an internal fault
  HttpStatus,        // an HTTP answer's head arrived but its body could not be read: `code`
                     // is the answer's status
};

struct Error {
  std::string message;              // what the caller shows ("Base64 decode failed")
  std::vector<std::string> causes;  // underlying errors, outermost first
  ErrorKind kind = ErrorKind::Other;
  long code = 0;  // a number the kind explains; 0 where it has none

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  // An empty cause adds nothing, so a caller can pass a possibly empty system text.
  Error(std::string msg, std::string cause) : message(std::move(msg)) {
    if (!cause.empty()) causes.push_back(std::move(cause));
  }
  Error(ErrorKind k, std::string msg, std::string cause = {})
      : Error(std::move(msg), std::move(cause)) {
    kind = k;
  }

  bool is(ErrorKind k) const noexcept { return kind == k; }

  // The outermost message only.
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
  // This error as the cause of a new outer one, of the same kind: the outer text says where
  // the failure struck, not a different failure.
  [[nodiscard]] Error wrap(std::string outer) const {
    Error e(kind, std::move(outer));
    e.code = code;
    e.causes.push_back(message);
    e.causes.insert(e.causes.end(), causes.begin(), causes.end());
    return e;
  }

  bool operator==(const Error&) const = default;
};

// The usual result type. libstdc++ 12's std::expected is not [[nodiscard]]: functions returning
// one carry the attribute themselves.
template <typename T>
using Result = std::expected<T, Error>;

}  // namespace utils

// Early return on error, for functions that return a std::expected (utils::Result or another
// error type). QV_TRY(lhs, expr) evaluates expr once; on error it returns that error from the
// enclosing function, else it assigns the value to lhs, which may name a variable or declare one
// (QV_TRY(auto&& v, f()) binds the value without a copy or a move). QV_TRY_VOID(expr) only
// returns the error. QV_TRY is several statements: brace it inside an unbraced if or loop.
#define QV_TRY_CAT2_(a, b) a##b
#define QV_TRY_CAT_(a, b) QV_TRY_CAT2_(a, b)
#define QV_TRY_WITH_(lhs, expr, r)                      \
  auto r = (expr);                                      \
  if (!r) return std::unexpected(std::move(r.error())); \
  lhs = std::move(*r)
#define QV_TRY(lhs, expr) QV_TRY_WITH_(lhs, expr, QV_TRY_CAT_(qv_try_, __COUNTER__))
#define QV_TRY_VOID(expr)                                                       \
  do {                                                                          \
    auto qv_try_void_ = (expr);                                                 \
    if (!qv_try_void_) return std::unexpected(std::move(qv_try_void_.error())); \
  } while (0)

// "{}" shows the outermost message, as log lines always did; call chain() where the causes
// belong in the text.
template <>
struct fmt::formatter<utils::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const utils::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
