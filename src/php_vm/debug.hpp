// The interpreter's developer debug lines: which are on, and where they go. Read from the
// environment once, when an interpreter is built, so that no hot path asks the environment.
//
// VM_DEBUG turns on the parser's error-recovery lines and the evaluator's unresolved-call and
// eval-capture lines; VM_TRACE_GLOBALS one line per element read through $GLOBALS. Each
// counts as set when present with any valid UTF-8 value, the empty value included. The lines
// keep their own fixed form: they are written whole, as they stand, through the log module's
// output, never interleaved with a log line.
#pragma once

#include <string_view>

namespace php_vm {

struct DebugSettings {
  bool vm_debug = false;       // VM_DEBUG
  bool trace_globals = false;  // VM_TRACE_GLOBALS

  static DebugSettings from_environment();
};

// Writes one finished debug line (with its line feed).
void write_debug_line(std::string_view line) noexcept;

}  // namespace php_vm
