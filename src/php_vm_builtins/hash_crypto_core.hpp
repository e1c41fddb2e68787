// Byte-level cores of the hash, compression and decryption builtins: digests and HMAC
// (libcrypto), zlib/deflate/gzip writers (zlib, level 6) and AES-CBC decryption (libcrypto
// EVP). Pure functions, any thread; nothing is logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace php_vm::builtins::hash_crypto {

enum class Digest { kMd5, kSha1, kSha256 };

// "md5", "sha1" or "sha256" after lowering A-Z; nothing for any other name.
std::optional<Digest> digest_by_name(std::string_view name);

// Raw digest bytes (16, 20 or 32).
std::string digest_raw(Digest digest, std::string_view data);
// Raw HMAC (64-byte block for all three digests).
std::string hmac_raw(Digest digest, std::string_view key, std::string_view data);

// The standard CRC-32 read as a signed 32-bit value, widened (2^31 and above come out negative).
std::int64_t signed_crc32(std::string_view data);

enum class ZFormat { kZlib, kRawDeflate, kGzip };

// The data compressed at level 6 in the given framing; the gzip member has a fixed header
// (no name, modification time 0, operating system 255). Nothing when the compressor fails.
std::optional<std::string> compress(std::string_view data, ZFormat format);

// Key bytes of an AES-CBC method name that is already lower-cased: 32 when it holds "256",
// else 24 for "192", else 16 for "128"; it must also start with "aes" and hold "cbc".
std::optional<std::size_t> aes_cbc_key_size(std::string_view method);

// AES-CBC decryption of a non-empty multiple of 16 bytes. The key is cut or zero-padded to
// key_size (16, 24 or 32), the iv to 16 bytes. With keep_padding the whole plaintext comes
// back; otherwise PKCS#7 padding must be intact and is removed. Nothing on any failure, so a
// wrong key never yields a partial plaintext.
std::optional<std::string> aes_cbc_decrypt(std::string_view ciphertext, std::string_view key,
                                           std::string_view iv, std::size_t key_size,
                                           bool keep_padding);

}  // namespace php_vm::builtins::hash_crypto
