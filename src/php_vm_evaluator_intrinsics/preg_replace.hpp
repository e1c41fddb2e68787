// Byte-level machinery of preg_replace and preg_replace_callback: splitting a PHP pattern
// into body and modifiers, filling replacement templates, and the replacement loop over
// successive matches. Subjects, patterns and group texts are bytes throughout: compressed and
// binary payloads pass through these calls, so nothing is re-encoded.
//
// Thread-safety: pure functions; a match context belongs to its caller's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"

namespace php_vm::evaluator::intrinsics {

struct PhpRegex {
  std::string_view body;
  std::string_view modifiers;
};

// Opener, body, closer, modifiers. The opener is one of ! # % / _ ~ @ (closed by itself) or
// ( [ { (closed by ) ] }); the closer is the LAST occurrence of the closing character after
// the opener, without escape or nesting analysis. Absent for an empty pattern, any other
// opener, or a missing closer. The views point into `pattern`.
std::optional<PhpRegex> strip_php_regex(std::string_view pattern) noexcept;

// The modifier letters the replacement reads; every other letter is ignored.
struct RegexModifiers {
  bool caseless = false;   // i
  bool multiline = false;  // m
  bool dotall = false;     // s
  bool eval = false;       // e
};
RegexModifiers read_modifiers(std::string_view modifiers) noexcept;

// One entry per group from 0 up to the highest group that took part; absent when the group
// did not take part. Views into the subject.
using GroupBytes = std::vector<std::optional<std::string_view>>;

// Fills a replacement template: for n = 9 down to 0, every "$n" and then every "\n" (one
// backslash and the digit) is replaced by group n's bytes (empty when absent), each pass over
// the whole current text. Null when the text would grow beyond `max_size` bytes.
std::optional<std::string> expand_backreferences(std::string_view replacement,
                                                 const GroupBytes& groups, size_t max_size);

struct PregLoopConfig {
  size_t max_replacements = 0;
  bool tick_twice = true;  // a second tick after each replaced match (plain preg_replace)
  size_t max_size = 0;     // bytes the result may reach
  // The run's deadline: a search still going then ends, and the loop with it (the tick says
  // why). One search tries every start position, each up to the match limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct PregStop {
  enum class Kind { kHook, kTooLarge } kind;
  size_t size = 0;  // kTooLarge: the size the result would have reached
};

// Counts one unit of work; false stops the loop (the caller remembers why).
using PregTickFn = std::function<bool()>;
// Appends the replacement of one match to `out`; false stops the loop.
using PregReplaceFn = std::function<bool(const GroupBytes&, std::string& out)>;

// Replaces successive matches of `code` in `subject`. Per match: search from the current
// position (no match or a matching error ends the loop quietly, unless the tick then stops
// it, as once the deadline has passed), stop at the replacement cap,
// tick, append the bytes before the match and its replacement; after an empty match the next
// subject byte is copied and the search moves past it; a match reaching the end of the
// subject ends the loop. The rest of the subject follows the last replacement.
[[nodiscard]] std::expected<std::string, PregStop> preg_replace_loop(
    const pcre2_utils::Pcre2Code& code, pcre2_utils::Pcre2MatchContext& ctx,
    std::string_view subject, const PregLoopConfig& config, const PregTickFn& tick,
    const PregReplaceFn& replace);

// A match context for one replacement call, or null when it cannot be allocated (the call
// then leaves its subject unchanged).
std::optional<pcre2_utils::Pcre2MatchContext> make_preg_context();

}  // namespace php_vm::evaluator::intrinsics
