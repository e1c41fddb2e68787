// Choosing the one text that best stands for a run's unwrapped payload: the innermost real
// code among the eval captures, unless a much longer capture, a create_function body or the
// program's printed output is the better answer.
//
// The functions only read; results borrow the buffers they were given. Thread-safe.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace php_vm {

// What one run left behind, as the result choice and the splice read it.
struct RunCaptures {
  std::span<const std::string> eval_captures;           // in capture order
  std::span<const std::string> create_function_bodies;  // in capture order
  std::string_view output;                              // printed with no buffer open
};

// The leaf: the last capture that is real code (not a wrapper, not a marker block, not
// repeated), possibly replaced by a much longer capture or by the eval wrapper just before it.
std::optional<std::string_view> find_leaf_eval_result(std::span<const std::string> eval_captures);

// Indices, ascending and distinct, of the captures the choice picks or weighs now and would
// most likely still weigh once more captures follow: the newest, the leaf and the capture just
// before it, the longest candidate that could override the leaf, the chosen one, and the
// longest of all (the payload text). The others are older, shorter captures that a bound on
// capture memory may let go first.
std::vector<size_t> captures_that_can_win(std::span<const std::string> eval_captures);

// The leaf, or a much longer create_function body, or the printed output (an output of the
// form "{${eval(...)}}" reduced to its inner code).
std::optional<std::string_view> best_deobfuscation_result(const RunCaptures& run);

// The inner code of an output "{${eval(" ... ")}}" (blanks allowed between the pieces), else
// the whole input.
std::string_view strip_output_eval_wrapper(std::string_view output) noexcept;

}  // namespace php_vm
