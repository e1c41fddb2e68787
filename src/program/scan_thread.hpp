// The scan runs on a thread of its own so that it gets a stack large enough for the deepest
// deobfuscation and parsing (the main thread's is the system default). Called from the main
// thread; the body may do anything a scan does.
#pragma once

#include <cstddef>
#include <functional>

#include "utils/error.hpp"

namespace program {

inline constexpr std::size_t kScannerStackBytes = 256ull * 1024 * 1024;
// Shown for an exception that carries no text (one not derived from std::exception).
inline constexpr const char* kPanicPlaceholder = "<panic payload>";

// Runs `body` on a thread named "scanner" with a kScannerStackBytes stack and waits for it.
// Errors: "Failed to spawn scanner thread" (kind ThreadSpawn, cause: the system error) and
// "Scanner thread panicked" (kind ThreadPanic, cause: the text of the exception that left the
// body, or kPanicPlaceholder).
[[nodiscard]] utils::Result<void> run_on_scanner_thread(
    const std::function<void()>& body, std::size_t stack_bytes = kScannerStackBytes);

// The same on a thread named `name`. Errors: "Failed to spawn thread" (kind ThreadSpawn, cause:
// the system error) and "Thread panicked" (kind ThreadPanic, cause: the exception's text or
// kPanicPlaceholder).
[[nodiscard]] utils::Result<void> run_on_named_thread(const char* name,
                                                      const std::function<void()>& body,
                                                      std::size_t stack_bytes = kScannerStackBytes);

}  // namespace program
