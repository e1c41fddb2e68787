// Bounds of the content pipeline and its helpers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scanner::content_limits {

// --- obfuscation heuristics (bytes, counts) -------------------------------------------------
// Texts this long or longer are not judged by their chr()/\x counts alone.
inline constexpr size_t kHeuristicSmallText = 102'400;
// More than this many chr( or \x occurrences mark a small text as obfuscated.
inline constexpr size_t kHeuristicEscapeCount = 49;
// At most this many "function " keep a marked text obfuscated without further tests.
inline constexpr size_t kHeuristicFewFunctions = 30;
// Above this many "function " the decoder-word count is not consulted.
inline constexpr size_t kHeuristicManyFunctions = 100;
// Distinct decoder words that make a marked text obfuscated.
inline constexpr size_t kHeuristicDecoderWords = 5;
// More line feeds than this make a marked text look like ordinary code.
inline constexpr size_t kHeuristicMaxLineFeeds = 5'000;
// Smallest tail (bytes) examined by the tail test; otherwise a quarter of the text.
inline constexpr size_t kHeuristicMinTail = 32'768;
// Window (bytes) after each preg_replace searched for an e modifier.
inline constexpr size_t kPregReplaceWindow = 200;
// Bytes sampled for control characters by the binary test.
inline constexpr size_t kBinarySample = 2'048;

// --- inline base64 expansion ----------------------------------------------------------------
inline constexpr int kBase64MaxPasses = 20;
// Shortest base64 literal (characters) that is expanded.
inline constexpr size_t kBase64MinLiteral = 11;
// Largest decompressed payload (bytes) accepted for one call.
inline constexpr size_t kBase64MaxInflated = 999'999;
// Largest text (bytes) one expansion pass may build; many small calls that each inflate to
// the per-call bound would otherwise multiply the text without limit. A pass that would go
// past it is abandoned and the text stays as it was before that pass.
inline constexpr size_t kBase64MaxOutput = 16u << 20;

// --- exception window (bytes) ---------------------------------------------------------------
inline constexpr size_t kExceptionWindowBefore = 10;
inline constexpr size_t kExceptionWindowLength = 70;
// Bytes of an expression text shown in the match trace line.
inline constexpr size_t kTracePatternBytes = 100;

// --- content pipeline (bytes, counts) -------------------------------------------------------
// Classification looks for a PHP tag past this offset when the first bytes gave no hint.
inline constexpr size_t kPhpHintHead = 1'024;
// Shortest content given the PHP-like window test, and that window's length.
inline constexpr size_t kPhpWindowMinContent = 21;
inline constexpr size_t kPhpWindowLength = 200;
// Largest raw content handed to the interpreter.
inline constexpr size_t kInterpreterMaxContent = 1'048'576;
// Largest raw content unwrapped into the goto text next to an interpreter result.
inline constexpr size_t kGotoTextMaxContent = 102'400;
// Largest raw content given the goto fallback.
inline constexpr size_t kGotoFallbackMaxContent = 2'097'152;
// "goto " occurrences that make content goto-obfuscated.
inline constexpr size_t kGotoMinCount = 3;
// Interpreter sources shorter than this are dropped for the goto fallback.
inline constexpr size_t kTinyInterpreterOutput = 100;
// Unwrapped texts shorter than this are no result.
inline constexpr size_t kMinUnwrappedText = 21;

}  // namespace scanner::content_limits
