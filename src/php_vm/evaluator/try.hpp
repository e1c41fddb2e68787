// Early return on errors for code that returns VmResult (std::expected<T, VmError>).
#pragma once

#include <expected>
#include <utility>

// lhs = value of expr, or return its error from the enclosing function.
#define QV_EVAL_TRY(lhs, expr)                               \
  do {                                                       \
    auto qv_eval_r_ = (expr);                                \
    if (!qv_eval_r_) {                                       \
      return std::unexpected(std::move(qv_eval_r_.error())); \
    }                                                        \
    lhs = std::move(*qv_eval_r_);                            \
  } while (0)

// Returns the error of expr (a result of any type) from the enclosing function.
#define QV_EVAL_TRY_VOID(expr)                               \
  do {                                                       \
    auto qv_eval_r_ = (expr);                                \
    if (!qv_eval_r_) {                                       \
      return std::unexpected(std::move(qv_eval_r_.error())); \
    }                                                        \
  } while (0)
