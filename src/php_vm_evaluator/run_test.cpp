// The run as a whole: program text choice, ticks, limits, halting, depth and the state the
// façade leaves behind.

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "php_vm/parser.hpp"
#include "php_vm/tokenizer.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_builtins_hooks/execute_via_vm.hpp"
#include "php_vm_builtins_hooks/library.hpp"
#include "php_vm_evaluator/evaluator.hpp"
#include "php_vm_evaluator/evaluator_testing.hpp"

namespace php_vm::evaluator {
namespace {

using testing::run_php;
using K = VmError::Kind;

// Room for all copies is reserved up front, as callers build programs of up to 10000 pieces. A
// count of 0 gives an empty string, which a chain of one operand relies on.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Gives tests a statement list to run on an Evaluator of their own. It bypasses PhpVm::execute, so
// no run budget or builtin deadline is set up and no extraction follows.
ast::StmtList parse(std::string_view code) {
  tokenizer::Tokenizer t(code);
  auto tokens = t.tokenize_with_deadline(std::nullopt);
  EXPECT_TRUE(tokens.has_value());
  parser::Parser p(std::nullopt, *tokens);
  auto r = p.parse();
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// The needles are tried in order of preference, each over the whole text, so position in the text
// matters only between matches of the same needle. Text that already starts with an open tag is
// never searched.
TEST(Run, ProgramTextChoice) {
  struct Case {
    std::string code;
    std::string want;
  };
  // In the first case the text does not begin with a tag, so the search for "<?php" cuts away
  // everything up to "yy " and the short block never runs. Plain text outside tags prints nothing
  // here, hence the empty result for "x".
  const Case cases[] = {
      // "<?php" later wins over an earlier "<? ".
      {"xx <? echo 'short'; ?> yy <?php echo 'long';", "long"},
      {"<?= 'eq' ?>", "eq"},   // used whole
      {"x<?= 'eq' ?>", "eq"},  // no needle: handed over whole, the front end finds the tag
      {"garbage <?php echo 1;", "1"},
      {"x", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto r = run_php(c.code);
    EXPECT_TRUE(r.result.has_value()) << c.code;
    EXPECT_EQ(r.output, c.want) << c.code;
  }
}

TEST(Run, TickAccounting) {
  // An empty list costs nothing; each statement of a list costs two ticks plus its
  // expressions' ticks (one per evaluated node).
  EXPECT_EQ(run_php("<?php ").ticks, 0u);
  // Three statements at two ticks make 6, and their three literals add one each, 9 in all.
  EXPECT_EQ(run_php("<?php 1; 2; 3;").ticks, 6u + 3u);
  // A chain of n concatenated pieces costs two ticks per piece plus one for the chain.
  EXPECT_EQ(run_php("<?php 'a' . 'b' . 'c';").ticks, 2u + 1u + 3u * 2u);
}

TEST(Run, InstructionLimitCarriesTheLimit) {
  // A limit of 0 means no instruction at all, not "unlimited": tick counts first and compares
  // after, so the very first tick is 1 > 0 and fails.
  auto r = run_php("<?php echo 1;", [](PhpVm& vm) { vm.instruction_limit = 0; });
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error(), VmError::instruction_limit(0));
  EXPECT_EQ(r.result.error().to_string(), "instruction limit exceeded (0)");

  // The sum has six literals and five additions, 11 nodes, plus two ticks for the statement: 13 in
  // total, so the 11th tick passes the limit of 10.
  auto r10 = run_php("<?php 1 + 1 + 1 + 1 + 1 + 1;", [](PhpVm& vm) { vm.instruction_limit = 10; });
  ASSERT_FALSE(r10.result.has_value());
  EXPECT_EQ(r10.result.error(), VmError::instruction_limit(10));
}

TEST(Run, GotoSpinEndsWithTheJumpBudget) {
  // One round is a label and a goto, two ticks each. The jump budget allows 1,000,000 rounds and
  // refuses the next jump, after 4 * 1,000,001 = 4,000,004 ticks. That is below the instruction
  // limit, so the error carries the jump budget instead.
  auto r = run_php("<?php a: goto a;", [](PhpVm& vm) { vm.instruction_limit = 5'000'000; });
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error(), VmError::instruction_limit(1'000'000));
  EXPECT_EQ(r.ticks, 4'000'004u);
  // With 1000 ticks only 250 rounds fit, so here the ordinary instruction limit is hit long before
  // the jump budget.
  auto small = run_php("<?php a: goto a;", [](PhpVm& vm) { vm.instruction_limit = 1000; });
  EXPECT_EQ(small.result.error(), VmError::instruction_limit(1000));
}

TEST(Run, DeadlineAlreadyPassed) {
  auto r = run_php("<?php while (true) {}",
                   [](PhpVm& vm) { vm.deadline = PhpVm::Clock::now() - std::chrono::seconds(1); });
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error(), VmError::timeout());
  // execute checks the deadline between its stages, so the run ends before an evaluator exists and
  // no tick is counted.
  EXPECT_EQ(r.ticks, 0u);
}

TEST(Run, DeadlineNoticedOnlyEvery1024Ticks) {
  // Passes while the program runs; a program that ends before its count reaches 1024
  // completes normally, an endless one times out.
  auto soon = [](PhpVm& vm) { vm.deadline = PhpVm::Clock::now() + std::chrono::milliseconds(20); };
  auto busy = run_php("<?php $i = 0; while (true) { $i++; }", soon);
  ASSERT_FALSE(busy.result.has_value());
  EXPECT_EQ(busy.result.error(), VmError::timeout());
  // tick reads the clock when the count is a multiple of 1024, and this program calls no builtin,
  // so a timeout in the loop must leave the count on such a multiple.
  EXPECT_EQ(busy.ticks % 1024, 0u);
}

TEST(Run, BuiltinRunStateIsClearedOnEveryWayOut) {
  builtins::set_vm_deadline(std::nullopt);
  run_php("<?php echo 1;",
          [](PhpVm& vm) { vm.deadline = PhpVm::Clock::now() + std::chrono::hours(1); });
  // The deadline was an hour ahead and cannot have expired, so an empty value here means the guard
  // in execute cleared it.
  EXPECT_FALSE(builtins::vm_deadline().has_value());
  // Early return: the deadline has passed before parsing.
  run_php("<?php echo 1;",
          [](PhpVm& vm) { vm.deadline = PhpVm::Clock::now() - std::chrono::hours(1); });
  EXPECT_FALSE(builtins::vm_deadline().has_value());
  // SIZE_MAX is the budget's state outside a run: no memory limit. It must be back even when
  // execute returned before evaluating.
  EXPECT_EQ(value::run_budget().memory_limit, SIZE_MAX);
}

TEST(Run, DieStopsLoopsOnceSomethingWasCaptured) {
  // The capture is planted before the run, as if the program had already produced one. The
  // instruction limit makes a loop that die fails to stop end with an error rather than spin.
  auto captured = [](PhpVm& vm) {
    vm.eval_captures.push_back("payload");
    vm.instruction_limit = 100'000;
  };
  auto r = run_php("<?php while (1) { echo 'x'; die('!'); } echo 'after';", captured);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  // One pass of the loop prints "x", die prints its argument, and neither a second pass nor the
  // statement after the loop runs.
  EXPECT_EQ(r.output, "x!");
  // Without a capture die only prints and the run goes on.
  auto plain = run_php("<?php die('a'); echo 'b';");
  EXPECT_EQ(plain.output, "ab");
  for (const char* loop : {"<?php for (;;) { die(); }", "<?php do { die(); } while (1);",
                           "<?php $a = [1, 2, 3]; foreach ($a as $v) { echo $v; exit; }"}) {
    auto l = run_php(loop, captured);
    EXPECT_TRUE(l.result.has_value()) << loop;
    // A count this low shows the loop stopped in its first passes.
    EXPECT_LT(l.ticks, 100u) << loop;
  }
}

TEST(Run, ExpressionDepthLimit) {
  // The sum is left-associative, so n operands nest n deep: 4095 additions inside one another plus
  // the innermost literal reach exactly the limit of 4096, and one more operand passes it.
  auto chain = [](size_t operands) { return "<?php echo " + repeat("1+", operands - 1) + "1;"; };
  auto ok = run_php(chain(4096));
  ASSERT_TRUE(ok.result.has_value()) << ok.result.error().debug();
  EXPECT_EQ(ok.output, "4096");
  auto deep = run_php(chain(4097));
  ASSERT_FALSE(deep.result.has_value());
  EXPECT_EQ(deep.result.error().debug(), "ParseError(\"expression evaluation depth exceeded\")");
  // The counter is back to zero after a failure: the same evaluator goes on evaluating.
  PhpVm vm;
  Evaluator ev(vm);
  auto stmts = parse(chain(4097));
  EXPECT_FALSE(ev.exec_stmts(stmts).has_value());
  // Each level has to give its count back on the error path too; a leftover would shrink the depth
  // available to later expressions of the same evaluator.
  EXPECT_EQ(ev.expr_depth, 0u);
}

// Concatenation is evaluated as one flat chain, not as nested pairs. Its 10000 pieces would
// otherwise pass the expression depth limit of 4096.
TEST(Run, LongConcatenationChainIsNotDeep) {
  std::string code = "<?php echo " + repeat("'a' . ", 9999) + "'a';";
  auto r = run_php(code);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  EXPECT_EQ(r.output, std::string(10000, 'a'));
}

// Carries the program into the thread and its result back out through the single void pointer that
// pthread_create passes.
struct ThreadRun {
  std::string code;
  testing::RunResult result{std::expected<PhpValue, VmError>(PhpValue()), {}, 0};
};

// Runs the program on a thread with a small stack, as a worker might have.
testing::RunResult run_on_small_stack(const std::string& code, size_t stack_bytes) {
  // Lives in this frame while the thread uses it, so the join below must come before the result is
  // read or the function returns.
  ThreadRun tr;
  tr.code = code;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t th;
  // The lambda captures nothing, which lets it convert to the plain function pointer
  // pthread_create expects.
  pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        auto* t = static_cast<ThreadRun*>(p);
        t->result = run_php(t->code);
        return nullptr;
      },
      &tr);
  pthread_join(th, nullptr);
  pthread_attr_destroy(&attr);
  return std::move(tr.result);
}

