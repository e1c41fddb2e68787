// Look-alike characters (Cyrillic, Greek, fullwidth, mathematical letters...) and the plain
// character each one stands for, so that page titles spelled with them read as plain text.
// Compiled-in, immutable; lookups are pure and thread-safe.
#pragma once

#include <cstddef>
#include <optional>

namespace scanner::normalize::confusables {

// The target (ASCII or Latin-1) that `c` is confusable with, or nothing. ASCII letters give
// nothing; "0" gives "O", "1" gives "l" and "`" gives "'".
std::optional<char32_t> confusable_to_ascii(char32_t c) noexcept;

// Number of entries in the table (tests).
std::size_t table_size() noexcept;

}  // namespace scanner::normalize::confusables
