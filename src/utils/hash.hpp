// Content digests (OpenSSL libcrypto underneath). Pure functions, any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;

Sha1Digest sha1(std::string_view bytes);
Sha256Digest sha256(std::string_view bytes);
Md5Digest md5(std::string_view bytes);

// 40 / 64 / 32 lower-case hex characters.
std::string sha1_hex(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// SHA-1 over only the bytes 0x21..0x7F of the input: insensitive to white space, control
// characters and non-ASCII text. The whitelist database is keyed by it.
std::string sha1_normalized(std::string_view bytes);

namespace hash_detail {
enum class Algorithm { sha1, sha256 };

// A digest of a text given in pieces, so that a file is hashed without being held whole.
template <Algorithm A, std::size_t N>
class StreamHasher {
 public:
  StreamHasher();
  ~StreamHasher();
  StreamHasher(const StreamHasher&) = delete;
  StreamHasher& operator=(const StreamHasher&) = delete;

  void update(std::string_view piece);
  // The digest of everything given so far; call once.
  std::array<std::uint8_t, N> finish();

 private:
  void* ctx_;  // EVP_MD_CTX, or null when it could not be made (then `fallback_` keeps bytes)
  std::string fallback_;
};
}  // namespace hash_detail

using Sha1Hasher = hash_detail::StreamHasher<hash_detail::Algorithm::sha1, 20>;
using Sha256Hasher = hash_detail::StreamHasher<hash_detail::Algorithm::sha256, 32>;

// sha1_normalized over a text given in pieces, so that a text that exists only as pieces of
// another (a file with its comments left out) is hashed without being built.
class Sha1NormalizedHasher {
 public:
  void update(std::string_view piece);
  // The 40 hex characters of everything given so far; call once.
  std::string finish_hex();

 private:
  void flush();

  Sha1Hasher digest_;
  char buf_[4096];
  std::size_t n_ = 0;
};

// Standard CRC-32 (the zlib/gzip polynomial) of the bytes; any length.
std::uint32_t crc32(std::string_view bytes) noexcept;

}  // namespace utils
