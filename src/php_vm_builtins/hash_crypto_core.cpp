/*
 * Does the byte-level work behind the hashing, compression and decryption builtins, on plain views
 * and without PHP values. Digests come from the project's own hash helpers, while HMAC and AES go
 * through libcrypto and compression through zlib. Most failures are reported as an empty optional,
 * which the callers turn into a PHP false. The functions keep no state between calls.
 */
#include "php_vm_builtins/hash_crypto_core.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include "php_vm_builtins/data_limits.hpp"
#include "utils/budget_allocator.hpp"
#include "utils/hash.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins::hash_crypto {
namespace {

const EVP_MD* evp_of(Digest d) {
  switch (d) {
    case Digest::kMd5:
      return EVP_md5();
    case Digest::kSha1:
      return EVP_sha1();
    case Digest::kSha256:
      return EVP_sha256();
  }
  // Reached only for a value outside the enumerators; it gives the function a result on every
  // path.
  return EVP_sha256();
}

// These hooks have the signatures zlib expects and send its working memory through the budget
// allocator, so compression counts against it.
voidpf z_alloc(voidpf opaque, uInt items, uInt size) {
  return utils::budget_calloc_opaque(opaque, items, size);
}
void z_free(voidpf opaque, voidpf ptr) { utils::budget_free_opaque_first(opaque, ptr); }

constexpr int kLevel = 6;
constexpr int kMemLevel = 8;

void put_le32(std::string& out, std::uint32_t v) {
  // Lowest byte first, whatever the host order: 0x01020304 is written as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::optional<std::string> deflate_with(std::string_view data, int window_bits) {
  // One pass into a buffer of deflateBound size; zlib counts in 32-bit units.
  if (data.size() > data_limits::kMaxCompressInput) return std::nullopt;
  // Zero initialisation leaves the opaque pointer null, and zlib hands that pointer to both hooks.
  z_stream zs{};
  zs.zalloc = z_alloc;
  zs.zfree = z_free;
  if (deflateInit2(&zs, kLevel, Z_DEFLATED, window_bits, kMemLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // The bound depends on the settings, so it is asked for after deflateInit2. A buffer of this
  // size lets one Z_FINISH call complete the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // The count is read before deflateEnd releases the stream state.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// Ignores ASCII case, so "SHA256" matches; a spelling with a dash does not.
std::optional<Digest> digest_by_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = utils::ascii_lower(c);
  if (lower == "md5") return Digest::kMd5;
  if (lower == "sha1") return Digest::kSha1;
  if (lower == "sha256") return Digest::kSha256;
  return std::nullopt;
}

// Returns the raw bytes, 16, 20 or 32 of them, and not hex text.
std::string digest_raw(Digest digest, std::string_view data) {
  switch (digest) {
    case Digest::kMd5: {
      const auto d = utils::md5(data);
      return std::string(d.begin(), d.end());
    }
    case Digest::kSha1: {
      const auto d = utils::sha1(data);
      return std::string(d.begin(), d.end());
    }
    case Digest::kSha256: {
      const auto d = utils::sha256(data);
      return std::string(d.begin(), d.end());
    }
  }
  return {};
}

std::string hmac_raw(Digest digest, std::string_view key, std::string_view data) {
  // Sized for the largest digest libcrypto has; HMAC stores the length really used in len.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char kEmpty = 0;
  const auto* key_ptr = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (HMAC(evp_of(digest), key_ptr, static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
           &len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::int64_t signed_crc32(std::string_view data) {
  // The cast reinterprets the upper half of the range as negative: 0xFFFFFFFF becomes -1.
  return static_cast<std::int32_t>(utils::crc32(data));
}

std::optional<std::string> compress(std::string_view data, ZFormat format) {
  switch (format) {
    case ZFormat::kZlib:
      // In zlib, 15 window bits select the zlib header and checksum, and -15 the bare deflate
      // stream.
      return deflate_with(data, 15);
    case ZFormat::kRawDeflate:
      return deflate_with(data, -15);
    case ZFormat::kGzip: {
      auto body = deflate_with(data, -15);
      if (!body) return std::nullopt;
      // The explicit length is needed because the header holds zero bytes, which would otherwise
      // end the literal.
      std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
      out.reserve(10 + body->size() + 8);
      out += *body;
      // The gzip trailer is the CRC and then the length modulo 2^32, both of the uncompressed
      // data.
      put_le32(out, utils::crc32(data));
      put_le32(out, static_cast<std::uint32_t>(data.size()));
      return out;
    }
  }
  return std::nullopt;
}

// Expects a lower-case name and finds the key bits anywhere in it. "aes-256-cbc" gives 32, while
// "aes-256-gcm" gives nothing because "cbc" is absent.
std::optional<std::size_t> aes_cbc_key_size(std::string_view method) {
  std::size_t size = 0;
  if (method.find("256") != std::string_view::npos) {
    size = 32;
  } else if (method.find("192") != std::string_view::npos) {
    size = 24;
  } else if (method.find("128") != std::string_view::npos) {
    size = 16;
  } else {
    return std::nullopt;
  }
  if (method.find("cbc") == std::string_view::npos || !method.starts_with("aes")) {
    return std::nullopt;
  }
  return size;
}

std::optional<std::string> aes_cbc_decrypt(std::string_view ciphertext, std::string_view key,
                                           std::string_view iv, std::size_t key_size,
                                           bool keep_padding) {
  // CBC works on whole 16-byte blocks. Refusing empty input also makes out.back() valid further
  // down.
  if (ciphertext.empty() || ciphertext.size() % 16 != 0) return std::nullopt;
  const EVP_CIPHER* cipher = nullptr;
  switch (key_size) {
    case 16:
      cipher = EVP_aes_128_cbc();
      break;
    case 24:
      cipher = EVP_aes_192_cbc();
      break;
    case 32:
      cipher = EVP_aes_256_cbc();
      break;
    default:
      return std::nullopt;
  }
  // The buffers start zeroed, so a short key or IV is filled up with zero bytes; a long one is cut
  // to size.
  unsigned char key_buf[32] = {};
  unsigned char iv_buf[16] = {};
  std::copy_n(key.begin(), std::min(key.size(), key_size), key_buf);
  std::copy_n(iv.begin(), std::min<std::size_t>(iv.size(), 16), iv_buf);

  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key_buf, iv_buf) != 1) {
    return std::nullopt;
  }
  // Padding is checked here, not by libcrypto, so both modes share one path.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(ciphertext.size(), '\0');
  std::size_t done = 0;
  // libcrypto takes lengths as int, so long input goes in pieces. 2^30 fits an int and is a
  // multiple of 16, so each piece returns as many bytes as it was given.
  constexpr std::size_t kPiece = 1u << 30;
  while (done < ciphertext.size()) {
    const std::size_t n = std::min(kPiece, ciphertext.size() - done);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data() + done), &len,
                          reinterpret_cast<const unsigned char*>(ciphertext.data() + done),
                          static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(len) != n) {
      return std::nullopt;
    }
    done += n;
  }
  int tail = 0;
  unsigned char tail_buf[16];
  // With padding off and whole blocks nothing is left to flush, so leftover bytes count as a
  // failure.
  if (EVP_DecryptFinal_ex(ctx.get(), tail_buf, &tail) != 1 || tail != 0) return std::nullopt;
  if (keep_padding) return out;
  // The last byte states the padding length, and that many final bytes must repeat it: 5 bytes of
  // text end in eleven bytes of value 11.
  const auto pad = static_cast<unsigned char>(out.back());
  if (pad < 1 || pad > 16) return std::nullopt;
  for (std::size_t i = out.size() - pad; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) != pad) return std::nullopt;
  }
  out.resize(out.size() - pad);
  return out;
}

}  // namespace php_vm::builtins::hash_crypto
