#include "utils/hash.hpp"

#include <openssl/evp.h>
#include <zlib.h>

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

Sha1NormalizedHasher::Sha1NormalizedHasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ != nullptr) EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr);
}

Sha1NormalizedHasher::~Sha1NormalizedHasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1NormalizedHasher::flush() {
  if (ctx_ != nullptr) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), buf_, n_);
  } else {
    fallback_.append(buf_, n_);
  }
  n_ = 0;
}

void Sha1NormalizedHasher::update(std::string_view piece) {
  // Every byte is stored and the fill only advances past a kept one, so the loop has no branch
  // per byte to mispredict on text that mixes kept bytes with white space.
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  std::size_t left = piece.size();
  while (left > 0) {
    const std::size_t take = std::min(left, sizeof buf_ - n_);
    for (std::size_t i = 0; i < take; ++i) {
      buf_[n_] = static_cast<char>(p[i]);
      n_ += kept_for_normalized_hash(p[i]) ? 1 : 0;
    }
    p += take;
    left -= take;
    if (n_ == sizeof buf_) flush();
  }
}

std::string Sha1NormalizedHasher::finish_hex() {
  flush();
  if (ctx_ == nullptr) return sha1_hex(fallback_);
  Sha1Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return hex::encode(out);
}

}  // namespace utils
