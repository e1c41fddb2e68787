// Runs evaluator steps on a stack with room for them.
#pragma once

#include <utility>

#include "php_vm/stack.hpp"

namespace php_vm::evaluator {

// Runs f() on the current stack when enough of it remains (and the amount is known),
// otherwise on a freshly allocated segment; the front end and the evaluator share one margin
// and one segment size, so a deep program nests the same in both.
template <typename R, typename F>
R on_enough_stack(F&& f) {
  return stack::grow_if_needed_for<R>(std::forward<F>(f));
}

}  // namespace php_vm::evaluator
