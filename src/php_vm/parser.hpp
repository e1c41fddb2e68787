// Error-tolerant recursive-descent parser over the tokens of one PHP text.
//
// A statement that fails to parse is dropped, the parser resynchronises on a statement
// boundary and goes on; only a passed deadline (VmError Timeout) ends the parse. Expression
// nesting is bounded by limits::kMaxParseDepth; deep statement nesting and long operator
// chains run on stack segments grown on demand, so no input exhausts the thread's stack.
//
// Thread-safety: a Parser belongs to one thread and parses one token list once.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "php_vm/ast.hpp"
#include "php_vm/tokenizer.hpp"
#include "php_vm_value/vm_error.hpp"

namespace php_vm::parser {

template <typename T>
using Result = std::expected<T, value::VmError>;

class Parser {
 public:
  // Borrows `tokens` for the parser's lifetime. `debug_lines`: statements dropped by error
  // recovery are reported on the debug output (DebugSettings::vm_debug).
  Parser(tokenizer::Deadline deadline, const std::vector<tokenizer::Token>& tokens,
         bool debug_lines = false)
      : deadline_(deadline), tokens_(&tokens), debug_lines_(debug_lines) {}

  // The statements of the whole text; Timeout, or MemoryLimit when the tree outgrew the heap
  // bound of the run (value::heap_exceeded).
  [[nodiscard]] Result<ast::StmtList> parse();

  // Statements dropped by error recovery so far, and the messages of the first few
  // (diagnostics only; the tree never depends on them).
  size_t dropped_statements() const { return dropped_; }
  const std::vector<std::string>& dropped_messages() const { return dropped_messages_; }

 private:
  tokenizer::Deadline deadline_;
  const std::vector<tokenizer::Token>* tokens_;
  bool debug_lines_;
  size_t dropped_ = 0;
  std::vector<std::string> dropped_messages_;
};

}  // namespace php_vm::parser