TEST(Run, TenThousandNestedBlocksOnASmallStack) {
  std::string code = "<?php " + repeat("if (1) { ", 10000) + "echo 'deep';" + repeat("}", 10000);
  // 256 KiB over 10000 levels is about 26 bytes a level, too little for a stack frame each, so
  // nested blocks cannot depend on the thread's own stack alone. They do not count as expression
  // depth either.
  auto r = run_on_small_stack(code, 256 * 1024);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().debug();
  EXPECT_EQ(r.output, "deep");
}

TEST(Run, TryCatchTurnsErrorsIntoExceptionObjects) {
  auto r = run_php(
      "<?php try { throw 42; } catch (A $e) { echo $e->message, '|', $e->code; } "
      "catch (B $f) { echo 'second'; }");
  // Class A is never declared and still catches: the first clause takes the error whatever class
  // it names. The message is the error's full text with its prefix, and the code is 0.
  EXPECT_EQ(r.output, "runtime error: 42|0");
  // The budgets are not catchable.
  auto spin = run_php(
      "<?php try { while (1) {} } catch (Exception $e) { echo 'no'; } "
      "finally { echo 'fin'; }",
      [](PhpVm& vm) { vm.instruction_limit = 1000; });
  // An exhausted budget passes through the catch clause and comes out of the run unchanged;
  // otherwise a program could loop on past its limit.
  EXPECT_EQ(spin.result.error(), VmError::instruction_limit(1000));
  auto uncaught = run_php("<?php throw 'boom';");
  EXPECT_EQ(uncaught.result.error().to_string(), "runtime error: boom");
}

