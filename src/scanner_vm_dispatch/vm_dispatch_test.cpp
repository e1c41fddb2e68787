#include "scanner_vm_dispatch/vm_dispatch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "php_vm_evaluator/php_vm.hpp"
#include "scanner_vm_dispatch/limits.hpp"
#include "scanner_vm_dispatch/vm_run.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/log.hpp"

namespace scanner::vm_dispatch {
namespace {

using namespace std::chrono_literals;

TEST(ChooseBudget, BySizeAndMarker) {
  struct Case {
    std::string raw;
    Budget want;
  };
  // The size limit is inclusive: 51,200 bytes still count as small and get 2000 ms, one byte more
  // gets 3000 ms. The marker is looked for before the size is, so a 12-byte text and one of 60,008
  // bytes both get 5000 ms once they contain it.
  const Case kCases[] = {
      {std::string(51'200, 'a'), {2000, 2'000'000}},
      {std::string(51'201, 'a'), {3000, 3'000'000}},
      {"", {2000, 2'000'000}},
      {"x PHPJiaMi y", {5000, 5'000'000}},
      {std::string(60'000, 'a') + "PHPJiaMi", {5000, 5'000'000}},
  };
  // Failures are labelled with the size alone, since the texts themselves run to tens of thousands
  // of bytes.
  for (const Case& c : kCases) EXPECT_EQ(choose_budget(c.raw), c.want) << c.raw.size();
}

TEST(PayloadText, LongestOverHundredBytes) {
  const std::string c100(100, 'a');
  const std::string c101(101, 'b');
  struct Case {
    const char* name;
    std::vector<std::string> caps;
    std::optional<std::string> want;
  };
  // The limit is strict: 100 bytes give no payload, 101 do. A leading close tag is dropped, and
  // "<?php " is put in front unless the text then opens PHP by itself. On equal lengths the later
  // capture wins, whereas the list of other captures keeps capture order on a tie.
  const Case kCases[] = {
      {"none", {}, std::nullopt},
      {"100 bytes", {c100}, std::nullopt},
      {"101 bytes", {c100, c101}, "<?php " + c101},
      {"close tag then code", {"?>" + c101}, "<?php " + c101},
      {"close tag then open tag", {"?><?php " + c101}, "<?php " + c101},
      {"open short tag kept", {"<? " + c101}, "<? " + c101},
      {"last of equal length", {c101, std::string(101, 'c')}, "<?php " + std::string(101, 'c')},
  };
  for (const Case& c : kCases) EXPECT_EQ(payload_text(c.caps), c.want) << c.name;
}

TEST(WantsSecondPass, Table) {
  struct Case {
    const char* name;
    std::string source;
    uint64_t vm_ms;
    uint64_t budget_ms;
    bool want;
  };
  // The scan stops while six bytes remain, one more than "eval(" needs. In "<?php eval(" the word
  // starts at 6 and 6 + 6 exceeds the 11 bytes, so it is missed; one more byte brings it in. Time
  // is compared strictly with half the budget (999 < 1000 passes, 1000 does not), and so is the
  // size with 102,400: "eval($x);" is 9 bytes, hence the paddings of 102,391 and 102,390.
  const Case kCases[] = {
      {"top-level eval", "<?php eval($x); ", 10, 2000, true},
      {"only inside a function", "<?php function f(){ eval($x); } ", 10, 2000, false},
      {"after the braces closed", "<?php function f(){ } eval($x); ", 10, 2000, true},
      {"eval( in the last five bytes", "<?php eval(", 10, 2000, false},
      {"eval( ending one byte early", "<?php eval(x", 10, 2000, true},
      {"half the budget used", "<?php eval($x); ", 1000, 2000, false},
      {"just under half", "<?php eval($x); ", 999, 2000, true},
      {"negative depth counts as top level", "} eval($x); ", 0, 2000, true},
      {"no eval", "<?php echo 1; ", 0, 2000, false},
      {"source of 102,400 bytes", "eval($x);" + std::string(102'391, ' '), 0, 2000, false},
      {"source of 102,399 bytes", "eval($x);" + std::string(102'390, ' '), 0, 2000, true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(wants_second_pass(c.source, c.vm_ms, c.budget_ms), c.want) << c.name;
  }
}

// Real-looking code of exactly `n` bytes.
std::string code(size_t n, char fill) {
  std::string s = "echo '";
  // Six bytes are in place and two are still to come, so n = 250 takes 242 fill bytes. n must be
  // at least 8: below that the unsigned subtraction wraps to a huge count.
  s.append(n - s.size() - 2, fill);
  s.append("';");
  return s;
}

TEST(TakeAnswer, NothingWhenNoSourceAtAll) {
  const std::vector<std::string> none;
  // A run with no captures, no output and nothing inline has no source.
  php_vm::RunCaptures empty{none, none, ""};
  // Counts the calls of the resolver, to show that a pool job asks it once and that a second pass
  // leaves the count where it was.
  int asked = 0;
  auto inline_none = [&]() -> std::optional<std::string> {
    ++asked;
    return std::nullopt;
  };
  EXPECT_FALSE(take_answer(empty, "<?php x();", RunKind::PoolJob, inline_none));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(take_answer(empty, "<?php x();", RunKind::SecondPass, inline_none));
  EXPECT_EQ(asked, 1);  // the second pass never resolves inline
  auto inline_some = []() -> std::optional<std::string> { return "inline text"; };
  auto a = take_answer(empty, "<?php x();", RunKind::PoolJob, inline_some);
  ASSERT_TRUE(a);
  // The 11-byte text is accepted as it stands: the 21-byte minimum for a useful source is applied
  // later, by VmDispatch::run, and not while the answer is built.
  EXPECT_EQ(a->source, "inline text");
  EXPECT_FALSE(a->payload);
}

TEST(TakeAnswer, CapturesAloneWithoutASource) {
  // Too short for the result choice: an eval capture under 10 bytes, a create_function body
  // under 20. Nothing gives a source, but the code the run captured is still handed back.
  const std::vector<std::string> evals = {"", "echo 1;"};
  const std::vector<std::string> bodies = {"eval($_POST[1]);"};
  const php_vm::RunCaptures run{evals, bodies, "1"};
  // Both kinds get an empty resolver, which must be accepted even though no source was found and a
  // pool job would otherwise ask it.
  for (RunKind kind : {RunKind::PoolJob, RunKind::SecondPass}) {
    const auto a = take_answer(run, "<?php $f = create_function('', $d($x));", kind, {});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->source, "");
    EXPECT_FALSE(a->payload);
    EXPECT_FALSE(a->program);
    // The order is by size and not by origin: the 16-byte function body comes before the 7-byte
    // eval capture. The empty first capture leaves no entry.
    const std::vector<std::string> want = {"<?php\neval($_POST[1]);", "<?php\necho 1;"};
    EXPECT_EQ(a->captures, want);
  }
  // Only blank captures: nothing at all.
  const std::vector<std::string> blank = {"", " \n"};
  const std::vector<std::string> none;
  EXPECT_FALSE(
      take_answer(php_vm::RunCaptures{blank, none, ""}, "<?php eval($x);", RunKind::PoolJob, {}));
}

// When the code chosen as the source is small and a far larger capture would be lost by that
// choice, a pool job appends the large one as a second program. A second pass never does.
TEST(TakeAnswer, CompletionWithLostLargeCapture) {
  const std::string content = "<?php eval($x);";
  struct Case {
    size_t big;
    size_t leaf;
    bool appended;
  };
  // The large capture must be more than four times the chosen one: 1,001 > 4 x 250 holds, 1,000 >
  // 1,000 does not, and 1,001 falls short of 4 x 251 = 1,004.
  const Case kCases[] = {
      {1'001, 250, true}, {1'000, 250, false}, {1'001, 251, false},  // not more than 4 x 251
  };
  for (const Case& c : kCases) {
    const std::vector<std::string> caps = {code(c.big, 'b'), code(c.leaf, 'a')};
    const std::vector<std::string> none;
    php_vm::RunCaptures run{caps, none, ""};
    auto a = take_answer(run, content, RunKind::PoolJob, {});
    ASSERT_TRUE(a);
    // The small capture, which came last, becomes the source in all three cases, so only the
    // appended tail differs between them.
    EXPECT_TRUE(a->source.starts_with("<?php " + caps[1])) << c.big;
    EXPECT_EQ(a->source.ends_with("\n<?php\n" + caps[0]), c.appended) << c.big << "/" << c.leaf;
    // The payload is picked by length alone, so the large capture is reported there whether or not
    // it was appended to the source.
    EXPECT_EQ(a->payload, "<?php " + caps[0]);
    auto second = take_answer(run, content, RunKind::SecondPass, {});
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->source.ends_with(caps[0]));
  }
}

TEST(StandaloneProgram, OpenedAsAFileOfItsOwn) {
  struct Case {
    const char* name;
    std::string code;
    std::optional<std::string> want;
  };
  // Plain code is opened with "<?php" and a newline, where payload_text uses a space, and its own
  // leading blanks stay. A leading close tag only cancels the PHP mode eval starts in, so it is
  // dropped and the markup after it begins the program. Code that opens PHP itself is left alone,
  // and blank code gives nothing.
  const Case kCases[] = {
      {"plain code starts a line", "system($_GET['c']);", "<?php\nsystem($_GET['c']);"},
      {"leading blanks kept", "  echo 1;", "<?php\n  echo 1;"},
      {"markup after a close tag", "?><b>x</b><?php echo 1;", "<b>x</b><?php echo 1;"},
      {"own open tag", "<?php echo 1;", "<?php echo 1;"},
      {"own short tag", "<? echo 1;", "<? echo 1;"},
      {"blank", " \n\t", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : kCases) EXPECT_EQ(standalone_program(c.code), c.want) << c.name;
}

TEST(TakeAnswer, ProgramIsTheChosenCapturedCode) {
  const std::vector<std::string> none;
  const std::vector<std::string> evals = {"eval(base64_decode('ZWNobyAxOw=='));",
                                          "call_user_func('assert',$_POST['x']);"};
  const std::vector<std::string> bodies = {"return call_user_func('assert', $a);"};
  // Contains the same call as the leaf capture, so the last case shows that even text which looks
  // like code gives no program when it was merely printed.
  const std::string printed = "<b>call_user_func('assert',$_POST['x']);</b>";
  struct Case {
    const char* name;
    php_vm::RunCaptures run;
    std::optional<std::string> want;
  };
  const Case kCases[] = {
      {"the leaf eval capture",
       {evals, none, printed},
       "<?php\ncall_user_func('assert',$_POST['x']);"},
      {"a create_function body", {none, bodies, ""}, "<?php\nreturn call_user_func('assert', $a);"},
      // Printed text is no code the program ran.
      {"the printed output", {none, none, printed}, std::nullopt},
  };
  for (const Case& c : kCases) {
    for (RunKind kind : {RunKind::PoolJob, RunKind::SecondPass}) {
      // The eval here hangs on an if, so code spliced into its place would stand behind a
      // condition. The program has to be the captured code by itself whatever surrounds the eval.
      auto a = take_answer(c.run, "<?php if ($c) eval($c);", kind, {});
      // An answer must exist in each case, including the printed one: printed output does serve as
      // a source, it just leaves the program empty.
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(a->program, c.want) << c.name;
    }
  }
}

TEST(TakeAnswer, EveryOtherCaptureLargestFirst) {
  // Holds its function body only in encoded form, so the body's text can't be found in the chosen
  // code and has to come from the separate list of captured bodies.
  const std::string layer = "$f=create_function('', base64_decode('Y2FsbCgpOw==')); $f();";
  const std::string leaf = "echo 'the chosen leaf';";
  struct Case {
    const char* name;
    std::vector<std::string> evals, bodies;
    std::vector<std::string> want;
  };
  // The chosen capture is reported as the program, so it must be missing here: with the leaf
  // captured twice, both copies drop out and the list is empty. The rest are sorted by length, and
  // equal ones such as a(1);, b(2); and c(3); keep the order of capture, evals before bodies.
  // Repeats are compared by text, so system($a); captured twice gives one entry.
  const Case kCases[] = {
      {"the body the chosen layer still holds encoded",
       {layer},
       {"call_user_func('assert', $_POST['x']);"},
       {"<?php\ncall_user_func('assert', $_POST['x']);"}},
      {"earlier evals, largest first, repeats and blanks once or not at all",
       {"system($a);", "passthru($_GET['c']);", "system($a);", " \n", leaf},
       {},
       {"<?php\npassthru($_GET['c']);", "<?php\nsystem($a);"}},
      {"equal lengths in capture order, evals before bodies",
       {"a(1);", "b(2);", leaf},
       {"c(3);"},
       {"<?php\na(1);", "<?php\nb(2);", "<?php\nc(3);"}},
      {"a capture equal to the chosen one is not repeated", {leaf, leaf}, {}, {}},
      {"code that leaves PHP is its markup", {"?><b>x</b>", leaf}, {}, {"<b>x</b>"}},
  };
  for (const Case& c : kCases) {
    const php_vm::RunCaptures run{c.evals, c.bodies, ""};
    for (RunKind kind : {RunKind::PoolJob, RunKind::SecondPass}) {
      auto a = take_answer(run, "<?php eval($x);", kind, {});
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(a->captures, c.want) << c.name;
    }
  }
}

TEST(LargestCaptures, BoundedInNumberAndBytes) {
  // Thousands of distinct captures: the largest come first, up to the bound on their number.
  std::vector<std::string> many;
  // The longest texts are those with four-digit numbers, 14 bytes each. There are 4,000 of them,
  // from 1000 to 4999, enough to fill the whole list, so each kept entry has that length and the
  // tie rule puts $v1000 first.
  for (int i = 0; i < 5000; ++i) many.push_back(fmt::format("$v{} = {};", i, i));
  const std::vector<std::string_view> items(many.begin(), many.end());
  const auto kept = largest_captures(items, {}, limits::kVmCapturedProgramBytes);
  ASSERT_EQ(kept.size(), limits::kVmCapturedPrograms);
  EXPECT_EQ(kept.front(), "$v1000 = 1000;");
  for (const std::string_view k : kept) EXPECT_EQ(k.size(), kept.front().size()) << k;

  // A capture that does not fit what is left is passed over for the smaller ones after it.
  const std::string big(100, 'b'), mid(60, 'm'), small(30, 's');
  // Deliberately not in order of size, so a result that merely kept the input order would fail.
  const std::vector<std::string_view> sized = {small, big, mid};
  struct Case {
    uint64_t room;
    std::vector<std::string_view> want;
  };
  // Each capture costs its size plus six, so the three cost 106, 66 and 36. With room for 142, the
  // large one leaves 36: the middle one is passed over and the small one fits exactly. With 105,
  // one byte too few for the large one, the other two go in for 102. At 35 even the smallest is
  // one byte over.
  const Case kCases[] = {
      {1000, {big, mid, small}},
      {106 + 66, {big, mid}},
      {106 + 36, {big, small}},
      {105, {mid, small}},
      {35, {}},
      {0, {}},
  };
  for (const Case& c : kCases) {
    const auto got = largest_captures(sized, {}, c.room);
    EXPECT_EQ(got, c.want) << c.room;
    uint64_t bytes = 0;
    // Six is the length of "<?php\n", which standalone_program puts before plain code. Counting it
    // here keeps the bound true for the programs as they are finally stored and not just for the
    // bare captures.
    for (const std::string_view g : got) bytes += g.size() + 6;
    EXPECT_LE(bytes, c.room);
  }
  // What is taken already is left out, also when it comes again.
  const std::vector<std::string_view> taken = {mid};
  EXPECT_EQ(largest_captures(std::vector<std::string_view>{mid, small, mid}, taken, 1000),
            std::vector<std::string_view>{small});
}

TEST(TakeAnswer, CapturesStayWithinTheAnswerShare) {
  // Large captures beside a large chosen one: the source, the payload text, the chosen program
  // and the other captures together stay within what the run reserved for its answer.
  const std::string chosen = code(2u << 20, 'c');
  std::vector<std::string> evals;
  // Each is one byte longer than the one before, so the order by size is definite and evals[5]
  // must come first among the captures that were not chosen.
  for (int i = 0; i < 6; ++i) evals.push_back(code((900u << 10) + i, static_cast<char>('a' + i)));
  evals.push_back(chosen);
  const std::vector<std::string> none;
  const php_vm::RunCaptures run{evals, none, ""};
  const std::string content = "<?php eval(gzinflate($x));";
  auto a = take_answer(run, content, RunKind::PoolJob, {});
  ASSERT_TRUE(a);
  ASSERT_EQ(a->program, "<?php\n" + chosen);
  // The chosen 2 MiB are held three times, in the source, the payload and the program, so about 6
  // MiB of the answer's share is gone before the first other capture is added.
  uint64_t total = a->source.size() + a->payload->size() + a->program->size();
  const uint64_t before = total;
  for (const std::string& c : a->captures) total += c.size();
  EXPECT_LE(total, limits::kVmRunAnswerBytes);
  // The largest that fit, the largest first.
  ASSERT_FALSE(a->captures.empty());
  // Together the six would not fit, so at least one must have been left out. Without this check
  // the bound above could hold simply because it was never reached.
  EXPECT_LT(a->captures.size(), 6u);
  EXPECT_EQ(a->captures.front(), "<?php\n" + evals[5]);
  // The room is what the answer has left, capped by the separate limit on captured programs. With
  // nothing held the cap decides; with one byte more than the whole share held the room is zero,
  // where a plain unsigned subtraction would wrap to a huge value.
  EXPECT_EQ(captures_room(before), limits::kVmRunAnswerBytes - before);
  EXPECT_EQ(captures_room(0), limits::kVmCapturedProgramBytes);
  EXPECT_EQ(captures_room(limits::kVmRunAnswerBytes + 1), 0u);
}

// Log lines of the dispatch, collected while a test runs.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Several of the awaited lines are at debug level, and the dispatch checks the level before it
    // even formats them, so without this they would never reach the sink.
    utils::log::configure("quorvane::scanner=debug", false);
    // The sink refers to this fixture and can be called from pool workers and from the scanning
    // threads a test starts, hence the lock around the list.
    utils::log::set_sink([this](utils::log::Level, std::string_view, std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // Detached before the fixture goes away: a job abandoned by its waiter may still log, and the
    // sink would then write into a destroyed list.
    utils::log::set_sink(nullptr);
    utils::log::configure("", false);
    // Abandoned jobs of a test finish before the next one starts.
    for (int i = 0; i < 500 && vm_pending() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(vm_pending(), 0u);
  }
  bool logged(std::string_view text) {
    std::lock_guard lock(mu_);
    // Searches everything logged since SetUp, so a test that runs several cases needs a different
    // path in each to know which case wrote a line.
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::vector<std::string> lines_;
};

VmDispatch::BudgetFn fixed_budget(uint64_t ms) {
  return [ms](std::string_view) { return Budget{ms, 1000}; };
}

TEST_F(DispatchTest, UsefulAnswerAndSecondPass) {
  std::atomic<int> second_runs{0};
  // The kind tells the passes apart. The first answer has an eval outside any braces and arrives
  // almost at once, well within half the budget, so the second pass follows. Its own answer is
  // final: there is no third.
  VmDispatch d([&](std::string_view code, Budget, RunKind kind) -> std::optional<Answer> {
    if (kind == RunKind::PoolJob) {
      return Answer{"<?php eval($layer_two); // first answer", std::string("payload one")};
    }
    ++second_runs;
    EXPECT_EQ(code, "<?php eval($layer_two); // first answer");
    return Answer{"<?php echo 'the second answer';", std::nullopt};
  });
  auto r = d.run("<?php eval(gzinflate($x));", "/x/a.php");
  ASSERT_TRUE(r.source);
  EXPECT_EQ(*r.source, "<?php echo 'the second answer';");
  EXPECT_EQ(r.payload, "payload one");  // the second pass had none
  EXPECT_EQ(second_runs.load(), 1);
  EXPECT_TRUE(logged("VM triggered path=\"/x/a.php\" content_len=26"));
  EXPECT_TRUE(logged("VM deobfuscation produced content path=\"/x/a.php\" vm_result_len=39"));
  EXPECT_TRUE(logged("VM iterative pass 2 path=\"/x/a.php\""));
  EXPECT_TRUE(logged("VM pass 2 produced content path=\"/x/a.php\" r2_len=31"));
}

TEST_F(DispatchTest, ProgramsOfBothPassesInCaptureOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> first, second;
    std::string second_source;
    std::vector<std::string> want;
  };
  // One text is the source of a second answer that gets taken. The other is the first pass's
  // source; when the second pass returns it too, nothing has changed, so that whole answer is
  // dropped along with its program.
  const std::string taken = "<?php echo 'the second answer';";
  const std::string kept = "<?php eval($layer_two); // first answer";  // same source: not taken
  const Case kCases[] = {
      {"both", "<?php\none();", "<?php\ntwo();", taken, {"<?php\none();", "<?php\ntwo();"}},
      {"the same twice", "<?php\none();", "<?php\none();", taken, {"<?php\none();"}},
      {"second answer not taken", "<?php\none();", "<?php\ntwo();", kept, {"<?php\none();"}},
      {"only the second", std::nullopt, "<?php\ntwo();", taken, {"<?php\ntwo();"}},
      {"none", std::nullopt, std::nullopt, taken, {}},
  };
  for (const Case& c : kCases) {
    VmDispatch d([&](std::string_view, Budget, RunKind kind) -> std::optional<Answer> {
      Answer a;
      a.source = kind == RunKind::PoolJob ? kept : c.second_source;
      a.program = kind == RunKind::PoolJob ? c.first : c.second;
      return a;
    });
    auto r = d.run("<?php eval(gzinflate($x));", "/x/a.php");
    EXPECT_EQ(r.programs, c.want) << c.name;
  }
}

TEST_F(DispatchTest, OtherCapturesOfBothPassesLargestFirst) {
  const std::string first_source = "<?php eval($layer_two); // first answer";
  VmDispatch d([&](std::string_view, Budget, RunKind kind) -> std::optional<Answer> {
    Answer a;
    if (kind == RunKind::PoolJob) {
      a.source = first_source;
      a.program = "<?php\none();";
      a.captures = {"<?php\nlayer_one_longer();", "<?php\nthree();", "<?php\nshared();"};
    } else {
      a.source = "<?php echo 'the second answer';";
      a.program = "<?php\ntwo();";
      // The first pass's chosen code comes back as one of the second's other captures.
      a.captures = {"<?php\nshared();", "<?php\none();", "<?php\nsecond_pass_longest();"};
    }
    return a;
  });
  auto r = d.run("<?php eval(gzinflate($x));", "/x/a.php");
  // The chosen programs lead, first pass before second, whatever their size. The captures of both
  // passes are then merged and sorted by length: shared(); came from both and appears once, and
  // one(); is left out because it already stands at the front.
  const std::vector<std::string> want = {"<?php\none();",
                                         "<?php\ntwo();",
                                         "<?php\nsecond_pass_longest();",
                                         "<?php\nlayer_one_longer();",
                                         "<?php\nshared();",
                                         "<?php\nthree();"};
  EXPECT_EQ(r.programs, want);

  // A second answer that is not taken brings none of its captures.
  VmDispatch same([&](std::string_view, Budget, RunKind kind) -> std::optional<Answer> {
    Answer a;
    a.source = first_source;
    a.captures = {kind == RunKind::PoolJob ? "<?php\nfirst();" : "<?php\nsecond();"};
    return a;
  });
  EXPECT_EQ(same.run("<?php eval(gzinflate($x));", "/x/a.php").programs,
            std::vector<std::string>{"<?php\nfirst();"});
}

TEST_F(DispatchTest, UselessAnswers) {
  const std::string raw = "<?php eval($raw_content_here);";
  struct Case {
    std::optional<std::string> source;
    bool useful;
  };
  // A source needs at least 21 bytes and must differ from the input. The unchanged input does
  // contain a top-level eval, but run returns before it considers a second pass.
  const Case kCases[] = {
      {std::string(20, 's'), false},
      {std::string(21, 's'), true},
      {raw, false},
      {std::nullopt, false},
  };
  for (const Case& c : kCases) {
    VmDispatch d([&](std::string_view, Budget, RunKind) -> std::optional<Answer> {
      if (!c.source) return std::nullopt;
      Answer a{*c.source, std::string("payload")};
      a.program = "<?php\nchosen();";
      // Repeats the chosen program on purpose: it must still show up once, at the front of the
      // result.
      a.captures = {"<?php\nother_capture();", "<?php\nchosen();"};
      return a;
    });
    auto r = d.run(raw, "p");
    EXPECT_EQ(r.source.has_value(), c.useful);
    EXPECT_EQ(r.payload.has_value(), c.useful);  // a useless answer's payload is dropped too
    // What the run captured is matched on its own either way.
    const std::vector<std::string> want =
        c.source ? std::vector<std::string>{"<?php\nchosen();", "<?php\nother_capture();"}
                 : std::vector<std::string>{};
    EXPECT_EQ(r.programs, want);
  }
  EXPECT_TRUE(logged("VM no useful result path=\"p\" vm_ms="));

  // An answer without a source, only captures: the captures alone, and no second pass.
  std::atomic<int> second_runs{0};
  VmDispatch bare([&](std::string_view, Budget, RunKind kind) -> std::optional<Answer> {
    if (kind == RunKind::SecondPass) ++second_runs;
    Answer a;
    a.captures = {"<?php\neval($_POST[1]);"};
    return a;
  });
  const auto r = bare.run(raw, "p");
  EXPECT_FALSE(r.source);
  EXPECT_EQ(r.programs, std::vector<std::string>{"<?php\neval($_POST[1]);"});
  // An empty source falls under the 21-byte minimum, so run returns with the captures before it
  // comes to the second pass.
  EXPECT_EQ(second_runs.load(), 0);
}

TEST_F(DispatchTest, FaultingJobIsNoResult) {
  VmDispatch d([](std::string_view, Budget, RunKind) -> std::optional<Answer> {
    // Caught on the thread that runs the job, so the waiter sees just a missing answer. It can't
    // be taken for the std::runtime_error that means the pool could not be built, which first_pass
    // lets through to the caller.
    throw std::runtime_error("internal fault");
  });
  auto r = d.run("<?php eval($x);", "f.php");
  EXPECT_FALSE(r.source);
  EXPECT_TRUE(logged("VM no useful result path=\"f.php\""));
  // A fault in the second pass keeps the first answer.
  VmDispatch d2([](std::string_view, Budget, RunKind kind) -> std::optional<Answer> {
    if (kind == RunKind::SecondPass) throw std::runtime_error("internal fault");
    return Answer{"<?php eval($next_layer_of_code);", std::nullopt};
  });
  auto r2 = d2.run("<?php eval($x);", "g.php");
  ASSERT_TRUE(r2.source);
  EXPECT_EQ(*r2.source, "<?php eval($next_layer_of_code);");
}

// A run that never started for want of memory room leaves the file without its interpreter
// run: that is said with a WARN naming the file and counted for the summary, on either pass.
TEST_F(DispatchTest, ARunGivenNoMemoryRoomIsWarnedAboutAndCounted) {
  struct Case {
    const char* path;
    RunKind not_run;
    std::optional<std::string> want_source;
  };
  // Without room on the first pass there is no source at all. Without room on the second, the
  // first answer stands, but the file is still marked as skipped because part of its work was not
  // done.
  const Case kCases[] = {
      {"first.php", RunKind::PoolJob, std::nullopt},
      {"second.php", RunKind::SecondPass, "<?php eval($layer_two); // first answer"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    VmDispatch d([&](std::string_view, Budget, RunKind kind) -> std::optional<Answer> {
      Answer a{"<?php eval($layer_two); // first answer", std::nullopt};
      // Replaces the whole answer with one marked as not run. That differs from an empty optional,
      // which the dispatch treats as a run without result and does not count.
      if (kind == c.not_run) a = Answer{"", std::nullopt, true};
      return a;
    });
    const auto r = d.run("<?php eval(gzinflate($x));", c.path);
    EXPECT_EQ(r.source, c.want_source);
    EXPECT_TRUE(r.skipped);
    EXPECT_TRUE(logged(
        fmt::format("VM skipped (no memory room for an interpreter run) path=\"{}\"", c.path)));
  }
}

TEST_F(DispatchTest, OverrunningJobIsAbandoned) {
  // Shared with the job, which outlives this test body's wait.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The queued job holds its own copies of the code and of the run function and shares the answer
  // slot, so it can outlast the call that started it. The flag is captured by value for the same
  // reason.
  VmDispatch d(
      [release](std::string_view, Budget, RunKind) -> std::optional<Answer> {
        while (!release->load()) std::this_thread::sleep_for(5ms);
        return Answer{"<?php echo 'far too late for anyone';", std::nullopt};
      },
      fixed_budget(50));
  const auto start = std::chrono::steady_clock::now();
  auto r = d.run("<?php eval($x);", "slow.php");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.source);
  // The waiter allows the 50 ms budget plus 500 ms of grace. The upper limit is wide, so a loaded
  // machine does not fail the test.
  EXPECT_GE(waited, 550ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(logged("VM no useful result path=\"slow.php\" vm_ms="));
  // The abandoned job still holds its slot until it ends, then gives it back once.
  EXPECT_EQ(vm_pending(), 1u);
  // The late answer lands in a slot nobody waits on and is dropped with it. The worker counts as
  // free only after the job and its captures are destroyed.
  release->store(true);
  for (int i = 0; i < 500 && vm_pending() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(vm_pending(), 0u);
}

// A run holds its pool worker until its gate opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    // The flag is tested before sleeping, so a run that arrives after the release passes straight
    // through.
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    // Up to four runs wait on one gate, so waking a single one would leave the others asleep.
    cv.notify_all();
  }
};

std::string thread_name() {
  // Linux allows 15 characters and a terminator for a thread name, and "php-vm-worker-0" has
  // exactly 15. An index of two digits would be too long and the name would not be set.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(DispatchTest, BusyPoolRunsTheFirstPassOnTheScanningThread) {
  auto gate = std::make_shared<Gate>();
  VmDispatch blocking([gate](std::string_view, Budget, RunKind) -> std::optional<Answer> {
    gate->wait();
    return std::nullopt;
  });
  std::vector<std::thread> waiters;
  // Each of the four calls takes one worker. Their waiters may give up after 2000 + 500 ms, but
  // the workers stay taken until the gate opens, so the pool remains full for the rest of the
  // test.
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { blocking.run("<?php eval($x);", "b"); });
  for (int i = 0; i < 500 && vm_pending() < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(vm_pending(), 4u);

  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  std::optional<Budget> given;
  std::optional<RunKind> kind;
  // Plain locals without a lock are enough here, since the run is expected on this very thread and
  // has ended before run returns.
  VmDispatch other(
      [&](std::string_view code, Budget b, RunKind k) -> std::optional<Answer> {
        ran_on = std::this_thread::get_id();
        given = b;
        kind = k;
        EXPECT_EQ(code, "<?php eval($y);");
        return Answer{"<?php echo 'answer of the scanning thread';", std::string("payload")};
      },
      fixed_budget(1234));
  auto r = other.run("<?php eval($y);", "busy.php");
  ASSERT_TRUE(r.source);
  EXPECT_EQ(*r.source, "<?php echo 'answer of the scanning thread';");
  EXPECT_EQ(r.payload, "payload");
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(given, (Budget{1234, 1000}));
  EXPECT_EQ(kind, RunKind::PoolJob);  // a first pass, with the first pass's fallbacks
  EXPECT_EQ(vm_pending(), 4u);        // nothing was queued behind the busy workers
  EXPECT_TRUE(logged("VM pool busy: first pass on the scanning thread path=\"busy.php\""));
  EXPECT_TRUE(logged("VM deobfuscation produced content path=\"busy.php\""));
  EXPECT_FALSE(logged("VM skipped"));
  // Opened only now, because an earlier release would free a worker and let the first pass above
  // go to the pool.
  gate->release();
  for (auto& t : waiters) t.join();
}

// Many scanning threads at once: every file gets its run, the pool never runs more than its
// four, and no more runs are under way than there are scanning threads.
TEST_F(DispatchTest, EveryFileRunsWhateverTheLoad) {
  constexpr int kThreads = 15;
  constexpr int kFilesEach = 20;
  std::atomic<int> runs{0}, in_pool{0}, in_all{0}, most_in_pool{0}, most_in_all{0};
  auto raise = [](std::atomic<int>& now, std::atomic<int>& most) {
    const int n = ++now;
    // Raises the recorded maximum without a lock. A failed exchange loads the current value into
    // m, so the loop ends once this thread has stored n or another has stored something at least
    // as large.
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
  };
  VmDispatch d([&](std::string_view code, Budget, RunKind kind) -> std::optional<Answer> {
    // The answers still contain a top-level eval, so second passes are asked for. Returning
    // nothing keeps the first answer and leaves them out of the counts.
    if (kind != RunKind::PoolJob) return std::nullopt;
    // The kind cannot tell where a run takes place: a first pass on a scanning thread is a PoolJob
    // too. Only the thread's name shows it.
    const bool pooled = thread_name().starts_with("php-vm-worker-");
    if (pooled) raise(in_pool, most_in_pool);
    raise(in_all, most_in_all);
    std::this_thread::sleep_for(1ms);
    ++runs;
    --in_all;
    if (pooled) --in_pool;
    return Answer{std::string(code) + " // unwrapped by the run", std::nullopt};
  });
  std::atomic<int> useful{0};
  std::vector<std::thread> scanners;
  for (int t = 0; t < kThreads; ++t) {
    scanners.emplace_back([&, t] {
      for (int i = 0; i < kFilesEach; ++i) {
        const std::string raw = fmt::format("<?php eval($file_{}_{});", t, i);
        // The text names thread and file, so an answer handed to the wrong waiter would not count
        // as useful.
        if (d.run(raw, "f").source == raw + " // unwrapped by the run") ++useful;
      }
    });
  }
  for (auto& t : scanners) t.join();
  EXPECT_EQ(runs.load(), kThreads * kFilesEach);
  EXPECT_EQ(useful.load(), kThreads * kFilesEach);
  EXPECT_LE(most_in_pool.load(), 4);
  // Holds because a scanning thread waits for its run before it starts the next file. A run of
  // about 1 ms is far from being abandoned, which would let its thread begin another beside it.
  EXPECT_LE(most_in_all.load(), kThreads);
  EXPECT_FALSE(logged("VM skipped"));
}

TEST_F(DispatchTest, FourNamedWorkersWithLargeStacks) {
  std::mutex m;
  std::set<std::thread::id> scanner_ids;
  std::set<std::string> names;
  size_t smallest_stack = SIZE_MAX;
  VmDispatch d([&](std::string_view, Budget, RunKind kind) -> std::optional<Answer> {
    if (kind != RunKind::PoolJob) return std::nullopt;
    pthread_attr_t attr;
    size_t stack = 0;
    // Reads the attributes of the running thread itself, so the stack is the one the worker really
    // got and not the one that was asked for.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    // Keeps workers occupied for a moment so that the load spreads over several of them.
    std::this_thread::sleep_for(2ms);
    std::lock_guard lock(m);
    // Runs a busy pool left to the scanning threads are not the pool's.
    if (scanner_ids.count(std::this_thread::get_id()) != 0) return std::nullopt;
    names.insert(thread_name());
    smallest_stack = std::min(smallest_stack, stack);
    return std::nullopt;
  });
  std::vector<std::thread> scanners;
  {
    // Held until all eight threads are listed. A run that starts meanwhile blocks on the same
    // lock, so no scanning thread can be mistaken for a pool worker because its id was not in yet.
    std::lock_guard lock(m);
    for (int t = 0; t < 8; ++t) {
      scanners.emplace_back([&] {
        for (int i = 0; i < 10; ++i) d.run("<?php eval($x);", "w");
      });
      scanner_ids.insert(scanners.back().get_id());
    }
  }
  for (auto& t : scanners) t.join();
  // Needed for the stack check below: with no pooled run recorded, smallest_stack would still be
  // SIZE_MAX and pass. The count is only bounded from above, as a worker may happen to get no job.
  ASSERT_FALSE(names.empty());
  EXPECT_LE(names.size(), 4u);
  for (const std::string& n : names) {
    EXPECT_TRUE(n == "php-vm-worker-0" || n == "php-vm-worker-1" || n == "php-vm-worker-2" ||
                n == "php-vm-worker-3")
        << n;
  }
  EXPECT_GE(smallest_stack, size_t{16} << 20);
}

}  // namespace
}  // namespace scanner::vm_dispatch

namespace scanner::vm_dispatch {
namespace {

// A run still going when the process exits is waited for, so it never runs on while the
// process tears down what it uses.
TEST(DispatchExit, RunningJobFinishesBeforeExit) {
  // A bare fork copies only the calling thread, so a pool built by earlier tests would reach the
  // child without its workers and jobs would never run. This style starts the binary anew, and the
  // child builds its own pool.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test's child runs this body again: it takes the parent's file from the
  // environment.
  std::string marker;
  if (const char* inherited = std::getenv("QV_VM_EXIT_MARKER")) {
    marker = inherited;
  } else {
    char path[] = "/tmp/qv_vm_exit_XXXXXX";
    // Fills in the X's of the path in place and creates an empty file, which is how a run that
    // never finished would leave it.
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    marker = path;
    ::setenv("QV_VM_EXIT_MARKER", path, 1);
  }
  EXPECT_EXIT(
      {
        VmDispatch d(
            [marker](std::string_view, Budget, RunKind) -> std::optional<Answer> {
              // Longer than the 510 ms the waiter allows, so the job is still running when exit is
              // called. The sleep ignores the stop flag, so only the wait in the exit handler,
              // registered when the pool was built, lets it reach the write below.
              std::this_thread::sleep_for(1500ms);
              if (FILE* f = std::fopen(marker.c_str(), "w")) {
                std::fputs("finished", f);
                std::fclose(f);
              }
              return std::nullopt;
            },
            fixed_budget(10));
        (void)d.run("<?php eval($x);", "exit.php");  // abandoned after 510 ms
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("QV_VM_EXIT_MARKER");
  // Zeroed and read to one byte less than its size, so the text is always terminated, and it is
  // empty when the file cannot be opened.
  char buf[16] = {};
  if (FILE* f = std::fopen(marker.c_str(), "r")) {
    (void)std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
  }
  ::unlink(marker.c_str());
  EXPECT_STREQ(buf, "finished");
}

}  // namespace
}  // namespace scanner::vm_dispatch

namespace scanner::vm_dispatch {
namespace {

// Stopping is for good, so each of these runs in a child process of its own.
TEST(DispatchExit, StopEndsRunsOnWorkersAndScanningThreads) {
  // The child must be a fresh process here too, since the stop flags it sets are never cleared.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Only the stop can end these runs: their deadline and step budget are far away.
        // Four runs on the pool, two on the scanning threads that found it busy; the stop comes
        // once all six are in the interpreter.
        std::atomic<int> started{0};
        VmDispatch d(
            [&](std::string_view code, Budget budget, RunKind kind) {
              // Counted on entry, because the stop must not come before all six have their slots:
              // a take that came later would be refused and that loop would never run.
              ++started;
              return run_php_vm(code, budget, kind);
            },
            [](std::string_view) {
              return Budget{600'000, UINT64_MAX / 2};
            });
        std::vector<std::thread> scanners;
        for (int i = 0; i < 6; ++i) {
          // The script never ends by itself, so these threads can be joined only if the stop
          // reaches the workers and the two scanning threads alike.
          scanners.emplace_back([&] { (void)d.run("<?php while (true) { $i = 1; }", "loop.php"); });
        }
        for (int i = 0; i < 2000 && started < 6; ++i) std::this_thread::sleep_for(5ms);
        const auto t0 = std::chrono::steady_clock::now();
        const bool stopped = stop_all_runs(20s);
        const bool soon = std::chrono::steady_clock::now() - t0 < 10s;
        for (auto& t : scanners) t.join();
        std::atomic<bool> later_ran{false};
        VmDispatch later([&](std::string_view, Budget, RunKind) -> std::optional<Answer> {
          // Must stay false: once the process is stopping, no slot is given out, so the dispatch
          // returns without calling this function at all.
          later_ran = true;
          return std::nullopt;
        });
        const bool later_source = later.run("<?php eval($x);", "later.php").source.has_value();
        std::fprintf(stderr,
                     "started=%d pending=%d stopped=%d soon=%d later_ran=%d later_source=%d\n",
                     started.load(), static_cast<int>(vm_pending()), stopped, soon,
                     later_ran.load(), later_source);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "started=6 pending=0 stopped=1 soon=1 later_ran=0 later_source=0");
}

// A run that does not stop (here: one that never reaches a clock check) must not see the
// statics destroyed under it: the process ends with the status it was given, before them.
TEST(DispatchExit, RunThatCannotStopEndsTheProcessWithoutStaticDestructors) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string marker;
  if (const char* inherited = std::getenv("QV_VM_EXIT_MARKER")) {
    marker = inherited;
  } else {
    char path[] = "/tmp/qv_vm_exit_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    marker = path;
    ::setenv("QV_VM_EXIT_MARKER", path, 1);
  }
  // Leaves a trace exactly when static destructors run. The static object is built inside the
  // EXPECT_EXIT statement, so it exists only in the child and the parent's own exit writes
  // nothing.
  struct DestroyedMarker {
    std::string path;
    ~DestroyedMarker() {
      if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs("destroyed", f);
        std::fclose(f);
      }
    }
  };
  EXPECT_EXIT(
      {
        static DestroyedMarker destroyed{marker};
        static std::atomic<bool> running{false};
        VmDispatch d(
            [](std::string_view, Budget, RunKind) -> std::optional<Answer> {
              // The child waits for this before it stops the runs. With no run under way the stop
              // would succeed at once, and the process would leave through the ordinary exit with
              // status 0.
              running = true;
              // Outlasts the wait for runs at exit and never looks at the stop flag, so
              // stop_runs_before_exit must end the process itself. Status 7, not the 0 of the exit
              // call after it, shows that it did.
              std::this_thread::sleep_for(60s);
              return std::nullopt;
            },
            fixed_budget(10));
        std::thread([&] { (void)d.run("<?php eval($x);", "stuck.php"); }).detach();
        for (int i = 0; i < 2000 && !running; ++i) std::this_thread::sleep_for(5ms);
        stop_runs_before_exit(7);
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
  ::unsetenv("QV_VM_EXIT_MARKER");
  char buf[16] = {};
  if (FILE* f = std::fopen(marker.c_str(), "r")) {
    (void)std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
  }
  ::unlink(marker.c_str());
  // The file must be as empty as mkstemp left it; "destroyed" would mean that static destructors
  // ran while the worker was still busy.
  EXPECT_STREQ(buf, "");
}

}  // namespace
}  // namespace scanner::vm_dispatch

namespace scanner::vm_dispatch {
namespace {

// The memory budget caps the runs at once; a file past the cap waits for a slot, and one that
// gets none in time is skipped with a warning and counted. The budget is process-wide, so this
// runs in a child process.
// The child of the test below.
[[noreturn]] void budget_caps_child() {
  // Room for exactly four runs: the pool's, none on the scanning threads.
  const bool limited = utils::ALLOCATOR.set_limit(4 * run_reservation());
  // The sink below may be called from several threads of the child, so the list it fills needs a
  // lock.
  std::mutex m;
  std::vector<std::string> lines;
  utils::log::set_sink([&](utils::log::Level, std::string_view, std::string_view line) {
    std::lock_guard lock(m);
    lines.emplace_back(line);
  });
  auto gate = std::make_shared<Gate>();
  VmDispatch blocking([gate](std::string_view, Budget, RunKind) -> std::optional<Answer> {
    gate->wait();
    return std::nullopt;
  });
  std::vector<std::thread> waiters;
  // These four calls use up the budget's four slots, one per pool worker. With none left for a
  // scanning thread, the next file can't fall back on its own thread as it could without a limit.
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] { (void)blocking.run("<?php eval($x);", "b"); });
  }
  for (int i = 0; i < 1000 && vm_pending() < 4; ++i) std::this_thread::sleep_for(5ms);

  std::atomic<int> ran{0};
  auto counting = [&](std::string_view, Budget, RunKind) -> std::optional<Answer> {
    ++ran;
    // Contains no eval, so there is no second pass and each file that gets a slot adds exactly one
    // to the count.
    return Answer{"<?php echo 'the answer of a later file';", std::nullopt};
  };
  // Gives up on a slot after 100 ms while the gate is still closed, so this file is certain to be
  // skipped without a run.
  VmDispatch impatient(counting, choose_budget, 100ms);
  const InterpreterResult late = impatient.run("<?php eval($y);", "late.php");
  const bool skipped_source = late.source.has_value();
  const uint64_t counted = late.skipped ? 1 : 0;

  // One that waits long enough gets the first slot given back.
  VmDispatch patient(counting, choose_budget, 60s);
  bool waited_source = false;
  std::thread later(
      [&] { waited_source = patient.run("<?php eval($z);", "z").source.has_value(); });
  // Gives the patient file time to reach its wait, so a count that is still zero afterwards shows
  // that it respected the cap.
  std::this_thread::sleep_for(100ms);
  const int ran_before_release = ran.load();
  gate->release();
  // Joined before the count is read for the report. The opened gate lets the blocked runs end, and
  // the first slot given back wakes this file long before its 60 seconds are over.
  later.join();
  for (auto& t : waiters) t.join();
  bool warned = false;
  {
    std::lock_guard lock(m);
    for (const std::string& l : lines) {
      warned = warned || l.find(
                             "VM skipped (no interpreter slot free) path=\"late.php\" "
                             "waited_ms=100") != std::string::npos;
    }
  }
  // The sink refers to locals of this function, so it is detached once the lines have been
  // searched.
  utils::log::set_sink(nullptr);
  // A failed expectation in the child would not reach the parent's results, so the values are
  // printed and the parent matches the text against standard error.
  std::fprintf(stderr,
               "limited=%d skipped_source=%d counted=%d warned=%d ran_before=%d "
               "waited_source=%d ran=%d\n",
               limited, skipped_source, static_cast<int>(counted), warned, ran_before_release,
               waited_source, ran.load());
  // Ends at once, without exit handlers or static destructors, so the status depends on nothing
  // but reaching this point. Standard error is unbuffered, so the report is already out.
  std::_Exit(0);
}

TEST(DispatchSlots, BudgetCapsRunsAndAFileWithoutASlotIsCounted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // ran=1 is the patient file alone: the late one was counted as skipped and never reached its run
  // function, and ran_before=0 shows that nothing ran beyond the cap while the gate was closed.
  EXPECT_EXIT(budget_caps_child(), ::testing::ExitedWithCode(0),
              "limited=1 skipped_source=0 counted=1 warned=1 ran_before=0 waited_source=1 ran=1");
}

}  // namespace
}  // namespace scanner::vm_dispatch
