/*
 * Checks the hooks against a fake library: the deadline of the thread, the resets that setting it
 * causes, calls into builtins and the texts handed over. The installed library is process-wide, so
 * the tests that install the fake remove it before it goes out of scope. The deadline and the
 * fake's records belong to the test thread.
 */
#include <gtest/gtest.h>

#include <thread>

#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_builtins_hooks/execute_via_vm.hpp"
#include "php_vm_builtins_hooks/library.hpp"
#include "php_vm_builtins_hooks/text_hook.hpp"

namespace php_vm::builtins {
namespace {

TEST(VmDeadline, PassedOnlyWhenSetAndInThePast) {
  set_vm_deadline(std::nullopt);
  EXPECT_TRUE(check_vm_deadline().has_value());
  set_vm_deadline(VmClock::now() + std::chrono::hours(1));
  EXPECT_TRUE(check_vm_deadline().has_value());
  // A whole millisecond in the past avoids a tie with the clock, which would count as not passed.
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
    // Starts as false, so only a check that succeeded on the other thread can turn it true; the
    // join orders that write before the read.
    bool other_thread_ok = false;
    std::thread([&] { other_thread_ok = check_vm_deadline().has_value(); }).join();
    EXPECT_TRUE(other_thread_ok);
  }
  // The guard puts back what it found, so this also relies on the thread having entered the test
  // without a deadline.
  EXPECT_FALSE(vm_deadline().has_value());
}

// The library's methods are const, so the fake keeps its records outside the object.
thread_local int RESETS = 0;
thread_local std::vector<std::string> SOURCES;

// Counts resets, keeps texts, echoes "echo" and throws on "throw".
class FakeLibrary final : public Library {
 public:
  void reset_run_state() const noexcept override { ++RESETS; }
  void store_file_source(std::string_view code) const override {
    if (code == "throw") throw std::runtime_error("fault");
    SOURCES.emplace_back(code);
  }
  std::optional<std::string> execute(std::string_view name,
                                     std::span<const std::string> args) const override {
    if (name == "throw") throw std::runtime_error("fault");
    if (name != "echo") return std::nullopt;
    // An empty argument list gives an empty string and not std::nullopt, so the call still counts
    // as handled.
    return args.empty() ? std::string() : args[0];
  }
};

TEST(VmDeadline, SettingItEmptiesTheInstalledRunState) {
  const FakeLibrary fake;
  RESETS = 0;
  install_library(nullptr);
  set_vm_deadline(std::nullopt);  // nothing installed: only the deadline changes
  install_library(&fake);
  set_vm_deadline(VmClock::now());
  set_vm_deadline(std::nullopt);
  { ScopedVmDeadline guard(VmClock::now()); }  // the guard never resets
  install_library(nullptr);
  set_vm_deadline(std::nullopt);
  // Two calls to set_vm_deadline ran while the fake was installed, one with a time and one with
  // std::nullopt. The calls before and after that, and the guard, add nothing.
  EXPECT_EQ(RESETS, 2);
}

TEST(ExecuteViaVm, NotHandledUntilInstalled) {
  const FakeLibrary fake;
  const std::vector<std::string> args = {"x"};
  install_library(nullptr);
  EXPECT_EQ(execute_via_vm("echo", args), std::nullopt);
  install_library(&fake);
  EXPECT_EQ(execute_via_vm("echo", args), "x");
  EXPECT_EQ(execute_via_vm("other", args), std::nullopt);
  // The exception ends inside execute_via_vm, so the caller gets the same answer as for an unknown
  // name.
  EXPECT_EQ(execute_via_vm("throw", args), std::nullopt);
  install_library(nullptr);
}

TEST(FileSource, HandedToTheInstalledLibraryOnly) {
  const FakeLibrary fake;
  SOURCES.clear();
  install_library(nullptr);
  set_vm_file_source("dropped");
  EXPECT_EQ(install_library(&fake), nullptr);
  set_vm_file_source("kept");
  set_vm_file_source("throw");  // a receiver that throws only loses this text
  // The returned pointer shows that the text that threw did not uninstall the fake.
  EXPECT_EQ(install_library(nullptr), &fake);
  set_vm_file_source("dropped too");
  EXPECT_EQ(SOURCES, std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace php_vm::builtins
