// Putting a run's unwrapped payload back into the file's text: the file's clean code before
// and after the obfuscated construct stays, the construct is replaced by the payload, and a
// payload with no construct to replace becomes a standalone PHP text. The result is what the
// signatures are matched against, so it should read like the file without its obfuscation.
//
// Pure functions over bytes; none fails. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "php_vm/result_choice.hpp"

namespace php_vm {

// (start, end) of the first eval construct outside strings and comments, its argument list
// and one directly following ";" included. Also matches "$eval(" and "->eval(".
std::optional<std::pair<size_t, size_t>> find_eval_span(std::string_view text) noexcept;

// The text through its first open tag ("<?php" in any case plus the spaces after it, or
// "<?"); empty without one.
std::string_view extract_php_open_tag(std::string_view text) noexcept;

// The payload as a standalone PHP text, opened like the content and closed when it is.
std::string wrap_payload(std::string_view payload, std::string_view content);

// `wrapped` behind the content's open-tag prefix when the payload opens its own tag.
std::string maybe_prepend_php_tag(std::string wrapped, std::string_view payload,
                                  std::string_view content);

// The content with its first eval construct (or its obfuscated body) replaced by `payload`.
std::string replace_eval_in(std::string_view content, std::string_view payload);

// The content with the run's chosen payload spliced in; nothing when no payload was chosen.
std::optional<std::string> reconstruct_source(const RunCaptures& run, std::string_view content);

}  // namespace php_vm
