#include <array>
#include <string>

#include "deobfuscator/helpers/safe_exec.hpp"
#include "scanner/normalize/internal.hpp"
#include "scanner/normalize/normalize.hpp"

namespace scanner::normalize {
namespace {

// hex2bin of `data` as a PHP single-quoted literal, or nothing when it does not decode.
std::optional<std::string> hex2bin_literal(const std::string& data) {
  std::array<std::string, 1> args{data};
  // The safe table serves hex2bin when it has it; otherwise the builtin library does.
  std::optional<std::string> r = deobfuscator::helpers::safe_exec::execute_wrapper("hex2bin", args);
  if (!r) return std::nullopt;
  return "'" + internal::replace_literal(*r, "'", "\\'") + "'";
}

}  // namespace

std::string hex2bin_call_rule(const pcre2_utils::CaptureList& caps) {
  const std::string* d = internal::cap(caps, 1);
  auto lit = hex2bin_literal(d ? *d : std::string());
  return lit ? *lit : internal::whole(caps);
}

std::string pack_call_rule(const pcre2_utils::CaptureList& caps) {
  const std::string* format = internal::cap(caps, 1);
  if (caps.size() < 2 || !format || *format != "H*") return internal::whole(caps);
  const std::string* d = internal::cap(caps, 2);
  auto lit = hex2bin_literal(d ? *d : std::string());
  return lit ? *lit : internal::whole(caps);
}

}  // namespace scanner::normalize
