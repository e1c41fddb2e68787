// Fuzzes the goto untangler on arbitrary text, whole and function by function.
#include <cstddef>
#include <cstdint>
#include <string>

#include "deobfuscator/goto.hpp"
#include "utils/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The content pipeline hands over text with invalid UTF-8 repaired.
  const std::string text = utils::utf8_lossy(bytes);
  (void)deobfuscator::goto_::unwrap_goto(text);
  (void)deobfuscator::goto_::unwrap_goto_in_functions(text);
  (void)deobfuscator::goto_::count_gotos(bytes);
  return 0;
}
