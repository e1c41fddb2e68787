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
// Versions of a file's text a scan holds at once beside the raw bytes at its worst step, in
// quarters of the text's length: the current text and the next one a pass builds from it, and
// three quarters for passes that lengthen the text (each "<?php" gains a space, twice over in
// the PHP sequence).
inline constexpr uint64_t kTextQuartersHeld = 11;
// Heap (bytes) the texts of content whose text is `text_length` bytes long may need.
constexpr uint64_t text_budget(uint64_t text_length) noexcept {
  return text_length / 4 * kTextQuartersHeld + text_length % 4 * kTextQuartersHeld / 4 + 1;
}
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

// --- interpreter dispatch -------------------------------------------------------------------
// Pool workers, each with its own interpreter, and their stack (bytes).
inline constexpr unsigned kVmWorkers = 4;
inline constexpr size_t kVmWorkerStack = 16u << 20;
// Time (ms) and steps of one run: encoder-marked files, files up to kVmSmallContent bytes, others.
inline constexpr uint64_t kVmEncodedMs = 5'000;
inline constexpr uint64_t kVmEncodedSteps = 5'000'000;
inline constexpr size_t kVmSmallContent = 51'200;
inline constexpr uint64_t kVmSmallMs = 2'000;
inline constexpr uint64_t kVmSmallSteps = 2'000'000;
inline constexpr uint64_t kVmLargeMs = 3'000;
inline constexpr uint64_t kVmLargeSteps = 3'000'000;
// A file waits at most this long (ms) for a run slot while the process holds the most runs;
// runs end by their own deadlines, so only runs that cannot stop make a file wait this long.
inline constexpr uint64_t kVmSlotWaitMs = 60'000;
// The waiter gives a job this much (ms) beyond its own budget before abandoning it.
inline constexpr uint64_t kVmWaitGraceMs = 500;
// At process exit, runs told to stop are waited for at most this long (ms). A run ends at its
// next clock check, within milliseconds; one still going after this cannot stop.
inline constexpr uint64_t kVmExitWaitMs = 2'000;
// Limits written into the interpreter for every run (bytes, entries, nesting).
inline constexpr size_t kVmMaxStringSize = 2u << 20;
inline constexpr size_t kVmMaxArraySize = 10'000;
inline constexpr size_t kVmMemoryLimit = 10u << 20;
inline constexpr uint32_t kVmMaxEvalDepth = 20;
// Process budget (bytes) reserved for one interpreter run while it runs: the real heap growth
// its memory limit allows (php_vm::value::limits::run_heap_limit), what one step may allocate
// past the last check of that bound (a few strings of kVmMaxStringSize), and the answer built
// from the run (the spliced source and the payload text, each at most the content plus the
// captures it is built from, and the chosen capture once more as a program of its own).
inline constexpr uint64_t kVmRunStepSlack = 4 * kVmMaxStringSize;
inline constexpr uint64_t kVmRunAnswerBytes = 8u << 20;
// Captures up to this long are no payload text.
inline constexpr size_t kVmPayloadMinExclusive = 100;
// A capture at least this long, over kVmCompletionFactor times the best result and absent from
// the source (by its first kVmCompletionProbe bytes), is appended to the source.
inline constexpr size_t kVmCompletionMinCapture = 1'001;
inline constexpr size_t kVmCompletionFactor = 4;
inline constexpr size_t kVmCompletionProbe = 64;
// First answers this long or longer get no second pass.
inline constexpr size_t kVmSecondPassMaxSource = 102'400;

}  // namespace scanner::content_limits
