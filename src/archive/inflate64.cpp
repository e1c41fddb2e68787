// Canonical-Huffman inflater in the manner of the small reference decoders: decoding one bit at
// a time from per-length counts keeps the tables tiny and the code easy to check, and the ZIP
// entries it serves are at most a few MiB. The 64 KiB variant differs only in its window, in
// length code 285 (base 3 with 16 extra bits) and in distance codes 30 and 31.
#include "archive/inflate64.hpp"

#include <array>
#include <cstdint>

namespace archive {
namespace {

constexpr int kMaxBits = 15;
// Literal/length symbols 0 to 287. The fixed code assigns lengths to all of them, though codes()
// rejects those above 285.
constexpr int kMaxLitLen = 288;
constexpr int kMaxDist = 32;

// A canonical code: count[len] is the number of codes of each length, and symbol lists the symbols
// ordered by length, then by value. The codes themselves are not stored, since decode() can derive
// them from the counts.
struct Huffman {
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, kMaxLitLen> symbol{};
};

// Decodes one stream, once: run() moves the output out on success, and after a failure
// take_output() gives what was decoded. The helpers return false on failure with the reason in
// error_, and out_ never grows past max_out_.
class Inflater {
 public:
  Inflater(std::string_view in, DeflateVariant v, std::size_t max_out)
      : in_(in), d64_(v == DeflateVariant::kDeflate64), max_out_(max_out) {}

  // The output so far, for a caller that keeps what a failed stream gave.
  std::string take_output() { return std::move(out_); }

  // Reads blocks until one has its last-block bit set; input after that is ignored. Each block
  // starts with that bit and a two-bit type, lowest bits first: a first byte of 0x05 (binary 101)
  // means last = 1 and type = 2, a dynamic block.
  utils::Result<std::string> run() {
    int last = 0;
    do {
      if (!need(3)) return fail("stream ends early");
      last = static_cast<int>(bits(1));
      const auto type = bits(2);
      bool ok = false;
      if (type == 0) {
        ok = stored();
      } else if (type == 1) {
        ok = fixed();
      } else if (type == 2) {
        ok = dynamic();
      } else {
        error_ = "invalid block type";
      }
      if (!ok) return fail(error_.empty() ? "damaged stream" : error_);
    } while (last == 0);
    return std::move(out_);
  }

 private:
  utils::Result<std::string> fail(const std::string& why) {
    return std::unexpected(utils::Error("Inflate failed", why));
  }

