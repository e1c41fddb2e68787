// Test-only: runs a PHP snippet through the system's php command-line interpreter, when one
// is installed, so tests can compare the builtins with the reference behaviour. The snippet
// is written to a temporary file; its standard output is the answer.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace php_vm::builtins::testing {

inline bool php_available() {
  static const bool available = std::system("php -v >/dev/null 2>&1") == 0;
  return available;
}

// The output of `code` (a whole PHP file, "<?php" included), or nothing when php is missing
// or fails.
inline std::optional<std::string> run_php(const std::string& code) {
  if (!php_available()) return std::nullopt;
  char path[] = "/tmp/qv_php_oracle_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  close(fd);
  {
    std::ofstream f(path, std::ios::binary);
    f << code;
  }
  const std::string cmd = std::string("php -n -d display_errors=0 ") + path + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  std::optional<std::string> out;
  if (p != nullptr) {
    std::string s;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
    if (pclose(p) == 0) out = std::move(s);
  }
  unlink(path);
  return out;
}

// A PHP single-quoted literal of arbitrary bytes (through hex2bin, so any byte survives).
inline std::string php_bytes_literal(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex.push_back(kHex[c >> 4]);
    hex.push_back(kHex[c & 15]);
  }
  return "hex2bin('" + hex + "')";
}

}  // namespace php_vm::builtins::testing
