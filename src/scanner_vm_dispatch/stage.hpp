// The interpreter stage as the content pipeline holds it: one call per file that is due a
// run, on the scanning thread. The pipeline declares no interpreter of its own; the program
// installs this module's VmDispatch (vm_dispatch.hpp) behind its memory check (vm_run.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scanner::vm_dispatch {

// What the stage gives back: the unwrapped source (with the unwrapped payload spliced in),
// separately the longest captured eval payload, and the captured code, each as a program of its
// own: the splice can leave the code in a place (after "if (...)", "&&", "?") where it no longer
// reads as it would alone, and it puts in only the one capture the result choice picks.
struct InterpreterResult {
  std::optional<std::string> source;
  std::optional<std::string> payload;
  // Standalone PHP texts: the captures the splice used (the first pass's, then the second
  // pass's), then every other capture of both passes, largest first, within the bounds of
  // one answer (vm_run.hpp, largest_captures). Also there when the source is of no use.
  std::vector<std::string> programs{};
  // The file was due a run and went without it (no run slot, or no memory room, came in
  // time). The stage has warned about it; the caller counts it for the run's summary.
  bool skipped = false;
};

class InterpreterStage {
 public:
  virtual ~InterpreterStage() = default;
  // Nothing when the run was skipped or gave no useful result and captured no code.
  virtual InterpreterResult run(std::string_view raw, std::string_view path) const = 0;
};

// Installs the builtin library into the layers below the interpreter, which the pipeline's goto
// unwrapping reaches even when no run is made. Idempotent; any thread.
void install_builtin_library() noexcept;

}  // namespace scanner::vm_dispatch
