/*
 * Turns two environment variables into the interpreter's debug switches and passes finished debug
 * lines to the log module.
 */
#include "php_vm/debug.hpp"

#include <cstdlib>

#include "utils/log.hpp"
#include "utils/text.hpp"

namespace php_vm {
namespace {

bool set_in_environment(const char* name) {
  const char* v = std::getenv(name);
  // The null test must come first, as the UTF-8 check needs a string to read.
  return v != nullptr && utils::utf8_valid(v);
}

}  // namespace

DebugSettings DebugSettings::from_environment() {
  return DebugSettings{.vm_debug = set_in_environment("VM_DEBUG"),
                       .trace_globals = set_in_environment("VM_TRACE_GLOBALS")};
}

void write_debug_line(std::string_view line) noexcept { utils::log::write_unformatted(line); }

}  // namespace php_vm
