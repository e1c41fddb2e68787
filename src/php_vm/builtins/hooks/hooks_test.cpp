/*
 * Tests the VM deadline with its scoped guard and run-state reset, and the forwarding of calls to
 * an installed library entry. The installed hooks outlive a single test, so the tests that install
 * one remove it again at their end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "php_vm/builtins/hooks/deadline.hpp"
#include "php_vm/builtins/hooks/execute_via_vm.hpp"

namespace php_vm::builtins {
namespace {

TEST(VmDeadline, PassedOnlyWhenSetAndInThePast) {
  set_vm_deadline(std::nullopt);
  EXPECT_TRUE(check_vm_deadline().has_value());
  set_vm_deadline(VmClock::now() + std::chrono::hours(1));
  EXPECT_TRUE(check_vm_deadline().has_value());
  set_vm_deadline(VmClock::now() - std::chrono::milliseconds(1));
  EXPECT_FALSE(check_vm_deadline().has_value());
  set_vm_deadline(std::nullopt);
  EXPECT_TRUE(check_vm_deadline().has_value());
  EXPECT_FALSE(vm_deadline().has_value());
}

TEST(VmDeadline, IsPerThreadAndRestoredByTheGuard) {
  const auto past = VmClock::now() - std::chrono::seconds(1);
  {
    ScopedVmDeadline guard(past);
    EXPECT_FALSE(check_vm_deadline().has_value());
    // The new thread has set no deadline, so its check succeeds although the guard's past one
    // holds on this thread. Joining before the read keeps the plain bool free of a race.
    bool other_thread_ok = false;
    std::thread([&] { other_thread_ok = check_vm_deadline().has_value(); }).join();
    EXPECT_TRUE(other_thread_ok);
  }
  EXPECT_FALSE(vm_deadline().has_value());
}

thread_local int RESETS = 0;
void count_reset() { ++RESETS; }

TEST(VmDeadline, SettingItEmptiesTheInstalledRunState) {
  RESETS = 0;
  set_vm_deadline(std::nullopt);  // nothing installed: only the deadline changes
  install_run_state_reset(&count_reset);
  set_vm_deadline(VmClock::now());
  set_vm_deadline(std::nullopt);
  { ScopedVmDeadline guard(VmClock::now()); }  // the guard never resets
  install_run_state_reset(nullptr);
  set_vm_deadline(std::nullopt);
  // Only the two calls made while count_reset was installed count: the first came before it, the
  // last after its removal.
  EXPECT_EQ(RESETS, 2);
}

std::optional<std::string> echo(std::string_view name, std::span<const std::string> args) {
  if (name != "echo") return std::nullopt;
  return args.empty() ? std::string() : args[0];
}
std::optional<std::string> thrower(std::string_view, std::span<const std::string>) {
  throw std::runtime_error("fault");
}

TEST(ExecuteViaVm, NotHandledUntilInstalled) {
  const std::vector<std::string> args = {"x"};
  install_execute_via_vm(nullptr);
  EXPECT_EQ(execute_via_vm("echo", args), std::nullopt);
  install_execute_via_vm(&echo);
  EXPECT_EQ(execute_via_vm("echo", args), "x");
  // A nullopt from the entry itself looks the same to the caller as no entry at all.
  EXPECT_EQ(execute_via_vm("other", args), std::nullopt);
  install_execute_via_vm(&thrower);
  // The exception ends inside execute_via_vm and arrives here as nullopt.
  EXPECT_EQ(execute_via_vm("echo", args), std::nullopt);
  install_execute_via_vm(nullptr);
}

}  // namespace
}  // namespace php_vm::builtins