  // Loads whole bytes above the bits still held, and only as many as n requires. So fewer than 8
  // bits are left after each read, which stored() relies on. With n at most 16, the 64-bit buffer
  // cannot overflow.
  bool need(int n) {
    while (bitcnt_ < n) {
      if (pos_ >= in_.size()) return false;
      bitbuf_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_++])) << bitcnt_;
      bitcnt_ += 8;
    }
    return true;
  }
  // Requires: need(n) returned true.
  std::uint32_t bits(int n) {
    const auto v = static_cast<std::uint32_t>(bitbuf_ & ((1ull << n) - 1));
    bitbuf_ >>= n;
    bitcnt_ -= n;
    return v;
  }
  bool take(int n, std::uint32_t& v) {
    if (!need(n)) {
      error_ = "stream ends early";
      return false;
    }
    v = bits(n);
    return true;
  }

  bool emit(char c) {
    if (out_.size() >= max_out_) {
      error_ = "output exceeds limit";
      return false;
    }
    out_.push_back(c);
    return true;
  }

  // Copies an uncompressed block. The held bits are the rest of a byte already begun, as need()
  // never reads a whole byte ahead, so clearing them moves to the next byte boundary, where the
  // lengths start.
  bool stored() {
    bitbuf_ = 0;
    bitcnt_ = 0;
    if (in_.size() - pos_ < 4) {
      error_ = "stream ends early";
      return false;
    }
    const auto b = [&](std::size_t i) {
      return static_cast<unsigned>(static_cast<unsigned char>(in_[pos_ + i]));
    };
    const unsigned len = b(0) | (b(1) << 8);
    const unsigned nlen = b(2) | (b(3) << 8);
    pos_ += 4;
    // The second length must be the complement of the first: 05 00 FA FF gives len 5 and nlen
    // 0xFFFA, whose low 16 bits inverted are 5 again.
    if (len != (~nlen & 0xffffu)) {
      error_ = "stored block length mismatch";
      return false;
    }
    if (in_.size() - pos_ < len) {
      error_ = "stream ends early";
      return false;
    }
    // Fills the output exactly to the limit before failing, so that the partial output is as long
    // as allowed.
    if (out_.size() + len > max_out_) {
      out_.append(in_.substr(pos_, max_out_ - out_.size()));
      error_ = "output exceeds limit";
      return false;
    }
    out_.append(in_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  // Builds the decoding table; false for an over-subscribed code. An incomplete code is
  // allowed only where the format allows it (a single distance code), checked by decode.
  static bool build(Huffman& h, const std::uint8_t* lengths, int n) {
    // Each length must be at most 15, the last index of count. Callers ensure it: lengths come
    // from three bits, from symbols below 16 or from the fixed table.
    h.count.fill(0);
    for (int i = 0; i < n; ++i) ++h.count[lengths[i]];
    if (h.count[0] == n) return true;
    // left is the number of codes still free at each length: it doubles with every further bit and
    // drops by the codes used. Three codes of length 1 give 2 - 3 = -1, which is over-subscribed.
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= h.count[len];
      if (left < 0) return false;
    }
    // offs[len] is where the symbols of that length start. Lengths {2, 1, 3, 3} give offsets 0, 1,
    // 2 for lengths 1 to 3, and symbol becomes {1, 0, 2, 3}.
    std::array<std::uint16_t, kMaxBits + 1> offs{};
    for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
    for (int i = 0; i < n; ++i) {
      if (lengths[i] != 0) h.symbol[offs[lengths[i]]++] = static_cast<std::uint16_t>(i);
    }
    return true;
  }

  // Reads a code from its highest bit, where first is the smallest code of the current length and
  // index its place in symbol. For lengths {2, 1, 3, 3} and bits 1, 1, 0: neither length 1 nor 2
  // matches; at length 3 code and first are both 6 and index is 2, so the result is symbol[2] = 2.
  // Bits that match no code fail after 15 steps, as does any read from an empty code.
  bool decode(const Huffman& h, int& sym) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      std::uint32_t b = 0;
      if (!take(1, b)) return false;
      code |= static_cast<int>(b);
      const int count = h.count[len];
      if (code - count < first) {
        sym = h.symbol[index + (code - first)];
        return true;
      }
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    error_ = "invalid Huffman code";
    return false;
  }

  // Decodes literals and matches until end-of-block symbol 256. A match is a length symbol, its
  // extra bits, a distance symbol and its extra bits, in that order. Length symbol 266 has base 13
  // and one extra bit, so 13 or 14; distance symbol 4 has base 5 and one extra bit, so 5 or 6.
  bool codes(const Huffman& lencode, const Huffman& distcode) {
    static constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                   15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                   67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr std::uint32_t kDistBase[32] = {
        1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
        49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
        2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
    static constexpr std::uint8_t kDistExtra[32] = {0,  0,  0,  0,  1,  1,  2,  2,  3,  3, 4,
                                                    4,  5,  5,  6,  6,  7,  7,  8,  8,  9, 9,
                                                    10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
    const std::size_t window = d64_ ? 65536 : 32768;
    for (;;) {
      int sym = 0;
      if (!decode(lencode, sym)) return false;
      if (sym < 256) {
        if (!emit(static_cast<char>(sym))) return false;
        continue;
      }
      if (sym == 256) return true;
      sym -= 257;
      if (sym >= 29) {
        error_ = "invalid length code";
        return false;
      }
      std::uint32_t len = kLenBase[sym];
      int extra = kLenExtra[sym];
      // Index 28 is code 285: 258 bytes in plain Deflate, but 3 to 65,538 in the 64 KiB variant.
      if (d64_ && sym == 28) {
        len = 3;
        extra = 16;
      }
      std::uint32_t e = 0;
      if (extra > 0 && !take(extra, e)) return false;
      len += e;
      int dsym = 0;
      if (!decode(distcode, dsym)) return false;
      // Symbols 30 and 31 reach distances up to 49,153 + 16,383 = 65,536, so only the larger
      // window accepts them.
      if (dsym >= (d64_ ? 32 : 30)) {
        error_ = "invalid distance code";
        return false;
      }
      std::uint32_t dextra = 0;
      if (kDistExtra[dsym] > 0 && !take(kDistExtra[dsym], dextra)) return false;
      const std::size_t dist = kDistBase[dsym] + dextra;
      // Must precede the subtraction below, which would wrap around for a distance beyond the
      // output so far.
      if (dist > out_.size() || dist > window) {
        error_ = "distance too far back";
        return false;
      }
      // A match that crosses the limit still fills the output up to it.
      const bool over = out_.size() + len > max_out_;
      if (over) len = static_cast<std::uint32_t>(max_out_ - out_.size());
      std::size_t from = out_.size() - dist;
      // Copied byte by byte because source and target may overlap: distance 1 with length 5
      // repeats the last byte five times, reading bytes this same loop has just added.
      for (std::uint32_t i = 0; i < len; ++i) out_.push_back(out_[from++]);
      if (over) {
        error_ = "output exceeds limit";
        return false;
      }
    }
  }

  bool fixed() {
    std::array<std::uint8_t, kMaxLitLen + kMaxDist> lengths{};
    int i = 0;
    for (; i < 144; ++i) lengths[i] = 8;
    for (; i < 256; ++i) lengths[i] = 9;
    for (; i < 280; ++i) lengths[i] = 7;
    for (; i < 288; ++i) lengths[i] = 8;
    Huffman lit, dist;
    build(lit, lengths.data(), 288);
    // The array can be reused for the distance lengths because build() keeps no pointer to it.
    for (i = 0; i < 32; ++i) lengths[i] = 5;
    build(dist, lengths.data(), 32);
    return codes(lit, dist);
  }

  // Reads a block that carries its own codes: first a small code for code lengths, then with it
  // the literal/length and distance lengths as one sequence, then the data.
  bool dynamic() {
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::uint32_t nlen = 0, ndist = 0, ncode = 0;
    if (!take(5, nlen) || !take(5, ndist) || !take(4, ncode)) return false;
    nlen += 257;
    ndist += 1;
    ncode += 4;
    if (nlen > 286 + (d64_ ? 2u : 0u) || ndist > 32) {
      error_ = "bad code counts";
      return false;
    }
    std::array<std::uint8_t, kMaxLitLen + kMaxDist> lengths{};
    for (std::uint32_t i = 0; i < ncode; ++i) {
      std::uint32_t v = 0;
      if (!take(3, v)) return false;
      // Lengths arrive in the order of kOrder; symbols past ncode keep length 0 and so have no
      // code.
      lengths[kOrder[i]] = static_cast<std::uint8_t>(v);
    }
    Huffman lencode, distcode;
    if (!build(lencode, lengths.data(), 19)) {
      error_ = "bad code lengths code";
      return false;
    }
    lengths.fill(0);
    std::uint32_t index = 0;
    while (index < nlen + ndist) {
      int sym = 0;
      if (!decode(lencode, sym)) return false;
      if (sym < 16) {
        lengths[index++] = static_cast<std::uint8_t>(sym);
        continue;
      }
      std::uint8_t value = 0;
      std::uint32_t rep = 0;
      // 16 repeats the previous length 3 to 6 times, 17 writes 3 to 10 zeros and 18 writes 11 to
      // 138. Symbol 18 with extra bits 5 gives 16 zeros. A repeat may run on from the literal
      // lengths into the distance lengths.
      if (sym == 16) {
        if (index == 0) {
          error_ = "repeat with no first length";
          return false;
        }
        value = lengths[index - 1];
        if (!take(2, rep)) return false;
        rep += 3;
      } else if (sym == 17) {
        if (!take(3, rep)) return false;
        rep += 3;
      } else {
        if (!take(7, rep)) return false;
        rep += 11;
      }
      // Keeps the writes below within the lengths the block announced, and so within the array.
      if (index + rep > nlen + ndist) {
        error_ = "too many lengths";
        return false;
      }
      while (rep-- > 0) lengths[index++] = value;
    }
    // nlen is at least 257, so this slot always belongs to the literal code. Without a code for
    // 256, codes() could end only in an error.
    if (lengths[256] == 0) {
      error_ = "no end-of-block code";
      return false;
    }
    // Replaces the code-length code in lencode, which is no longer needed once all lengths are
    // read.
    if (!build(lencode, lengths.data(), static_cast<int>(nlen)) ||
        !build(distcode, lengths.data() + nlen, static_cast<int>(ndist))) {
      error_ = "bad literal or distance lengths";
      return false;
    }
    return codes(lencode, distcode);
  }

  std::string_view in_;
  bool d64_;
  std::size_t max_out_;
  std::size_t pos_ = 0;
  std::uint64_t bitbuf_ = 0;
  int bitcnt_ = 0;
  std::string out_;
  std::string error_;
};

}  // namespace

// The output is taken from the inflater only on failure; on success partial is left untouched.
utils::Result<std::string> inflate_raw(std::string_view in, DeflateVariant variant,
                                       std::size_t max_out, std::string* partial) {
  Inflater inflater(in, variant, max_out);
  auto out = inflater.run();
  if (!out && partial != nullptr) *partial = inflater.take_output();
  return out;
}

}  // namespace archive
