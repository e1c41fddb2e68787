/*
 * Checks the thread runner from the outside: the body runs under the requested name, whatever it
 * throws comes back as an error, and a thread that cannot start is reported as a different kind of
 * error. The scanner and general entry points are both tried, since their messages differ.
 */
#include "program/scan_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace program {
namespace {

TEST(ScanThread, RunsTheBodyOnTheNamedThread) {
  std::string name;
  auto r = run_on_scanner_thread([&] {
    // Linux thread names hold at most 15 characters and a terminator, so 16 bytes suffice.
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
  });
  ASSERT_TRUE(r.has_value()) << r.error().chain();
  EXPECT_EQ(name, "scanner");
}

TEST(ScanThread, AnExceptionBecomesAnErrorWithItsText) {
  struct Case {
    std::function<void()> body;
    std::string chain;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("index out of range"); },
       "Scanner thread panicked: index out of range"},
      {[] { throw 7; }, "Scanner thread panicked: <panic payload>"},
  };
  for (const auto& c : cases) {
    auto r = run_on_scanner_thread(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Scanner thread panicked");
    EXPECT_EQ(r.error().kind, utils::ErrorKind::ThreadPanic);
    EXPECT_EQ(r.error().chain(), c.chain);
  }
}

TEST(NamedThread, AnExceptionTextIsTheCause) {
  auto r = run_on_named_thread("worker", [] { throw std::runtime_error("bad job"); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().chain(), "Thread panicked: bad job");
  EXPECT_EQ(r.error().kind, utils::ErrorKind::ThreadPanic);
}

TEST(NamedThread, AnImpossibleStackIsASpawnError) {
  auto r = run_on_named_thread(
      "worker", [] {}, ~std::size_t{0});
  // No address space can hold a stack of the largest size_t, so creating the thread fails.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Failed to spawn thread");
  EXPECT_EQ(r.error().kind, utils::ErrorKind::ThreadSpawn);
}

TEST(ScanThread, AnImpossibleStackIsASpawnError) {
  bool ran = false;
  auto r = run_on_scanner_thread([&] { ran = true; }, ~std::size_t{0});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Failed to spawn scanner thread");
  EXPECT_EQ(r.error().kind, utils::ErrorKind::ThreadSpawn);
  EXPECT_NE(r.error().chain().find("(os error "), std::string::npos);
  // After a failed start the body must not have run, not even on the calling thread.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace program
