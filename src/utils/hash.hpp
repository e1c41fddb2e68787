// Content digests (OpenSSL libcrypto underneath). Pure functions, any thread.
#pragma once

#include <array>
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

// sha1_normalized over a text given in pieces, so that a text that exists only as pieces of
// another (a file with its comments left out) is hashed without being built.
class Sha1NormalizedHasher {
 public:
  Sha1NormalizedHasher();
  ~Sha1NormalizedHasher();
  Sha1NormalizedHasher(const Sha1NormalizedHasher&) = delete;
  Sha1NormalizedHasher& operator=(const Sha1NormalizedHasher&) = delete;

  void update(std::string_view piece);
  // The 40 hex characters of everything given so far; call once.
  std::string finish_hex();

 private:
  void flush();

  void* ctx_;  // EVP_MD_CTX, or null when it could not be made (then `fallback_` keeps bytes)
  std::string fallback_;
  char buf_[4096];
  std::size_t n_ = 0;
};

// SHA-1 of a text given in pieces, so that a file is hashed without being held whole.
class Sha1Hasher {
 public:
  Sha1Hasher();
  ~Sha1Hasher();
  Sha1Hasher(const Sha1Hasher&) = delete;
  Sha1Hasher& operator=(const Sha1Hasher&) = delete;

  void update(std::string_view piece);
  // The digest of everything given so far; call once.
  Sha1Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX, or null when it could not be made (then `fallback_` keeps bytes)
  std::string fallback_;
};

// SHA-256 of a text given in pieces, so that a file is hashed without being held whole.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void update(std::string_view piece);
  // The digest of everything given so far; call once.
  Sha256Digest finish();

 private:
  void* ctx_;  // EVP_MD_CTX, or null when it could not be made (then `fallback_` keeps bytes)
  std::string fallback_;
};

// Standard CRC-32 (the zlib/gzip polynomial) of the bytes; any length.
std::uint32_t crc32(std::string_view bytes) noexcept;

}  // namespace utils
