// On-demand stack growth for the recursive parts of the PHP front end (and later the
// evaluator): a step that finds less than limits::kStackRedZone bytes left on the current
// stack runs on a freshly allocated segment of limits::kStackSegment bytes, on the same
// thread, so thread-local state stays visible.
//
// Thread-safety: all state is per thread.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>

#include "php_vm/limits.hpp"

namespace php_vm::stack {

// Bytes left below the caller's frame on the current stack (or segment); 0 when unknown.
size_t remaining() noexcept;

// Runs fn(arg) on a new segment of `bytes` bytes and returns when it is done. An exception
// thrown by fn is rethrown here, on the original stack.
void run_on_segment(void (*fn)(void*), void* arg, size_t bytes);

// Runs f() directly when enough stack remains, otherwise on a new segment.
template <typename F>
void grow_if_needed(F&& f) {
  if (remaining() >= limits::kStackRedZone) {
    f();
    return;
  }
  using Fn = std::remove_reference_t<F>;
  run_on_segment([](void* p) { (*static_cast<Fn*>(p))(); }, static_cast<void*>(&f),
                 limits::kStackSegment);
}

// The same for a step with a result.
template <typename R, typename F>
R grow_if_needed_for(F&& f) {
  if (remaining() >= limits::kStackRedZone) return f();
  std::optional<R> out;
  auto run = [&] { out.emplace(f()); };
  run_on_segment([](void* p) { (*static_cast<decltype(run)*>(p))(); }, &run, limits::kStackSegment);
  return std::move(*out);
}

}  // namespace php_vm::stack
