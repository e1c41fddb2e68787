// Linked into every executable of a clang ThreadSanitizer build.
//
// clang's runtime symbolises through a helper process that it starts on first use and reaches
// over pipes. The scan's streaming threads give themselves descriptor tables of their own: when
// the first report (or suppression, which matches symbol names) comes from one of them, the pipes
// exist in that thread's table only, and every other thread's reports go out unsymbolised and
// unsuppressed. Symbolising one address before main starts the helper while one table serves
// the whole process, so every later copy of the table holds the pipes.
#include <sanitizer/common_interface_defs.h>

namespace {

[[gnu::constructor]] void start_symbolizer() {
  char name[64];
  __sanitizer_symbolize_pc(reinterpret_cast<void*>(&start_symbolizer), "%f", name, sizeof name);
}

}  // namespace
