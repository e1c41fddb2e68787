// Every web shell of the shared corpus runs file by file under the scanner's per-file
// budgets: no crash, and every run stays within its budget. Skipped when the corpus is absent.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "php_vm_evaluator/php_vm.hpp"

namespace php_vm {
namespace {

namespace fs = std::filesystem;

TEST(CorpusExecution, WebShellsRunWithinTheirBudgets) {
  const fs::path dir = fs::path(QV_CORPUS_DIR) / "webshells";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "no corpus at " << dir;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());

  constexpr uint64_t kSteps = 500'000;
  constexpr size_t kMaxString = 2 * 1024 * 1024;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::vector<std::string> problems;
  size_t ran = 0;

  auto worker = [&] {
    PhpVm vm = PhpVm::create();
    for (size_t i = next++; i < files.size(); i = next++) {
      std::ifstream in(files[i], std::ios::binary);
      std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      vm.reset();
      vm.instruction_limit = kSteps;
      vm.max_string_size = kMaxString;
      vm.max_array_size = 10'000;
      vm.memory_limit = 10 * 1024 * 1024;
      vm.max_eval_depth = 20;
      vm.deadline = PhpVm::Clock::now() + std::chrono::seconds(20);
      auto r = vm.execute(code);
      std::string problem;
      // Past the limit every tick fails once more; the destructor and shutdown phases may
      // each take one.
      if (vm.instruction_count > kSteps + 16) problem = "ran past its step budget";
      if (vm.output.size() > kMaxString) problem = "output past the string-size limit";
      if (!r && r.error().is(value::VmError::Kind::InstructionLimit) &&
          r.error().number() != kSteps && r.error().number() != 1'000'000) {
        problem = "unexpected " + r.error().debug();
      }
      std::lock_guard lock(mu);
      ++ran;
      if (!problem.empty()) problems.push_back(files[i].string() + ": " + problem);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran, files.size());
  for (const auto& p : problems) ADD_FAILURE() << p;
}

}  // namespace
}  // namespace php_vm
