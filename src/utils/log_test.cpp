/*
 * Pins down the logger's visible behaviour: line layout, the colour decision, level filtering, raw
 * writes and the holding back of lines. Layout is checked on rendered strings and raw writes on
 * captured standard error, while the held-line cases log through the macros and read what reaches
 * a sink. That sink is process-wide, so one that writes into locals is removed before they die.
 * The held-line cases also depend on declaration order: collector first, then buffer, then the
 * scope that routes lines into it.
 */
#include "utils/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace utils::log {
namespace {

TEST(Log, LineFormat) {
  struct Case {
    Level level;
    const char* padded;
  };
  const Case kCases[] = {{Level::Error, "ERROR"},
                         {Level::Warn, " WARN"},
                         {Level::Info, " INFO"},
                         {Level::Debug, "DEBUG"},
                         {Level::Trace, "TRACE"}};
  // The group takes exactly five characters for the level, so four-letter names must be padded on
  // the left: Info has to yield " INFO".
  const std::regex shape(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (.{5}) quorvane: hello$)");
  for (const auto& c : kCases) {
    const std::string line = render(c.level, "quorvane", "hello", "", false);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    EXPECT_EQ(m[1].str(), c.padded);
  }
  EXPECT_TRUE(render(Level::Info, "quorvane::scanner", "m", "a=1 b=2", false)
                  .ends_with(" INFO quorvane::scanner: m a=1 b=2"));
  const std::string coloured = render(Level::Warn, "quorvane", "m", "", true);
  // With colour on, an escape sequence must occur somewhere, yet the line still ends in the bare
  // message, so no colour code may trail the text.
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_TRUE(coloured.ends_with("m"));
}

TEST(Log, ColourDecision) {
  EXPECT_TRUE(colour_for_no_color(nullptr));
  EXPECT_TRUE(colour_for_no_color(""));
  EXPECT_FALSE(colour_for_no_color("1"));
  // C3 A9 encodes one valid UTF-8 character, so a non-ASCII value still switches colour off.
  EXPECT_FALSE(colour_for_no_color("\xC3\xA9"));
  EXPECT_TRUE(colour_for_no_color("\xFF\xFE"));  // not valid UTF-8
}

TEST(Log, FilterKeepsTargetDirectivesAndForcesGlobalInfo) {
  // Capturing starts before the call because the complaint about the directive with an unknown
  // level is written while the filter is being parsed.
  testing::internal::CaptureStderr();
  configure("debug,quorvane::scanner=trace,quorvane::signatures=warn,bogus=loud,quorvane::cis=off",
            false);
  const std::string notice = testing::internal::GetCapturedStderr();
  EXPECT_NE(notice.find("bogus=loud"), std::string::npos);
  struct Case {
    Level level;
    const char* target;
    bool want;
  };
  // A directive covers its target and whatever lies below it after "::". Hence scanner=trace
  // reaches scanner::finder but not scannerx, which falls back to the global info, and "off"
  // silences even errors.
  const Case kCases[] = {
      {Level::Info, "quorvane", true},
      {Level::Debug, "quorvane", false},  // the bare "debug" is replaced by info
      {Level::Trace, "quorvane::scanner", true},
      {Level::Trace, "quorvane::scanner::finder", true},
      {Level::Trace, "quorvane::scannerx", false},
      {Level::Info, "quorvane::signatures", false},
      {Level::Warn, "quorvane::signatures::loader", true},
      {Level::Error, "quorvane::cis", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(enabled(c.level, c.target), c.want) << c.target;
  }
  // A new configuration replaces the earlier directives instead of adding to them: signatures is
  // no longer held at warn nor scanner opened to trace, so both answer by the global info.
  configure("", true);
  EXPECT_TRUE(enabled(Level::Info, "quorvane::signatures"));
  EXPECT_FALSE(enabled(Level::Debug, "quorvane::scanner"));
}

TEST(Log, UnformattedTextIsWrittenAsItStands) {
  // Neither the level filter, the colour nor a sink touches it: its form is its own.
  configure("error", true);
  set_sink([](Level, std::string_view, std::string_view) { ADD_FAILURE() << "sink used"; });
  testing::internal::CaptureStderr();
  write_unformatted("DBG line one\n");
  // The explicit length of 10 carries the text past its embedded NUL, where a plain C string would
  // stop after "two".
  write_unformatted(std::string_view("two\0bytes\n", 10));
  write_unformatted("");
  // 13 bytes from the first write plus 10 from the second make 23; the empty write adds nothing.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("DBG line one\ntwo\0bytes\n", 23));
  // Sink and filter outlive this case, so both are reset for whatever runs later in the same
  // process.
  set_sink(nullptr);
  configure("", false);
}

TEST(Log, SinkReceivesPlainLines) {
  std::vector<std::string> lines;
  set_sink([&](Level, std::string_view, std::string_view line) { lines.emplace_back(line); });
  QV_INFO("quorvane", "value {}", 42);
  QV_DEBUG("quorvane", "hidden");
  set_sink(nullptr);
  // Only the info line arrives, since the macro drops the debug one before it is formatted or
  // emitted.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" INFO quorvane: value 42")) << lines[0];
}

// Collects what reaches the output while alive.
struct Collected {
  std::mutex mu;
  std::vector<std::string> lines;
  Collected() {
    // The sink captures this object's address and may be called from several threads, hence the
    // lock around the append.
    set_sink([this](Level, std::string_view, std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }
  // The sink is removed before the members are destroyed, so no later line can reach a dead
  // vector.
  ~Collected() { set_sink(nullptr); }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    // The first colon followed by a space ends the target, because the colons in the time and in
    // "::" have none after them. " INFO quorvane: first" is thus cut down to "first".
    for (const auto& l : lines) out.push_back(l.substr(l.find(": ") + 2));
    return out;
  }
};

TEST(HeldLines, WrittenInOrderOnReleaseWithTheTimeTheyWereLogged) {
  // Declared before the buffer and so destroyed after it: lines written by the buffer's destructor
  // still find the sink in place.
  Collected out;
  HeldLines held;
  {
    HoldLines scope(held);
    QV_INFO("quorvane", "first");
    QV_DEBUG("quorvane", "not enabled, never held");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    QV_WARN("quorvane", "second");
  }
  QV_INFO("quorvane", "live");
  EXPECT_EQ(out.messages(), (std::vector<std::string>{"live"}));
  EXPECT_FALSE(held.empty());
  held.release();
  EXPECT_EQ(out.messages(), (std::vector<std::string>{"live", "first", "second"}));
  // The stamps are those of the logging, not of the release: the first held line is older
  // than the live one although written after it.
  const auto stamp = [&](std::size_t i) { return out.lines[i].substr(0, 27); };
  EXPECT_LT(stamp(1), stamp(0));
  EXPECT_LT(stamp(1), stamp(2));
  EXPECT_NE(out.lines[2].find(" WARN quorvane: second"), std::string::npos);
}

TEST(HeldLines, DiscardDropsAndLaterLinesPassThrough) {
  struct Case {
    const char* name;
    bool discard;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"discarded", true, {"after"}},
      {"released", false, {"before", "after"}},
  };
  for (const auto& c : kCases) {
    Collected out;
    HeldLines held;
    HoldLines scope(held);
    QV_INFO("quorvane", "before");
    if (c.discard) {
      held.discard();
    } else {
      held.release();
    }
    QV_INFO("quorvane", "after");  // still inside the scope: written at once
    EXPECT_EQ(out.messages(), c.want) << c.name;
    EXPECT_TRUE(held.empty()) << c.name;
  }
}

TEST(HeldLines, NestedScopeAndUnreleasedBufferLoseNothing) {
  Collected out;
  {
    HeldLines outer;
    HoldLines a(outer);
    QV_INFO("quorvane", "outer 1");
    {
      HeldLines inner;
      HoldLines b(inner);
      QV_INFO("quorvane", "inner");
      // Released while its own scope is still active, the inner buffer writes straight to the
      // output and not into the outer one, which is why "inner" comes out first.
      inner.release();
    }
    // The end of the inner scope has made the outer buffer current again, so this line is held
    // behind "outer 1".
    QV_INFO("quorvane", "outer 2");
    EXPECT_EQ(out.messages(), (std::vector<std::string>{"inner"}));
  }  // `outer` written by its destructor
  EXPECT_EQ(out.messages(), (std::vector<std::string>{"inner", "outer 1", "outer 2"}));
}

// Threads logging into one buffer while it is released: every line is written once, and each
// thread's lines keep their order across the switch.
TEST(HeldLines, ReleaseWhileOtherThreadsLog) {
  Collected out;
  HeldLines held;
  constexpr int kThreads = 4, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread opens its own scope, because the routing belongs to the calling thread and is
      // not inherited from the one that started it.
      HoldLines scope(held);
      for (int i = 0; i < kLines; ++i) QV_INFO("quorvane", "t{} {}", t, i);
    });
  }
  // Gives the threads a head start so that the release is likely to fall amid their logging; the
  // checks below hold wherever it falls.
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  held.release();
  for (auto& th : threads) th.join();
  const auto messages = out.messages();
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& m : messages) {
    // The thread number is the single digit after the "t", which limits kThreads to 10. Threads
    // may interleave freely, but each one's counter must rise without a gap: after "t2 0" the next
    // line from thread 2 has to be "t2 1".
    const int t = m[1] - '0';
    EXPECT_EQ(m, fmt::format("t{} {}", t, next[t])) << "out of order";
    ++next[t];
  }
}

}  // namespace
}  // namespace utils::log
