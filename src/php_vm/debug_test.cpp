/*
 * Checks how the environment sets the two debug switches, trying each value on one variable while
 * the other stays unset.
 */
#include "php_vm/debug.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace php_vm {
namespace {

TEST(DebugSettings, EachVariableCountsWhenPresentWithValidText) {
  struct Case {
    const char* value;  // nullptr: not set
    bool on;
  };
  // Presence decides, not meaning, so "0" turns a switch on; the lone byte FF is not valid UTF-8
  // and leaves it off.
  const Case kCases[] = {
      {nullptr, false}, {"", true}, {"1", true}, {"0", true}, {"\xC3\xA9", true}, {"\xFF", false},
  };
  for (const char* name : {"VM_DEBUG", "VM_TRACE_GLOBALS"}) {
    for (const auto& c : kCases) {
      ::unsetenv("VM_DEBUG");
      ::unsetenv("VM_TRACE_GLOBALS");
      if (c.value != nullptr) ::setenv(name, c.value, 1);
      const DebugSettings s = DebugSettings::from_environment();
      const bool debug = std::string_view(name) == "VM_DEBUG";
      // The switch of the variable not under test must stay off for every value.
      EXPECT_EQ(s.vm_debug, debug && c.on) << name << " " << (c.value ? c.value : "unset");
      EXPECT_EQ(s.trace_globals, !debug && c.on) << name << " " << (c.value ? c.value : "unset");
    }
  }
  ::unsetenv("VM_DEBUG");
  ::unsetenv("VM_TRACE_GLOBALS");
}

}  // namespace
}  // namespace php_vm
