// A compiled byte-string expression for the filters (no UTF mode, UTF check off), matched
// with the calling thread's filter match context (match limit 1,000,000, depth 200,000).
// Immutable after compilation; `search` is safe from many threads at once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace filters {

struct RegexOptions {
  bool caseless = true;
  bool multiline = false;
  bool dotall = false;
};

class Regex {
 public:
  // Error text "PCRE2 compile error at offset {}: {}".
  [[nodiscard]] static utils::Result<Regex> compile(std::string_view pattern, RegexOptions opts);

  // True when the expression matches anywhere in `subject`; a match error (a limit
  // exceeded) counts as no match.
  bool search(std::string_view subject) const;

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace filters
