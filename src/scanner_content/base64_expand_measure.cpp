#include "scanner_content/base64_expand_measure.hpp"

#include <array>
#include <cstdint>

namespace scanner::base64_expand {
namespace {

using Verdict = Measure::Verdict;

constexpr int kMaxBits = 15;

// Reads the stream's bits from the least significant end of each byte, as deflate packs them.
class Bits {
 public:
  Bits(std::string_view s, std::size_t from) : s_(s), pos_(from) {}

  // The next `n` (<= 16) bits; -1 at the end of the input.
  int32_t take(int n) {
    while (count_ < n) {
      if (pos_ >= s_.size()) return -1;
      buf_ |= static_cast<uint32_t>(static_cast<unsigned char>(s_[pos_++])) << count_;
      count_ += 8;
    }
    const auto v = static_cast<int32_t>(buf_ & ((1u << n) - 1));
    buf_ >>= n;
    count_ -= n;
    return v;
  }
  // The next `n` (<= 16) bits without taking them; -1 when fewer are left.
  int32_t peek(int n) {
    while (count_ < n) {
      if (pos_ >= s_.size()) return -1;
      buf_ |= static_cast<uint32_t>(static_cast<unsigned char>(s_[pos_++])) << count_;
      count_ += 8;
    }
    return static_cast<int32_t>(buf_ & ((1u << n) - 1));
  }
  // Takes `n` bits that peek has loaded.
  void drop(int n) {
    buf_ >>= n;
    count_ -= n;
  }
  // Drops the rest of the current byte; whole bytes peek loaded are read again.
  void align() {
    pos_ -= static_cast<std::size_t>(count_ / 8);
    buf_ = 0;
    count_ = 0;
  }
  std::size_t pos() const { return pos_; }
  std::size_t left() const { return s_.size() - pos_; }
  void skip(std::size_t n) { pos_ += n; }
  unsigned char byte(std::size_t i) const { return static_cast<unsigned char>(s_[pos_ + i]); }

 private:
  std::string_view s_;
  std::size_t pos_;
  uint32_t buf_ = 0;
  int count_ = 0;
};

// A canonical Huffman code: how many codes each length has, and the symbols in code order.
constexpr int kFastBits = 9;

struct Code {
  std::array<int16_t, kMaxBits + 1> count{};
  std::array<int16_t, 320> symbol{};
  // The codes of up to kFastBits bits by the next kFastBits bits of the stream: symbol and
  // length, length 0 where a longer code (or none) starts.
  std::array<int16_t, 1 << kFastBits> fast_symbol{};
  std::array<uint8_t, 1 << kFastBits> fast_length{};
};

enum class Build { Usable, Odd };

// Builds the code of `n` code lengths. Usable: complete, no code at all (any use of it fails
// later, as it does in an inflater), or a single code of one bit (the one incomplete code
// inflaters accept). Anything else is left for the inflater to judge.
Build build(Code& c, const uint8_t* lengths, int n) {
  c.count.fill(0);
  for (int s = 0; s < n; ++s) ++c.count[lengths[s]];
  if (c.count[0] == n) return Build::Usable;
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= c.count[len];
    if (left < 0) return Build::Odd;
  }
  if (left > 0) {
    bool single = c.count[1] == 1;
    for (int len = 2; len <= kMaxBits && single; ++len) single = c.count[len] == 0;
    if (!single) return Build::Odd;
  }
  std::array<int16_t, kMaxBits + 2> offs{};
  for (int len = 1; len < kMaxBits; ++len)
    offs[len + 1] = static_cast<int16_t>(offs[len] + c.count[len]);
  for (int s = 0; s < n; ++s) {
    if (lengths[s] != 0) c.symbol[offs[lengths[s]]++] = static_cast<int16_t>(s);
  }
  // Canonical codes in order; the stream holds each code's first bit first.
  c.fast_length.fill(0);
  int code = 0, index = 0;
  for (int len = 1; len <= kFastBits; ++len) {
    for (int k = 0; k < c.count[len]; ++k, ++code, ++index) {
      int reversed = 0;
      for (int b = 0; b < len; ++b) reversed |= ((code >> b) & 1) << (len - 1 - b);
      for (int fill = reversed; fill < (1 << kFastBits); fill += 1 << len) {
        c.fast_symbol[fill] = c.symbol[index];
        c.fast_length[fill] = static_cast<uint8_t>(len);
      }
    }
    code <<= 1;
  }
  return Build::Usable;
}

// The next symbol; -1 at the end of the input, -2 for a bit pattern the code does not hold.
int decode(Bits& in, const Code& c) {
  if (const int32_t bits = in.peek(kFastBits); bits >= 0) {
    if (const int len = c.fast_length[bits]; len > 0) {
      in.drop(len);
      return c.fast_symbol[bits];
    }
  }
  int code = 0, first = 0, index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    const int b = in.take(1);
    if (b < 0) return -1;
    code |= b;
    const int count = c.count[len];
    if (code - count < first) return c.symbol[index + (code - first)];
    index += count;
    first += count;
    first <<= 1;
    code <<= 1;
  }
  return -2;
}

