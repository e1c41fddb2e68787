// The error of every cache operation: a kind close to the I/O error kinds callers tell apart
// and the display text that the scan driver logs.
#pragma once

#include <string>

namespace dazozavod {

enum class ErrorKind {
  NotFound,
  InvalidData,
  PermissionDenied,  // a directory refused for its owner, mode or type
  Other,
};

struct Error {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  const std::string& to_string() const noexcept { return message; }
};

}  // namespace dazozavod