TEST(Run, ArraySizeLimit) {
  auto limit3 = [](PhpVm& vm) { vm.max_array_size = 3; };
  struct Case {
    const char* code;
    // The entry count that was refused, or nothing when the program must succeed.
    std::optional<uint64_t> fails_with;
  };
  // An element write is counted as one entry more even when the key exists: $a[0] = 9 on three
  // entries is checked as 3 + 1 = 4 and fails. An array literal is measured by the entries it
  // really holds, so repeated keys pass.
  const Case cases[] = {
      {"<?php $a = [1, 2, 3]; $a[] = 4;", 4},
      {"<?php $a = [1, 2, 3]; $a[0] = 9;", 4},
      {"<?php $a = ['x', 'y', 'z']; $a[0] .= 'q';", 4},
      {"<?php $a = [1, 2, 3, 4];", 4},
      // A repeated key replaces: the array never holds more than two entries.
      {"<?php $a = [1, 1 => 2, 1 => 3, 1 => 4];", std::nullopt},
      {"<?php $a = [1, 2, 3];", std::nullopt},
      // Nested writes, $GLOBALS writes and list assignments are bounded too.
      {"<?php $b[0] = [1, 2, 3]; $b[0][] = 4;", 4},
      {"<?php $b['x']['y'] = 1; $b['x']['z'] = 2; $b['x']['w'] = 3; $b['x']['v'] = 4;", 4},
      {"<?php list($a[], $a[], $a[], $a[]) = [1, 2, 3, 4];", 4},
  };
  for (const auto& c : cases) {
    auto r = run_php(c.code, limit3);
    if (c.fails_with) {
      ASSERT_FALSE(r.result.has_value()) << c.code;
      EXPECT_EQ(r.result.error(), VmError::array_size_limit(*c.fails_with)) << c.code;
    } else {
      EXPECT_TRUE(r.result.has_value()) << c.code;
    }
  }
  // The global table counts as an array for $GLOBALS writes of new names.
  auto g = run_php("<?php $GLOBALS['n1'] = 1;", [](PhpVm& vm) { vm.max_array_size = 8; });
  ASSERT_FALSE(g.result.has_value());
  // Only the kind is compared, since the number in the error depends on how many names the global
  // table already holds.
  EXPECT_TRUE(g.result.error().is(K::ArraySizeLimit));
  auto none = run_php("<?php $a[] = 1;", [](PhpVm& vm) { vm.max_array_size = 0; });
  // With a limit of 0 even the first append is refused, as 0 + 1 = 1.
  EXPECT_EQ(none.result.error(), VmError::array_size_limit(1));
}

