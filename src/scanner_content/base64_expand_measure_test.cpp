/*
 * Checks measure_deflate on compressed samples of known length, on a table of small edge cases and
 * on streams damaged at random. The table and the damaged streams also go through expect_agrees,
 * which holds the verdict against what test_support::inflated_size gives for the same stream and
 * bound. Samples come from a generator with a fixed seed, so a failing index can be run again.
 */
#include "scanner_content/base64_expand_measure.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/zlib_streams.hpp"

namespace scanner::base64_expand {
namespace {

using Verdict = Measure::Verdict;

constexpr std::size_t kBound = 999'999;

std::string compress(const std::string& in, bool zlib_wrapped, int level, int strategy) {
  return test_support::deflate_bytes(
      in, {.zlib_wrapped = zlib_wrapped, .level = level, .strategy = strategy});
}

// A verdict of Fails must be an inflater's refusal too, and a Size the inflater's length
// whenever the inflater accepts the stream.
Verdict expect_agrees(const std::string& stream, bool zlib_wrapped, const std::string& what) {
  const Measure m = measure_deflate(stream, zlib_wrapped, kBound);
  const auto want = test_support::inflated_size(stream, zlib_wrapped, kBound);
  if (m.verdict == Verdict::Fails) {
    EXPECT_FALSE(want.has_value()) << what;
  } else if (m.verdict == Verdict::Size && want) {
    EXPECT_EQ(m.size, *want) << what;
  }
  // Unknown gets here with nothing checked, and so does Size for a stream the inflater refuses; a
  // caller that needs more has to count or compare the verdict.
  return m.verdict;
}

struct Rng {
  std::uint32_t s;
  std::uint32_t next() {
    s = s * 1103515245 + 12345;
    // The low bits of such a generator repeat after a few steps (the lowest just alternates), and
    // callers take small remainders such as `% 4`, so the low eight are dropped.
    return s >> 8;
  }
};

std::string sample(Rng& r, std::size_t len) {
  // Runs, repeats and noise, so that every kind of block and code shows up.
  std::string t;
  while (t.size() < len) {
    switch (r.next() % 4) {
      case 0:
        t.append(1 + r.next() % 3000, static_cast<char>(r.next()));
        break;
      case 1:
        for (std::size_t k = r.next() % 200; k > 0; --k) t.push_back(static_cast<char>(r.next()));
        break;
      case 2:
        if (!t.empty()) {
          const std::size_t from = r.next() % t.size();
          t += t.substr(from, r.next() % 500);
        }
        break;
      default:
        t += "<?php echo $x; ";
    }
  }
  // The last piece may run past `len`; the cut makes the length exact.
  t.resize(len);
  return t;
}

TEST(MeasureDeflate, ReadsTheLengthOfWhatZlibWrites) {
  Rng r{17};
  const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
  for (int i = 0; i < 300; ++i) {
    // Every tenth sample can reach 200,000 bytes, well past deflate's 32 KiB window, yet still
    // under kBound, so Size is the one right verdict.
    const std::size_t len = 1 + r.next() % (i % 10 == 0 ? 200'000 : 5'000);
    const std::string in = sample(r, len);
    const bool wrapped = i % 2 == 1;
    const std::string z =
        compress(in, wrapped, static_cast<int>(r.next() % 10), strategies[r.next() % 5]);
    const Measure m = measure_deflate(z, wrapped, kBound);
    EXPECT_EQ(m.verdict, Verdict::Size) << i;
    EXPECT_EQ(m.size, in.size()) << i;
  }
}

TEST(MeasureDeflate, Bounds) {
  struct Case {
    const char* name;
    std::string stream;
    bool wrapped;
    Verdict verdict;
    std::size_t size;
  };
  const std::string at_bound = compress(std::string(kBound, ' '), false, 9, Z_DEFAULT_STRATEGY);
  const std::string past = compress(std::string(kBound + 1, ' '), false, 9, Z_DEFAULT_STRATEGY);
  const std::string wrapped = compress("echo 1;", true, 6, Z_DEFAULT_STRATEGY);
  // For type 3, 0x07 sets the last-block bit and both type bits. In the stored rows 0x01 is a last
  // block of type 0, then come length 3 and its complement 0xfffc; 0xfefc would belong to length
  // 259. Header 0x789d leaves 1 modulo 31, while 0x78bb divides evenly and is refused for its
  // dictionary bit 0x20.
  const Case cases[] = {
      {"exactly the bound", at_bound, false, Verdict::Size, kBound},
      {"one byte past", past, false, Verdict::Fails, 0},
      {"empty output", compress("", false, 6, Z_DEFAULT_STRATEGY), false, Verdict::Fails, 0},
      {"truncated", at_bound.substr(0, at_bound.size() / 2), false, Verdict::Fails, 0},
      {"no input", "", false, Verdict::Fails, 0},
      {"block type 3", "\x07", false, Verdict::Fails, 0},
      {"stored block",
       std::string("\x01\x03\x00\xfc\xff"
                   "abc",
                   8),
       false, Verdict::Size, 3},
      {"stored lengths disagree",
       std::string("\x01\x03\x00\xfc\xfe"
                   "abc",
                   8),
       false, Verdict::Fails, 0},
      {"zlib wrapped", wrapped, true, Verdict::Size, 7},
      {"zlib without its checksum", wrapped.substr(0, wrapped.size() - 4), true, Verdict::Fails, 0},
      {"zlib header check", "\x78\x9d" + wrapped.substr(2), true, Verdict::Fails, 0},
      {"zlib preset dictionary", "\x78\xbb" + wrapped.substr(2), true, Verdict::Fails, 0},
  };
  for (const auto& c : cases) {
    const Measure m = measure_deflate(c.stream, c.wrapped, kBound);
    EXPECT_EQ(m.verdict, c.verdict) << c.name;
    if (c.verdict == Verdict::Size) {
      EXPECT_EQ(m.size, c.size) << c.name;
    }
    expect_agrees(c.stream, c.wrapped, c.name);
  }
}

TEST(MeasureDeflate, DamagedStreamsNeverContradictTheInflater) {
  Rng r{29};
  int fails = 0, sizes = 0;
  for (int i = 0; i < 3000; ++i) {
    const bool wrapped = i % 2 == 1;
    std::string z =
        compress(sample(r, 1 + r.next() % 3000), wrapped, static_cast<int>(1 + r.next() % 9),
                 i % 3 == 0 ? Z_FIXED : Z_DEFAULT_STRATEGY);
    // Together with `i % 2` this pairs each kind of damage with raw and with wrapped streams, 500
    // streams to a pair.
    switch (i % 3) {
      case 0:
        z[r.next() % z.size()] ^= static_cast<char>(1 << (r.next() % 8));
        break;
      case 1:
        z.resize(r.next() % z.size());
        break;
      default:
        for (char& c : z) c = static_cast<char>(r.next());  // noise
    }
    const Verdict v = expect_agrees(z, wrapped, std::to_string(i));
    fails += v == Verdict::Fails;
    sizes += v == Verdict::Size;
  }
  // expect_agrees checks nothing on Unknown, so without these counts the loop would pass even if
  // no stream were judged.
  EXPECT_GT(fails, 1000);
  EXPECT_GT(sizes, 100);
}

}  // namespace
}  // namespace scanner::base64_expand
