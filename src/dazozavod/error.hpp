// The error of every cache operation: a kind close to the I/O error kinds callers tell apart
// and the display text that the scan driver logs.
#pragma once

#include <string>
#include <utility>

#include "utils/error.hpp"

namespace dazozavod {

enum class ErrorKind {
  NotFound,
  InvalidData,
  PermissionDenied,  // a directory refused for its owner, mode or type
  Other,
};

// The system's error value plus the kind callers branch on.
struct Error : utils::Error {
  Error(ErrorKind k, std::string msg) : utils::Error(std::move(msg)), kind(k) {}
  ErrorKind kind = ErrorKind::Other;
};

}  // namespace dazozavod