TEST(Run, StringSizeLimitBeforeEveryGrowth) {
  auto limit = [](PhpVm& vm) {
    vm.max_string_size = 1000;
    vm.instruction_limit = 1'000'000;
  };
  // Sizes are checked before growing. Doubling goes from 512 to a refused 1024; the echo loop
  // fills 1000 bytes in 100 rounds and the next is refused; the element append stops at 997, as
  // 1001 is too long.
  for (const char* code :
       {"<?php $s = 'x'; while (1) { $s .= $s; }", "<?php $s = 'x'; while (1) { $s = $s . $s; }",
        "<?php $s = 'xxxxxxxxxx'; while (1) { echo $s; }",
        "<?php $a = ['x']; while (1) { $a[0] .= 'yyyy'; }"}) {
    auto r = run_php(code, limit);
    ASSERT_FALSE(r.result.has_value()) << code;
    // Unlike the array error, this one carries the limit and not the size that was asked for.
    EXPECT_EQ(r.result.error(), VmError::string_size_limit(1000)) << code;
    EXPECT_LE(r.output.size(), 1000u);
  }
}

TEST(Run, MemoryLimitIsARealByteCount) {
  // Many strings below the string-size limit that together pass the memory limit.
  auto r = run_php(
      "<?php $t = 'abcdefghijklmnopqrstuvwxyz0123456789'; $i = 0; "
      "while (1) { $a[$i] = $t . $i; $t .= 'x'; $i++; }",
      [](PhpVm& vm) {
        // The other limits are set high enough that memory runs out first: the strings grow by a
        // byte or so per round, so their sum passes 256 KiB within a thousand rounds, while each
        // is still about a kilobyte.
        vm.memory_limit = 256 * 1024;
        vm.max_array_size = 1'000'000;
        vm.max_string_size = 1 << 20;
        vm.instruction_limit = 100'000'000;
      });
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error(), VmError::memory_limit(256 * 1024));
}

TEST(Run, OutputCountsAgainstTheMemoryLimit) {
  auto r =
      run_php("<?php $s = '" + std::string(1000, 'o') + "'; while (1) { echo $s; }", [](PhpVm& vm) {
        vm.memory_limit = 64 * 1024;
        vm.max_string_size = 1 << 20;
        vm.instruction_limit = 10'000'000;
      });
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error(), VmError::memory_limit(64 * 1024));
  // write_output checks the memory before it appends, so at most 65 pieces of 1000 bytes fit under
  // 65536.
  EXPECT_LE(r.output.size(), 64u * 1024u);
}

TEST(Run, ResetKeepsLimitsAndEmptiesResults) {
  PhpVm vm;
  vm.max_array_size = 7;
  vm.eval_captures.push_back("x");
  vm.output = "o";
  vm.ob_stack.push_back("b");
  vm.globals_tables["_t_"] = {"a"};
  vm.instruction_count = 5;
  vm.deadline = PhpVm::Clock::now();
  ASSERT_NE(vm.get_pcre("a+", true, false, false), nullptr);
  EXPECT_EQ(vm.get_pcre("(", false, false, false), nullptr);
  vm.reset();
  // The cache key is the pattern body followed by letters for the switches that are on, so the
  // caseless "a+" is stored as "a+i" and the plain "a+" is a different entry.
  EXPECT_TRUE(vm.pcre_cache.contains("a+i"));
  EXPECT_FALSE(vm.pcre_cache.contains("a+"));
  EXPECT_TRUE(vm.eval_captures.empty());
  EXPECT_TRUE(vm.output.empty());
  EXPECT_TRUE(vm.ob_stack.empty());
  EXPECT_TRUE(vm.globals_tables.empty());
  EXPECT_EQ(vm.instruction_count, 0u);
  EXPECT_FALSE(vm.deadline.has_value());
  EXPECT_EQ(vm.max_array_size, 7u);
}

