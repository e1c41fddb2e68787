// Tokenizer and parser over arbitrary bytes: a statement list or a time-out, never a crash;
// the tree is rendered, copied and released to exercise the deep-tree paths.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  auto deadline = php_vm::tokenizer::Clock::now() + std::chrono::seconds(5);
  php_vm::tokenizer::Tokenizer t(src);
  auto toks = t.tokenize_with_deadline(deadline);
  if (!toks) return 0;
  php_vm::parser::Parser p(deadline, *toks);
  auto stmts = p.parse();
  if (!stmts) return 0;
  php_vm::ast::StmtList copy = *stmts;
  (void)php_vm::ast::debug(copy);
  return 0;
}
