// The combined literal prefilter: one caseless multi-literal automaton over the required
// literals of the PHP, JS, suspicious and cron sections, answering per text which signatures
// of each section can match at all. A signature without a provable literal is always a
// candidate.
//
// Thread safety: built once, then shared read-only (std::shared_ptr<const ...>);
// find_candidates may run on any number of threads at once (each search takes its own
// scratch space from a mutex-guarded pool).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "signatures/compiler.hpp"
#include "utils/error.hpp"

namespace prefilter {

using BitSet = std::vector<bool>;
using Section = std::vector<signatures::compiler::CompiledSignature>;

// Caseless (ASCII) multi-literal search reporting each literal found at least once;
// overlapping occurrences all count. Built once, then read-only.
class LiteralAutomaton {
 public:
  // Requires: no literal is empty. An empty list gives an automaton that finds nothing.
  [[nodiscard]] static utils::Result<std::unique_ptr<LiteralAutomaton>> build(
      const std::vector<std::string>& literals);
  ~LiteralAutomaton();
  LiteralAutomaton(const LiteralAutomaton&) = delete;
  LiteralAutomaton& operator=(const LiteralAutomaton&) = delete;

  // Calls `on_literal(id)` once for every literal that occurs in `text`. Texts longer than
  // the underlying scan takes report every literal, so no candidate is ever lost.
  template <typename F>
  void for_each_found(std::string_view text, F&& on_literal) const {
    search(text, &trampoline<F>, &on_literal);
  }
  size_t size() const noexcept { return count_; }

 private:
  struct Impl;
  LiteralAutomaton() = default;
  using Hook = void (*)(void* fn, uint32_t id);
  template <typename F>
  static void trampoline(void* fn, uint32_t id) {
    (*static_cast<std::remove_reference_t<F>*>(fn))(id);
  }
  void search(std::string_view text, Hook hook, void* fn) const;

  std::unique_ptr<Impl> impl_;
  size_t count_ = 0;
};

namespace super_prefilter {

// Candidates for one text; bit i set means signature i of that section must be tried.
struct SuperPrefilterResult {
  BitSet php;
  BitSet js;
  BitSet sus;
  BitSet cron;
};

class SuperPrefilterEngine {
 public:
  // Sections as merged for the scan mode, in the order PHP, JS, suspicious, cron.
  // Error: "Failed to build Super Aho-Corasick automaton".
  [[nodiscard]] static std::expected<std::shared_ptr<const SuperPrefilterEngine>, utils::Error>
  build(const Section& php, const Section& js, const Section& sus, const Section& cron);

  SuperPrefilterResult find_candidates(std::string_view text) const;

  size_t unique_literals() const noexcept { return automaton_ ? automaton_->size() : 0; }

  // Literal id -> signature indexes, one list per category; all as long as the literal list.
  std::vector<std::vector<uint32_t>> php_literal_sigs, js_literal_sigs, sus_literal_sigs,
      cron_literal_sigs;
  BitSet php_always, js_always, sus_always, cron_always;
  size_t php_total = 0, js_total = 0, sus_total = 0, cron_total = 0;

 private:
  std::unique_ptr<LiteralAutomaton> automaton_;
};

}  // namespace super_prefilter

namespace fast_pattern {
// Placeholder per signature of a single-section prefilter; none is ever filled.
struct FastPattern {};
}  // namespace fast_pattern

// The single-section prefilter (built for the suspicious and cron sections and released).
class PrefilterEngine {
 public:
  struct Stats {
    size_t signatures = 0, with_literals = 0, without_literals = 0, unique_literals = 0;
  };
  // Error: "Failed to build Aho-Corasick automaton". Without `with_automaton` the literals
  // are gathered and logged but not compiled (automaton stays null): for a caller that only
  // wants the figures and has compiled a superset of these literals already.
  [[nodiscard]] static std::expected<PrefilterEngine, utils::Error> build(
      const Section& section, bool with_automaton = true);

  std::vector<std::vector<uint32_t>> literal_sigs;
  std::vector<std::optional<fast_pattern::FastPattern>> fast_patterns;
  std::shared_ptr<const LiteralAutomaton> automaton;
  BitSet always_check;
  size_t total = 0;
  Stats stats;
};

}  // namespace prefilter
