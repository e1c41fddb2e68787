// Fixed expressions given as text, compiled once per thread (caseless, multi-line, dot-all,
// JIT) and matched with a context from a small per-thread pool. Nothing here reports an
// error: an expression that does not compile, and a match that fails, behave like no match.
// Thread safety: all state is per thread; helpers may nest (a callback may call them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcre2_utils/pcre2_utils.hpp"

namespace pcre2_utils::quick {

// The thread's compiled form of `expression` (absent when it does not compile).
std::optional<SharedCode> get_cached_regex(std::string_view expression);
// Takes a context from the thread's pool (or builds one: 4,000,000 / 40,000).
Pcre2MatchContext get_ctx();
// Gives a context back; at most 4 stay pooled.
void return_ctx(Pcre2MatchContext ctx);
// Number of idle contexts in this thread's pool (tests).
size_t pooled_ctx_count();
// Number of expression texts in this thread's cache (tests).
size_t cached_regex_count();

bool is_match(std::string_view expression, std::string_view subject);
std::optional<CaptureList> captures(std::string_view expression, std::string_view subject);
std::vector<CaptureList> captures_iter(std::string_view expression, std::string_view subject);
std::optional<CapturesWithOffsets> captures_with_offsets(std::string_view expression,
                                                         std::string_view subject);
std::string replace_all(std::string_view expression, std::string_view subject,
                        const ReplaceCallback& replacement);
// The replacement is inserted literally.
std::string replace_all_str(std::string_view expression, std::string_view subject,
                            std::string_view replacement);
// replace_all and replace_all_str taking the subject over: a subject nothing matched in comes
// back as it is instead of as a copy.
std::string replace_all_owned(std::string_view expression, std::string subject,
                              const ReplaceCallback& replacement);
std::string replace_all_str_owned(std::string_view expression, std::string subject,
                                  std::string_view replacement);
// An expression matching `text` literally (14 metacharacters escaped with a backslash).
std::string escape(std::string_view text);

}  // namespace pcre2_utils::quick
