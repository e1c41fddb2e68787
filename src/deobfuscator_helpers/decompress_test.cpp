/*
 * Checks the decompressing functions gzinflate, gzuncompress, gzdecode and bzdecompress against
 * streams built on the spot with zlib and libbz2. The tests go through execute_wrapper_core, where
 * compressed bytes must first be packed as byte text, or call the functions directly with raw
 * bytes. They cover round trips, damaged streams, gzip trailers, the size limit with its log
 * message, and the refusal of input that is mostly unused. LogCapture objects live in small
 * scopes, so a message check looks at one call.
 */
#include <bzlib.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "deobfuscator_helpers/decode_ops.hpp"
#include "deobfuscator_helpers/limits.hpp"
#include "deobfuscator_helpers/safe_exec.hpp"
#include "tests/support/log_capture.hpp"
#include "utils/log.hpp"

namespace deobfuscator::helpers::safe_exec {
namespace {

using decode_ops::byte_view;
using decode_ops::bytes_to_byte_text;

// window_bits: -15 raw DEFLATE, 15 zlib, 31 gzip.
std::string deflate_with(std::string_view data, int window_bits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflate is called once with Z_FINISH, so the buffer must hold the whole stream; with a short
  // one the call could not reach Z_STREAM_END. The 64 bytes are slack on top of the bound.
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string bzip(std::string_view data) {
  // libbz2 needs room for the input plus 1 % plus 600 bytes in the worst case; the 1024 more cover
  // the rounding of the division.
  std::vector<char> out(data.size() + data.size() / 100 + 600 + 1024);
  auto len = static_cast<unsigned>(out.size());
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.data()),
                                     static_cast<unsigned>(data.size()), 9, 0, 0),
            BZ_OK);
  return std::string(out.data(), len);
}

using test_support::LogCapture;

const std::string kPayload = "<?php eval($_POST['x']); ?> and some more text to compress well";

TEST(Decompressors, RoundTripThroughTheSafeFunctions) {
  struct Case {
    std::string name;
    std::string compressed;
  } cases[] = {
      {"gzinflate", deflate_with(kPayload, -15)},
      {"gzuncompress", deflate_with(kPayload, 15)},
      {"gzdecode", deflate_with(kPayload, 31)},
      {"bzdecompress", bzip(kPayload)},
  };
  for (const auto& c : cases) {
    // The wrapper takes the byte view of its argument; raw compressed bytes passed as they are
    // could be read as UTF-8 sequences and lose bytes.
    const std::vector<std::string> args = {bytes_to_byte_text(c.compressed)};
    EXPECT_EQ(execute_wrapper_core(c.name, args), kPayload) << c.name;
  }
  // Output bytes from 0x80 up come back as byte text.
  const std::string high("\x00\xE9\xFF", 3);
  EXPECT_EQ(gzuncompress(deflate_with(high, 15)), bytes_to_byte_text(high));
}

TEST(Decompressors, TruncatedOrCorruptStreamsGiveNoResult) {
  std::string data;
  for (int i = 0; i < 2000; ++i) data += std::to_string(i * 7919 % 1000) + ",";
  struct Case {
    std::string name;
    std::string compressed;
  } cases[] = {
      {"gzinflate", deflate_with(data, -15)},
      {"gzuncompress", deflate_with(data, 15)},
      {"gzdecode", deflate_with(data, 31)},
      {"bzdecompress", bzip(data)},
  };
  for (const auto& c : cases) {
    const std::string& z = c.compressed;
    // The step grows with the position: cuts 0 to 8 are tried one by one, then 10, 12, 14, 16, 19,
    // so the header is covered densely and the long body cheaply. The cut stays below the full
    // size, so a part is missing each time.
    for (std::size_t cut = 0; cut < z.size(); cut += 1 + cut / 8) {
      const std::vector<std::string> args = {bytes_to_byte_text(z.substr(0, cut))};
      EXPECT_EQ(execute_wrapper_core(c.name, args), std::nullopt) << c.name << " cut " << cut;
    }
    std::string corrupt = z;
    for (std::size_t i = z.size() / 3; i < z.size() / 3 + 8; ++i) corrupt[i] ^= 0x5A;
    const std::vector<std::string> args = {bytes_to_byte_text(corrupt)};
    // Raw DEFLATE has no checksum, so damage may decode to other bytes; the test only demands that
    // the original data does not come back.
    EXPECT_NE(execute_wrapper_core(c.name, args), data) << c.name;
  }
}

TEST(Gzdecode, ReadsTheFirstMemberAndChecksItsTrailer) {
  const std::string member = deflate_with("first", 31);
  EXPECT_EQ(gzdecode_bounded(member + "garbage after the member", 1000), "first");
  EXPECT_EQ(gzdecode_bounded(member + deflate_with("second", 31), 1000), "first");
  std::string bad_crc = member;
  // The gzip trailer is 4 bytes of CRC-32 and 4 bytes of length, so size - 8 is the first CRC byte
  // and size - 4 below the first length byte.
  bad_crc[bad_crc.size() - 8] ^= 1;
  EXPECT_EQ(gzdecode_bounded(bad_crc, 1000), std::nullopt);
  std::string bad_len = member;
  bad_len[bad_len.size() - 4] ^= 1;
  EXPECT_EQ(gzdecode_bounded(bad_len, 1000), std::nullopt);
  EXPECT_EQ(gzdecode_bounded(deflate_with("raw", -15), 1000), std::nullopt);  // no header
}

