// The goto untangler: undoes at text level the obfuscation that cuts a PHP script into
// shuffled labelled blocks chained by `goto`. It rewrites a few conditional shapes into
// if/while/do-while text, walks the goto chain from the top and emits the blocks in
// execution order, without labels and gotos. The result is only matched against
// signatures, never executed.
//
// The namespace is `goto_` because `goto` is a C++ keyword.
//
// All functions are pure, never fail and may run on any thread: every obstacle either ends
// a stage early or gives the input back unchanged. Work is bounded by the caps in
// deobfuscator/limits.hpp (input length, goto count, rewrites, walk steps).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace deobfuscator::goto_ {

// Positions where the ASCII-lower-cased text reads "goto" followed by TAB, LF, FF, CR or a
// blank.
std::size_t count_gotos(std::string_view text) noexcept;

// Where the text's first "goto LABEL;" (any case, white space between) or "LABEL:" starts,
// in one pass: the end of the lazy prefix `(?msi)(.*?)(?:goto\s+\w+;|\w+:)` without its
// backtracking, which is quadratic on a long run of word characters. Nothing when neither
// occurs.
std::optional<std::size_t> first_goto_or_label(std::string_view text) noexcept;

// Where "<?php" (any case) starts in the first `(?msi)\w{1,99}:\s*(<\?php)` of the text, in
// one pass instead of up to 99 steps from every byte.
std::optional<std::size_t> php_open_after_label(std::string_view text) noexcept;

// The span of the first bare conditional goto
// `(?msi)\b(if\s*(\([^)(]*+(?:(?2)[^)(]*)*+\))\s*)(goto\s*\w+;)` or, with `labelled`, of the first
// labelled conditional whose braces end at an invented label, searched only where such a match can
// begin. Nothing on no match or a match error.
std::optional<std::pair<std::size_t, std::size_t>> first_conditional_goto(std::string_view text,
                                                                          bool labelled);

// Stage A's renaming of labels made of non-word bytes: rename by rename, every "goto OLD;"
// becomes "goto NEW; " and then every "OLD:" becomes "NEW:". One pass over the text when the
// labels make the order irrelevant (most do); rename by rename otherwise.
std::string rename_strange_labels(std::string_view text,
                                  const std::vector<std::pair<std::string, std::string>>& renames);

// The text without its short labels: every match of `(?msi)\w{1,20}:(?!//)` removed, as
// replacing them would, in one pass instead of up to 20 steps from every word byte.
std::string strip_short_labels(std::string_view text);

// Untangles the whole text; gives it back unchanged when it does not look goto-obfuscated or
// when a goto leads to a label that is defined nowhere.
std::string unwrap_goto(std::string_view text);

// Untangles function bodies with more than two gotos one by one, then the whole text.
std::string unwrap_goto_in_functions(std::string_view text);

}  // namespace deobfuscator::goto_