constexpr std::array<int16_t, 29> kLengthBase = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                 15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int16_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<int32_t, 30> kDistBase = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<int16_t, 30> kDistExtra = {0, 0, 0,  0,  1,  1,  2,  2,  3,  3,
                                                4, 4, 5,  5,  6,  6,  7,  7,  8,  8,
                                                9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct State {
  Bits in;
  std::size_t out = 0;
  std::size_t bound;
};

// Walks one block's codes, counting the bytes they stand for.
Verdict codes(State& st, const Code& lit, const Code& dist) {
  for (;;) {
    int sym = decode(st.in, lit);
    if (sym < 0) return Verdict::Fails;  // truncated, or a pattern no code holds
    if (sym < 256) {
      ++st.out;
    } else if (sym == 256) {
      return Verdict::Size;
    } else {
      sym -= 257;
      if (sym >= 29) return Verdict::Fails;  // invalid length code
      const int extra = st.in.take(kLengthExtra[sym]);
      if (extra < 0) return Verdict::Fails;
      const std::size_t len = static_cast<std::size_t>(kLengthBase[sym] + extra);
      const int dsym = decode(st.in, dist);
      if (dsym < 0 || dsym >= 30) return Verdict::Fails;
      const int dextra = st.in.take(kDistExtra[dsym]);
      if (dextra < 0) return Verdict::Fails;
      const auto d = static_cast<std::size_t>(kDistBase[dsym] + dextra);
      if (d > st.out) return Verdict::Fails;  // reaches back before the start
      st.out += len;
    }
    if (st.out > st.bound) return Verdict::Fails;
  }
}

Verdict fixed_block(State& st) {
  static const std::array<Code, 2> kFixed = [] {
    std::array<Code, 2> c{};
    std::array<uint8_t, 288> lengths{};
    for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    build(c[0], lengths.data(), 288);
    // All 32 five-bit codes, so the code is complete; 30 and 31 are refused when read.
    std::array<uint8_t, 32> dist{};
    dist.fill(5);
    build(c[1], dist.data(), 32);
    return c;
  }();
  return codes(st, kFixed[0], kFixed[1]);
}

Verdict dynamic_block(State& st) {
  static constexpr std::array<uint8_t, 19> kOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                     11, 4,  12, 3, 13, 2, 14, 1, 15};
  const int nlen = st.in.take(5);
  const int ndist = st.in.take(5);
  const int ncode = st.in.take(4);
  if (nlen < 0 || ndist < 0 || ncode < 0) return Verdict::Fails;
  const int nl = nlen + 257, nd = ndist + 1, nc = ncode + 4;
  if (nl > 286 || nd > 30) return Verdict::Fails;
  std::array<uint8_t, 320> lengths{};
  for (int i = 0; i < nc; ++i) {
    const int v = st.in.take(3);
    if (v < 0) return Verdict::Fails;
    lengths[kOrder[i]] = static_cast<uint8_t>(v);
  }
  Code lencode;
  if (build(lencode, lengths.data(), 19) != Build::Usable) return Verdict::Unknown;
  lengths.fill(0);
  int index = 0;
  while (index < nl + nd) {
    const int sym = decode(st.in, lencode);
    if (sym < 0) return Verdict::Fails;
    if (sym < 16) {
      lengths[index++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint8_t len = 0;
    int reps = 0;
    if (sym == 16) {
      if (index == 0) return Verdict::Fails;  // nothing to repeat
      len = lengths[index - 1];
      reps = st.in.take(2);
      if (reps < 0) return Verdict::Fails;
      reps += 3;
    } else if (sym == 17) {
      reps = st.in.take(3);
      if (reps < 0) return Verdict::Fails;
      reps += 3;
    } else {
      reps = st.in.take(7);
      if (reps < 0) return Verdict::Fails;
      reps += 11;
    }
    if (index + reps > nl + nd) return Verdict::Fails;  // repeats past the last length
    while (reps-- > 0) lengths[index++] = len;
  }
  if (lengths[256] == 0) return Verdict::Fails;  // no end-of-block code
  Code lit, dist;
  if (build(lit, lengths.data(), nl) != Build::Usable) return Verdict::Unknown;
  if (build(dist, lengths.data() + nl, nd) != Build::Usable) return Verdict::Unknown;
  return codes(st, lit, dist);
}

Verdict stored_block(State& st) {
  st.in.align();
  if (st.in.left() < 4) return Verdict::Fails;
  const unsigned len = st.in.byte(0) | (st.in.byte(1) << 8);
  const unsigned nlen = st.in.byte(2) | (st.in.byte(3) << 8);
  if (len != (~nlen & 0xffffu)) return Verdict::Fails;
  st.in.skip(4);
  if (st.in.left() < len) return Verdict::Fails;
  st.in.skip(len);
  st.out += len;
  return st.out > st.bound ? Verdict::Fails : Verdict::Size;
}

}  // namespace

Measure measure_deflate(std::string_view stream, bool zlib_wrapped, std::size_t bound) noexcept {
  std::size_t from = 0;
  if (zlib_wrapped) {
    if (stream.size() < 2) return {Verdict::Fails, 0};
    const unsigned cmf = static_cast<unsigned char>(stream[0]);
    const unsigned flg = static_cast<unsigned char>(stream[1]);
    // Header check, method 8, window of at most 32 KiB, no preset dictionary.
    if ((cmf * 256 + flg) % 31 != 0 || (cmf & 0x0f) != 8 || (cmf >> 4) + 8 > 15 || (flg & 0x20))
      return {Verdict::Fails, 0};
    from = 2;
  }
  State st{Bits(stream, from), 0, bound};
  for (;;) {
    const int last = st.in.take(1);
    const int type = st.in.take(2);
    if (last < 0 || type < 0) return {Verdict::Fails, 0};
    Verdict v = Verdict::Fails;
    if (type == 0) {
      v = stored_block(st);
    } else if (type == 1) {
      v = fixed_block(st);
    } else if (type == 2) {
      v = dynamic_block(st);
    }
    if (v != Verdict::Size) return {v, 0};
    if (last == 1) break;
  }
  if (zlib_wrapped) {
    st.in.align();
    if (st.in.left() < 4) return {Verdict::Fails, 0};  // no checksum: truncated
  }
  if (st.out == 0) return {Verdict::Fails, 0};
  return {Verdict::Size, st.out};
}

}  // namespace scanner::base64_expand