TEST(Run, InlineHtmlOnlyReachesAnOpenBuffer) {
  PhpVm vm;
  // Opened by hand before the run. execute does not reset the instance, so the program starts with
  // this buffer in place.
  vm.ob_stack.emplace_back();
  ASSERT_TRUE(vm.execute("<?php echo 'a'; ?>html<?php echo 'b';").has_value());
  EXPECT_EQ(vm.ob_stack.back(), "ahtmlb");
  // A buffer still open when the program ends is not flushed into output; its text stays in
  // ob_stack.
  EXPECT_EQ(vm.output, "");
}

TEST(Run, PostRunExtraction) {
  std::string payload = "eval(" + std::string(195, 'a');  // 200 bytes with a marker
  // A run that ends with an uncaught exception is still extracted.
  PhpVm thrown;
  // execute runs the extraction before it returns the error, so a late failure does not lose the
  // payload.
  EXPECT_FALSE(thrown.execute("<?php $p = '" + payload + "'; throw 'late';").has_value());
  ASSERT_EQ(thrown.eval_captures.size(), 1u);
  EXPECT_EQ(thrown.eval_captures[0], payload);
  PhpVm vm;
  (void)vm.execute("<?php $p = '" + payload +
                   "'; $_tbl_ = ['x', '', null, [1], 'y']; $__ = ['z'];");
  ASSERT_EQ(vm.eval_captures.size(), 1u);
  EXPECT_EQ(vm.eval_captures[0], payload);
  ASSERT_TRUE(vm.globals_tables.contains("_tbl_"));
  // The empty string and null are left out, which shifts the later indexes, and a nested array
  // becomes the text "Array".
  EXPECT_EQ(vm.globals_tables["_tbl_"], (std::vector<std::string>{"x", "Array", "y"}));
  // A name of two underscores with nothing between them does not count as a table.
  EXPECT_FALSE(vm.globals_tables.contains("__"));

  struct Case {
    std::string value;
    bool extracted;
  };
  // Each edge is tested from both sides: 5 + 194 = 199 bytes is one too short, 50 of 200 non-text
  // bytes is exactly 25 % and passes, and 51 of 200 is refused.
  const Case cases[] = {
      {"eval(" + std::string(194, 'a'), false},                           // 199 bytes
      {"eval(" + std::string(145, 'a') + std::string(50, '\x01'), true},  // 25 % non-text
      {"eval(" + std::string(144, 'a') + std::string(51, '\x01'), false},
      {std::string(300, 'a'), false},  // no marker
  };
  for (const auto& c : cases) {
    PhpVm v;
    v.reset();
    std::string code = "<?php $p = \"";
    // The control byte is written as a PHP escape, so the program stays plain text and the byte
    // appears when the double-quoted string is evaluated.
    for (char ch : c.value) code += ch == '\x01' ? std::string("\\x01") : std::string(1, ch);
    code += "\";";
    ASSERT_TRUE(v.execute(code).has_value());
    EXPECT_EQ(v.eval_captures.size(), c.extracted ? 1u : 0u) << c.value.size();
  }
  // Output of more than 50 bytes prevents the extraction.
  PhpVm noisy;
  (void)noisy.execute("<?php echo '" + std::string(51, 'o') + "'; $p = '" + payload + "';");
  // One byte over the 50 allowed, with the same payload that was extracted above.
  EXPECT_TRUE(noisy.eval_captures.empty());
}

}  // namespace
}  // namespace php_vm::evaluator

namespace php_vm::evaluator {
namespace {

// The layers below the builtin library reach it once an interpreter has been built.
TEST(PhpVmLibrary, BuildingAnInterpreterInstallsTheBuiltinLibrary) {
  const std::vector<std::string> args = {"ab"};
  // Earlier tests in the process may have installed the library already, so it is removed first to
  // make the lookup below fail.
  const builtins::Library* before = builtins::install_library(nullptr);
  EXPECT_EQ(builtins::execute_via_vm("strrev", args), std::nullopt);
  PhpVm vm;
  // No program has run: the constructor alone installs the library, which also puts it back for
  // later tests.
  EXPECT_EQ(builtins::execute_via_vm("strrev", args), "ba");
  EXPECT_NE(builtins::installed_library(), nullptr);
  (void)before;
}

}  // namespace
}  // namespace php_vm::evaluator
