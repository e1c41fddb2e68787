// Runs evaluator steps on a stack with room for them.
#pragma once

#include <optional>
#include <utility>

#include "php_vm/evaluator/limits.hpp"
#include "php_vm/stack.hpp"

namespace php_vm::evaluator {

// Runs f() on the current stack when at least limits::kStackRedZone bytes of it remain (and
// the amount is known), otherwise on a freshly allocated segment of limits::kStackSegment.
template <typename R, typename F>
R on_enough_stack(F&& f) {
  if (stack::remaining() >= limits::kStackRedZone) return f();
  std::optional<R> out;
  auto run = [&] { out.emplace(f()); };
  stack::run_on_segment([](void* p) { (*static_cast<decltype(run)*>(p))(); }, &run,
                        limits::kStackSegment);
  return std::move(*out);
}

}  // namespace php_vm::evaluator
