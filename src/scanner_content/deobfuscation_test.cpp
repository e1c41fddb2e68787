// The whole deobfuscation of the fixture files: the interpreter run with the scanner's
// limits, the reconstructed source around the payload, and the content pipeline finding the
// payload with the interpreter stage and not without it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "php_vm_evaluator/php_vm.hpp"
#include "scanner_content/base64_expand.hpp"
#include "scanner_content/content.hpp"
#include "scanner_content/content_db_testing.hpp"
#include "scanner_vm_dispatch/vm_dispatch.hpp"
#include "tests/support/obfuscated_php.hpp"

namespace scanner {
namespace {

using vm_dispatch::Budget;

// A fresh VM runs each fixture, and the source is rebuilt from that same VM afterwards, so no
// state carries over from one fixture to the next.
TEST(Deobfuscation, ReconstructedSourceKeepsTheCleanCodeAroundThePayload) {
  for (const auto& f : test_support::obfuscated_php_fixtures()) {
    SCOPED_TRACE(f.name);
    php_vm::PhpVm vm;
    // The budget is chosen from the fixture's own content and applied before execute, so the run
    // is held to it from the start.
    vm_dispatch::prepare_run(vm, vm_dispatch::choose_budget(f.content));
    auto r = vm.execute(f.content);
    // An empty run_error means the run must succeed; otherwise the error text must match exactly.
    // Both cases go on to the reconstruction below, which has to work after a failed run too.
    if (f.run_error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().to_string(), f.run_error);
    }
    // Compared as two booleans, so a marker printed by a fixture whose payload should not run
    // fails as well.
    EXPECT_EQ(vm.output.find(f.marker) != std::string::npos, f.payload_runs) << vm.output;

    auto src = vm.reconstruct_source(f.content);
    ASSERT_TRUE(src.has_value());
    // A missing text gives npos, the largest size_t. That is why second needs no check of its own:
    // as npos it could not be less than payload.
    const size_t first = src->find("$site_name = 'Example shop';");
    const size_t second = src->find("$page_items = array(3, 5, 8);");
    const size_t payload = src->find("echo \"" + f.marker + "\";");
    const size_t suffix =
        src->find("<div class=\"footer\">All rights reserved, Example shop</div>");
    EXPECT_NE(first, std::string::npos) << *src;
    EXPECT_NE(payload, std::string::npos) << *src;
    EXPECT_NE(suffix, std::string::npos) << *src;
    EXPECT_LT(first, second) << *src;
    EXPECT_LT(second, payload) << *src;
    EXPECT_LT(payload, suffix) << *src;
  }
}

TEST(Deobfuscation, PipelineFindsThePayloadOnlyWithTheInterpreter) {
  // The pattern wants the marker in a literal echo, such as echo "MARKER_12", so a payload that is
  // still encoded does not match.
  auto db = content_test::make_db({.php = {{"~echo\\s*\"MARKER_[0-9]+\"~", "Marker", 9101}}});
  auto interpreter = std::make_shared<vm_dispatch::VmDispatch>(vm_dispatch::run_php_vm);
  for (bool deobfuscate : {true, false}) {
    content::ContentComponents c;
    c.db = db;
    c.interpreter = interpreter;
    content::ContentOptions o;
    o.deobfuscate = deobfuscate;
    ContentScanner scanner(std::move(c), o);
    for (const auto& f : test_support::obfuscated_php_fixtures()) {
      SCOPED_TRACE(f.name + (deobfuscate ? " with" : " without"));
      detection::DetectionContext ctx{"/srv/" + f.name + ".php", f.content.size(), 0, 0};
      auto r = scanner.scan_content_core(f.content, ctx.report_path, "php", ctx);
      ASSERT_TRUE(r.has_value());
      // A bare eval(base64_decode('...')) is opened by the inline base64 expansion, which
      // runs with or without the interpreter.
      const bool plain_expands =
          base64_expand::expand_inline_base64_evals(f.content).find(f.marker) != std::string::npos;
      EXPECT_EQ(plain_expands, f.plain_base64);
      // With the interpreter every fixture must be found; without it, only those the inline
      // expansion opens, so a finding in any other fixture fails the test.
      EXPECT_EQ(r->has_value(), deobfuscate || plain_expands);
      if (deobfuscate && r->has_value()) {
        EXPECT_EQ((*r)->front().signature_name, "Marker");
      }
    }
  }
}

// Fifteen scanning threads over the same files find exactly what one thread finds: the
// interpreter runs for every file, on a pool worker or on the scanning thread itself.
TEST(Deobfuscation, EveryPayloadFoundOnFifteenThreads) {
  auto db = content_test::make_db({.php = {{"~echo\\s*\"MARKER_[0-9]+\"~", "Marker", 9101}}});
  auto interpreter = std::make_shared<vm_dispatch::VmDispatch>(vm_dispatch::run_php_vm);
  content::ContentComponents c;
  c.db = db;
  c.interpreter = interpreter;
  content::ContentOptions o;
  o.deobfuscate = true;
  // One const scanner serves all threads, so its components and the interpreter are shared, not
  // copied per thread.
  const ContentScanner scanner(std::move(c), o);
  const auto fixtures = test_support::obfuscated_php_fixtures();
  constexpr int kThreads = 15;
  constexpr int kRounds = 3;
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (const auto& f : fixtures) {
          // Thread, round and name make each path distinct, for example /srv/3/0/ for the fourth
          // thread's first round.
          const std::string path = fmt::format("/srv/{}/{}/{}.php", t, round, f.name);
          detection::DetectionContext ctx{path, f.content.size(), 0, 0};
          auto r = scanner.scan_content_core(f.content, path, "php", ctx);
          EXPECT_TRUE(r.has_value() && r->has_value()) << path;
          if (r.has_value() && r->has_value() && (*r)->front().signature_name == "Marker") ++found;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Each fixture counts once per thread and round, 15 * 3 = 45 times, so a single miss or wrong
  // name lowers the total.
  EXPECT_EQ(found.load(), kThreads * kRounds * static_cast<int>(fixtures.size()));
}

}  // namespace
}  // namespace scanner