TEST(GzinflateBounded, ExactlyTheLimitIsAcceptedOneByteMoreIsRefused) {
  // With a read size of 8192 this is 24576 + 1000 = 25576, the number in the messages below; the
  // 1000 keep the limit off a multiple of the read size.
  constexpr std::size_t kLimit = 3 * limits::kDecompressReadSize + 1000;
  const std::string exact(kLimit, 'A');
  {
    LogCapture log("quorvane::deobfuscator=trace");
    const auto out = gzinflate_bounded(deflate_with(exact, -15), kLimit);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->size(), kLimit);
    EXPECT_FALSE(log.contains("limit exceeded"));
  }
  {
    LogCapture log("quorvane::deobfuscator=trace");
    EXPECT_EQ(gzinflate_bounded(deflate_with(exact + "A", -15), kLimit), std::nullopt);
    EXPECT_TRUE(
        log.contains("gzinflate: Decompression limit exceeded (25577 > 25576 bytes), aborting"))
        << (log.lines().empty() ? "" : log.lines()[0]);
  }
  {
    LogCapture log("quorvane::deobfuscator=trace");
    EXPECT_EQ(gzdecode_bounded(deflate_with(exact + "A", 31), kLimit), std::nullopt);
    EXPECT_TRUE(
        log.contains("gzdecode: Decompression limit exceeded (25577 > 25576 bytes), aborting"));
  }
  // The zlib and bzip2 forms take the same bound.
  EXPECT_EQ(gzuncompress_bounded(deflate_with(exact, 15), kLimit), exact);
  EXPECT_EQ(bzdecompress_bounded(bzip(exact), kLimit), exact);
  {
    LogCapture log("quorvane::deobfuscator=trace");
    EXPECT_EQ(gzuncompress_bounded(deflate_with(exact + "A", 15), kLimit), std::nullopt);
    EXPECT_TRUE(
        log.contains("gzuncompress: Decompression limit exceeded (25577 > 25576 bytes), aborting"));
  }
  {
    LogCapture log("quorvane::deobfuscator=trace");
    EXPECT_EQ(bzdecompress_bounded(bzip(exact + "A"), kLimit), std::nullopt);
    EXPECT_TRUE(
        log.contains("bzdecompress: Decompression limit exceeded (25577 > 25576 bytes), aborting"));
  }
}

// A final stored block of 10 bytes: 15 bytes of DEFLATE data.
std::string stored_block() {
  // 0x01 marks a final, stored block, 0x0A 0x00 is the length 10 and 0xF5 0xFF its complement. The
  // explicit 5 is needed because the literal holds a zero byte.
  std::string s("\x01\x0A\x00\xF5\xFF", 5);
  return s + "0123456789";
}

TEST(GzinflateBounded, LowInputConsumptionIsRejectedOnlyForLongInput) {
  {
    LogCapture log("quorvane::deobfuscator=trace");
    EXPECT_EQ(gzinflate_bounded(stored_block() + std::string(185, '#'), 1000), std::nullopt);
    EXPECT_TRUE(
        log.contains("gzinflate: Low input consumption (15/200 = 7.5%), likely not valid "
                     "DEFLATE data"))
        << (log.lines().empty() ? "" : log.lines()[0]);
  }
  EXPECT_EQ(gzinflate_bounded(stored_block() + std::string(35, '#'), 1000), "0123456789");
  // 100 bytes exactly still passes; 10 % consumed passes too.
  EXPECT_EQ(gzinflate_bounded(stored_block() + std::string(85, '#'), 1000), "0123456789");
  // 15 / 150 is exactly 10 %, so refusal starts below that share.
  EXPECT_EQ(gzinflate_bounded(stored_block() + std::string(135, '#'), 1000), "0123456789");
}

TEST(Decompressors, LimitIsOneHundredMebibytes) { EXPECT_EQ(max_decompress_size(), 104'857'600u); }

// Bomb-sized inputs take seconds and hundreds of MiB: run with QV_SLOW_TESTS=1.
TEST(DecompressorsSlow, HundredMebibyteBoundOnRealBombs) {
  if (std::getenv("QV_SLOW_TESTS") == nullptr) GTEST_SKIP() << "set QV_SLOW_TESTS=1";
  const std::size_t limit = max_decompress_size();
  std::string zeros(limit, '\0');
  struct Case {
    std::string name;
    int bits;  // 0: bzip2
  } cases[] = {{"gzinflate", -15}, {"gzuncompress", 15}, {"gzdecode", 31}, {"bzdecompress", 0}};
  for (const auto& c : cases) {
    const std::vector<std::string> exact = {
        bytes_to_byte_text(c.bits ? deflate_with(zeros, c.bits) : bzip(zeros))};
    // One buffer serves both sizes: it grows by a byte for the refused stream and must shrink
    // again before the next case starts at the limit.
    zeros.push_back('\0');
    const std::vector<std::string> over = {
        bytes_to_byte_text(c.bits ? deflate_with(zeros, c.bits) : bzip(zeros))};
    zeros.pop_back();
    const auto ok = execute_wrapper_core(c.name, exact);
    ASSERT_TRUE(ok.has_value()) << c.name;
    EXPECT_EQ(ok->size(), limit) << c.name;
    // Opened after the accepted call so that the message can only come from the refused one.
    LogCapture log("quorvane::deobfuscator=trace");
    EXPECT_EQ(execute_wrapper_core(c.name, over), std::nullopt) << c.name;
    EXPECT_TRUE(
        log.contains(c.name + ": Decompression limit exceeded (104857601 > 104857600 bytes)"))
        << c.name;
  }
}

}  // namespace
}  // namespace deobfuscator::helpers::safe_exec
