// The bound on what one run's eval and create_function captures may hold.
//
// A capture is never refused and never ends the run: a script that evals a large junk text
// many times before its payload must still leave the payload captured. Instead the lists are
// kept small: a capture identical to each of the last few kept ones is not stored again (the
// result choice sees no difference), and once the kept bytes pass the bound the older,
// shorter captures that cannot win the result choice are let go, oldest first, until a quarter
// of the bound is free again.
//
// Thread-safety: one run, one thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "php_vm_evaluator/limits.hpp"

namespace php_vm::evaluator {

class CaptureBound {
 public:
  // `max_bytes` bounds the eval captures and a quarter of it the create_function bodies.
  explicit CaptureBound(size_t max_bytes = limits::kMaxCaptureBytes) noexcept
      : evals_(max_bytes), bodies_(max_bytes / 4) {}

  // Appends `code` to the eval captures `list` (subject to the rules above).
  void add_eval(std::vector<std::string>& list, std::string_view code);
  // Appends `code` to the create_function bodies `list`.
  void add_body(std::vector<std::string>& list, std::string_view code);

  // Bytes the kept eval captures and the kept bodies count for.
  size_t eval_bytes() const noexcept { return evals_.bytes; }
  size_t body_bytes() const noexcept { return bodies_.bytes; }

 private:
  struct ListBound {
    explicit ListBound(size_t max) noexcept : max(max), trigger(max) {}
    size_t max;
    size_t trigger;  // the next drop pass runs once `bytes` is above it
    size_t bytes = 0;
    // Appends; true when a drop pass is due.
    bool append(std::vector<std::string>& list, std::string_view code);
    size_t target() const noexcept { return max - max / 4; }
    void after_drop() noexcept;
  };

  static size_t cost(std::string_view code) noexcept {
    return code.size() + limits::kCaptureEntryBytes;
  }
  void drop_eval_captures(std::vector<std::string>& list);
  void drop_bodies(std::vector<std::string>& list);

  ListBound evals_;
  ListBound bodies_;
};

}  // namespace php_vm::evaluator
