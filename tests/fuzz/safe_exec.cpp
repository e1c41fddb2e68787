// Fuzzes the safe string functions: the first byte picks a function name (with spelling
// variants), the rest is split into arguments at 0x01 bytes.
#include "deobfuscator_helpers/safe_exec.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "deobfuscator_helpers/decode_ops.hpp"

namespace {
constexpr std::string_view kOtherNames[] = {"ucwords", "", "@", "nl2br"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace deobfuscator::helpers;
  if (size == 0) return 0;
  const std::size_t n_safe = safe_exec::SAFE_FUNCS.size();
  const std::size_t pick = data[0] % (n_safe + std::size(kOtherNames));
  std::string name(pick < n_safe ? safe_exec::SAFE_FUNCS[pick] : kOtherNames[pick - n_safe]);
  if (size > 1 && (data[1] & 1)) name = " @@" + name;
  if (size > 1 && (data[1] & 2)) {
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  const std::string_view rest(reinterpret_cast<const char*>(data) + (size > 1 ? 2 : 1),
                              size > 1 ? size - 2 : 0);
  const bool as_text = size > 1 && (data[1] & 4);
  std::vector<std::string> args;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = rest.find('\x01', start);
    const std::string_view piece =
        rest.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start);
    // Either the texts a caller builds from PHP bytes, or raw (possibly invalid) bytes.
    args.push_back(as_text ? decode_ops::bytes_to_latin1(piece) : std::string(piece));
    if (p == std::string_view::npos || args.size() == 6) break;
    start = p + 1;
  }
  (void)safe_exec::execute_wrapper(name, args);
  (void)safe_exec::convert_to_safe_func(args[0]);
  return 0;
}
