// The obfuscation gate written as the plain sequence of substring searches it is defined
// by: one search per word, each over the whole text. The scan uses the one-pass form in
// heuristics.hpp; this form is kept as the reference that the one-pass form is compared
// against (tests, benchmarks) and must agree with on every input.
#pragma once

#include <string_view>

namespace scanner::heuristics::reference {

bool looks_like_obfuscated_php(std::string_view text) noexcept;

}  // namespace scanner::heuristics::reference
