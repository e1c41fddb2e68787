// Shared by the tests of the readers that take a JSON body as it is parsed: random bodies for
// holding a reader against one of the whole document, and a run of a reader in a small heap.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "utils/budget_allocator.hpp"

namespace test_support {

// The pieces of a random JSON text, all drawn from one seeded engine so that a body that
// fails a comparison is the same on every run. A generator of one kind of body derives from it.
class RandomJson {
 public:
  // Objects get fewer than `members` members, arrays fewer than `elements` elements.
  RandomJson(unsigned seed, std::size_t members, std::size_t elements)
      : rng_(seed), members_(members), elements_(elements) {}

  // A number below `n`.
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  // Keys drawn with replacement, so that some objects name one twice; `value(key)` gives each
  // value's text.
  template <std::size_t N, typename F>
  std::string object(const char* const (&keys)[N], F&& value) {
    std::string s = "{";
    const std::size_t n = pick(members_);
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) s += ',';
      const std::string k = keys[pick(N)];
      s += "\"" + k + "\":" + value(k);
    }
    return s + "}";
  }

  template <typename F>
  std::string array(F&& element) {
    std::string s = "[";
    const std::size_t n = pick(elements_);
    for (std::size_t i = 0; i < n; ++i) {
      if (i != 0) s += ',';
      s += element();
    }
    return s + "]";
  }

  // Five times in a hundred, `s` cut short or with one of `strays` put in at a random place,
  // so that some bodies are no JSON at all.
  std::string damaged(std::string s, const char* strays) {
    if (chance(5)) {
      const std::size_t at = pick(s.size() + 1);
      if (chance(50)) {
        s.resize(at);
      } else {
        s.insert(at, 1, strays[pick(std::strlen(strays))]);
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
  std::size_t members_;
  std::size_t elements_;
};

// Reads `body` with `read` (a body to a utils::Result) in a child process whose budget allows
// `allowance` more heap than is in use, and expects it refused with exactly `error`. The child
// exits 0 when it was, 1 when the body was read and 2 on another error; over the budget it
// ends with the budget's fatal message.
template <typename Read>
void expect_refused_within_heap(Read&& read, const std::string& body, const std::string& error,
                                std::size_t allowance) {
  EXPECT_EXIT(
      {
        if (!utils::ALLOCATOR.set_limit(utils::ALLOCATOR.heap_in_use() + allowance)) {
          std::_Exit(3);
        }
        const auto r = read(body);
        if (r) std::_Exit(1);
        if (r.error().message != error) {
          std::fprintf(stderr, "error: %s\n", r.error().message.c_str());
          std::_Exit(2);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "")
      << error;
}

}  // namespace test_support
