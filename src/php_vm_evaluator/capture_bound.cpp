#include "php_vm_evaluator/capture_bound.hpp"

#include <unordered_map>

#include "php_vm/result_choice.hpp"

namespace php_vm::evaluator {
namespace {

// The repeat count above which the result choice passes a capture over.
constexpr size_t kChoiceRepeats = 3;

bool same_as_last_kept(const std::vector<std::string>& list, std::string_view code) {
  if (list.size() < limits::kKeptIdenticalCaptures) return false;
  for (size_t i = list.size() - limits::kKeptIdenticalCaptures; i < list.size(); ++i) {
    if (list[i] != code) return false;
  }
  return true;
}

}  // namespace

bool CaptureBound::ListBound::append(std::vector<std::string>& list, std::string_view code) {
  if (same_as_last_kept(list, code)) return false;
  list.emplace_back(code);
  bytes += cost(code);
  return bytes > trigger;
}

// The drop pass stops with a quarter of the bound free, so that it, which reads every capture,
// runs once per many captures. What cannot be let go (the few winners) may alone stay above
// the bound; the next pass then waits until another quarter of the bound has been added.
void CaptureBound::ListBound::after_drop() noexcept {
  trigger = bytes > target() ? bytes + max / 4 : max;
}

void CaptureBound::add_eval(std::vector<std::string>& list, std::string_view code) {
  if (evals_.append(list, code)) drop_eval_captures(list);
}

void CaptureBound::add_body(std::vector<std::string>& list, std::string_view code) {
  if (bodies_.append(list, code)) drop_bodies(list);
}

void CaptureBound::drop_eval_captures(std::vector<std::string>& list) {
  const std::vector<size_t> winners = captures_that_can_win(list);
  // Dropping one copy of a text seen more than three times must leave it seen more than
  // three times, or the result choice would start to weigh the remaining copies.
  std::unordered_map<std::string_view, size_t> copies;
  copies.reserve(list.size());
  for (const std::string& c : list) ++copies[c];

  std::vector<bool> drop(list.size(), false);
  const size_t target = evals_.target();
  size_t w = 0;
  for (size_t i = 0; i < list.size() && evals_.bytes > target; ++i) {
    while (w < winners.size() && winners[w] < i) ++w;
    if (w < winners.size() && winners[w] == i) continue;
    size_t& n = copies[list[i]];
    if (n == kChoiceRepeats + 1) continue;
    --n;
    drop[i] = true;
    evals_.bytes -= cost(list[i]);
  }
  copies.clear();
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (drop[i]) continue;
    if (out != i) list[out] = std::move(list[i]);
    ++out;
  }
  list.resize(out);
  evals_.after_drop();
}

void CaptureBound::drop_bodies(std::vector<std::string>& list) {
  // The result choice reads only the longest body (the last of equal length).
  size_t longest = 0;
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i].size() >= list[longest].size()) longest = i;
  }
  const size_t target = bodies_.target();
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const bool keep = i == longest || i + 1 == list.size() || bodies_.bytes <= target;
    if (!keep) {
      bodies_.bytes -= cost(list[i]);
      continue;
    }
    if (out != i) list[out] = std::move(list[i]);
    ++out;
  }
  list.resize(out);
  bodies_.after_drop();
}

}  // namespace php_vm::evaluator
