// Tokenizer over arbitrary bytes: must end with Eof or a time-out, never crash.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "php_vm/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  php_vm::tokenizer::Tokenizer t(src);
  auto deadline = php_vm::tokenizer::Clock::now() + std::chrono::seconds(5);
  auto toks = t.tokenize_with_deadline(deadline);
  if (toks && (toks->empty() || !toks->back().is(php_vm::tokenizer::TokenKind::Eof))) std::abort();
  return 0;
}
