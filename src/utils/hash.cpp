#include "utils/hash.hpp"

#include <openssl/evp.h>
#include <zlib.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>

#include "utils/hex.hpp"

namespace utils {
namespace {

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, std::string_view bytes) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  // EVP_Digest only fails on allocation failure, which the budget turns into an abort anyway.
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, md, nullptr);
  return out;
}

// The bytes 0x21..0x7F: one unsigned compare.
constexpr bool kept_for_normalized_hash(unsigned char u) noexcept {
  return static_cast<unsigned char>(u - 0x21u) <= 0x7Fu - 0x21u;
}

#if defined(__x86_64__)
#define QV_HASH_PACK16 1
// For each keep mask of an 8-byte group: the byte shuffle that moves its kept bytes to the
// front (in order), and how many there are.
struct PackTables {
  alignas(16) std::array<std::array<std::uint8_t, 8>, 256> shuffle{};
  std::array<std::uint8_t, 256> count{};
};
constexpr PackTables kPack = [] {
  PackTables t;
  for (unsigned m = 0; m < 256; ++m) {
    unsigned k = 0;
    for (unsigned b = 0; b < 8; ++b) {
      if ((m >> b) & 1u) t.shuffle[m][k++] = static_cast<std::uint8_t>(b);
    }
    t.count[m] = static_cast<std::uint8_t>(k);
    for (; k < 8; ++k) t.shuffle[m][k] = 0x80;
  }
  return t;
}();

// Packs the kept bytes of `groups` 16-byte groups from `in` to `out`, 16 bytes at a time with
// SSSE3 byte shuffles; returns how many bytes it kept. Requires room for 16 * groups bytes.
__attribute__((target("ssse3"))) std::size_t pack_kept16(const unsigned char* in,
                                                         std::size_t groups, char* out) {
  char* const start = out;
  for (std::size_t g = 0; g < groups; ++g, in += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    // Signed: 0x80..0xFF are negative, so "greater than 0x20" is exactly 0x21..0x7F.
    const auto mask =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(v, _mm_set1_epi8(0x20))));
    const unsigned lo = mask & 0xFFu;
    const unsigned hi = mask >> 8;
    const __m128i lo_order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPack.shuffle[lo]));
    const __m128i hi_order = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kPack.shuffle[hi]));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(v, lo_order));
    out += kPack.count[lo];
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(_mm_srli_si128(v, 8), hi_order));
    out += kPack.count[hi];
  }
  return static_cast<std::size_t>(out - start);
}

bool pack16_supported() noexcept {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

}  // namespace

Sha1Digest sha1(std::string_view b) { return digest<20>(EVP_sha1(), b); }
Sha256Digest sha256(std::string_view b) { return digest<32>(EVP_sha256(), b); }
Md5Digest md5(std::string_view b) { return digest<16>(EVP_md5(), b); }

std::string sha1_hex(std::string_view b) { return hex::encode(sha1(b)); }
std::string sha256_hex(std::string_view b) { return hex::encode(sha256(b)); }
std::string md5_hex(std::string_view b) {
  const auto d = md5(b);
  return hex::encode(std::span<const std::uint8_t>(d));
}

std::uint32_t crc32(std::string_view bytes) noexcept {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes 32-bit lengths; feed large inputs in pieces.
  while (!bytes.empty()) {
    const auto n = static_cast<uInt>(std::min<std::size_t>(bytes.size(), 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), n);
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::string sha1_normalized(std::string_view bytes) {
  // Streams the kept bytes through a small buffer: no copy of the whole content.
  Sha1NormalizedHasher h;
  h.update(bytes);
  return h.finish_hex();
}

namespace hash_detail {
namespace {
template <Algorithm A>
const EVP_MD* algorithm() {
  if constexpr (A == Algorithm::sha1) {
    return EVP_sha1();
  } else {
    return EVP_sha256();
  }
}
}  // namespace

template <Algorithm A, std::size_t N>
StreamHasher<A, N>::StreamHasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), algorithm<A>(), nullptr);
}

template <Algorithm A, std::size_t N>
StreamHasher<A, N>::~StreamHasher() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

template <Algorithm A, std::size_t N>
void StreamHasher<A, N>::update(std::string_view piece) {
  if (ctx_ != nullptr) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size());
  } else {
    fallback_.append(piece);
  }
}

template <Algorithm A, std::size_t N>
std::array<std::uint8_t, N> StreamHasher<A, N>::finish() {
  if (ctx_ == nullptr) return digest<N>(algorithm<A>(), fallback_);
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

template class StreamHasher<Algorithm::sha1, 20>;
template class StreamHasher<Algorithm::sha256, 32>;
}  // namespace hash_detail

void Sha1NormalizedHasher::flush() {
  digest_.update(std::string_view(buf_, n_));
  n_ = 0;
}

void Sha1NormalizedHasher::update(std::string_view piece) {
  // Every byte is stored and the fill only advances past a kept one, so the loop has no branch
  // per byte to mispredict on text that mixes kept bytes with white space.
  // The fill is counted in a local: a store through the char buffer may alias any member, so
  // a member count would be written back to memory and read again for every byte.
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  std::size_t left = piece.size();
#if defined(QV_HASH_PACK16)
  if (pack16_supported()) {
    while (left >= 16) {
      const std::size_t groups = std::min(left / 16, (sizeof buf_ - n_) / 16);
      if (groups == 0) {
        flush();
        continue;
      }
      n_ += pack_kept16(p, groups, buf_ + n_);
      p += 16 * groups;
      left -= 16 * groups;
    }
  }
#endif
  while (left > 0) {
    const std::size_t take = std::min(left, sizeof buf_ - n_);
    char* const buf = buf_;
    std::size_t n = n_;
    for (std::size_t i = 0; i < take; ++i) {
      buf[n] = static_cast<char>(p[i]);
      n += kept_for_normalized_hash(p[i]) ? 1 : 0;
    }
    n_ = n;
    p += take;
    left -= take;
    if (n_ == sizeof buf_) flush();
  }
}

std::string Sha1NormalizedHasher::finish_hex() {
  flush();
  return hex::encode(digest_.finish());
}

}  // namespace utils
