// Bounds of the interpreter stage: its pool, the budgets and limits of one run, the waits.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scanner::vm_dispatch::limits {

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
// captures it is built from, the chosen capture once more as a program of its own, and the
// other captures as programs in what is left of it).
inline constexpr uint64_t kVmRunStepSlack = 4 * kVmMaxStringSize;
inline constexpr uint64_t kVmRunAnswerBytes = 8u << 20;
// The other captures of a run (eval, assert and create_function code) matched as programs of
// their own when nothing else of the file gave a finding: at most this many, largest first,
// together at most this many bytes and never more than the answer's share leaves beside the
// source, the payload text and the chosen capture.
inline constexpr size_t kVmCapturedPrograms = 32;
inline constexpr uint64_t kVmCapturedProgramBytes = 4u << 20;
// Captures up to this long are no payload text.
inline constexpr size_t kVmPayloadMinExclusive = 100;
// A capture at least this long, over kVmCompletionFactor times the best result and absent from
// the source (by its first kVmCompletionProbe bytes), is appended to the source.
inline constexpr size_t kVmCompletionMinCapture = 1'001;
inline constexpr size_t kVmCompletionFactor = 4;
inline constexpr size_t kVmCompletionProbe = 64;
// First answers this long or longer get no second pass.
inline constexpr size_t kVmSecondPassMaxSource = 102'400;

}  // namespace scanner::vm_dispatch::limits
