// What the process does around its one run: the set-up before the command line is read, a
// guard that turns an exception escaping the run into the failure status, and the exit path.
// Called from main, on the main thread.
#pragma once

#include <functional>

namespace program {

// Heap growth, the memory budget as the allocator of every library, SIGPIPE ignored, then
// logging on standard error. Requires: called first, once.
void start_process();

// The status of `run`, or 3 after an exception it let escape (logged as an internal error).
int guarded(const std::function<int()>& run);

// Ends the interpreter runs that may still be going before the statics they use are
// destroyed; with `status` at once when one does not end in time. Requires: called last,
// right before main returns `status`.
void end_process(int status);

}  // namespace program
