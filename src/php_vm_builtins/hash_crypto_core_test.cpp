/*
 * Checks the byte-level hash, compression and AES-CBC functions against published answers,
 * separate decompressors and ciphertexts made while the tests run. Expected bytes are mostly
 * written as hex: digests are encoded before comparison, and AES vectors are decoded before use.
 * The AES tests climb from standard vectors, through ciphertexts whose last plaintext bytes are
 * chosen to probe the padding rules, to output of the openssl command line. The tests share
 * helpers but no state, so they can run in any order.
 */
#include "php_vm_builtins/hash_crypto_core.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>

#include "deobfuscator_helpers/safe_exec.hpp"
#include "utils/hex.hpp"

namespace php_vm::builtins::hash_crypto {
namespace {

std::string hex(std::string_view b) { return utils::hex::encode_bytes(b); }
// Hex that does not decode becomes an empty string, so a typo in a vector shows up later, in the
// comparison that uses it, and not here.
std::string unhex(std::string_view h) {
  auto v = utils::hex::decode(h);
  return v ? std::string(v->begin(), v->end()) : std::string();
}

TEST(Digests, KnownAnswers) {
  EXPECT_EQ(hex(digest_raw(Digest::kMd5, "")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hex(digest_raw(Digest::kSha1, "abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(digest_raw(Digest::kSha256, "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest_by_name("SHA256"), Digest::kSha256);
  EXPECT_EQ(digest_by_name("Md5"), Digest::kMd5);
  EXPECT_EQ(digest_by_name("crc32b"), std::nullopt);
  EXPECT_EQ(digest_by_name("sha512"), std::nullopt);
  // Names are not trimmed: one trailing space is enough to make a known name unknown.
  EXPECT_EQ(digest_by_name("sha256 "), std::nullopt);
}

TEST(Hmac, Rfc2202AndLongKeys) {
  // RFC 2202 test case 2 for MD5 and SHA-1, RFC 4231 case 2 for SHA-256.
  EXPECT_EQ(hex(hmac_raw(Digest::kMd5, "Jefe", "what do ya want for nothing?")),
            "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(hex(hmac_raw(Digest::kSha1, "Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hex(hmac_raw(Digest::kSha256, "Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // RFC 2202 case 6: an 80-byte key is hashed first.
  EXPECT_EQ(hex(hmac_raw(Digest::kMd5, std::string(80, '\xaa'),
                         "Test Using Larger Than Block-Size Key - Hash Key First")),
            "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
  // An empty key is valid input and still gives the full 20 bytes of a SHA-1 MAC.
  EXPECT_EQ(hmac_raw(Digest::kSha1, "", "x").size(), 20u);
}

TEST(Crc32, IsSignedThirtyTwoBit) {
  EXPECT_EQ(signed_crc32(""), 0);
  // "The quick brown fox jumps over the lazy dog" has CRC-32 0x414FA339 (below 2^31).
  EXPECT_EQ(signed_crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339);
  // "123456789" has CRC-32 0xCBF43926 (above 2^31).
  EXPECT_EQ(signed_crc32("123456789"), static_cast<std::int64_t>(0xCBF43926LL - 0x100000000LL));
}

TEST(Compress, RoundTripsThroughTheSafeDecompressors) {
  std::string data;
  // The chunks repeat every 97 steps and add up to 44480 bytes, which is well compressible and
  // longer than deflate's 32 KB window.
  for (int i = 0; i < 5000; ++i) data += "chunk " + std::to_string(i % 97) + ";";
  const std::string inputs[] = {"", "x", data};
  namespace se = deobfuscator::helpers::safe_exec;
  for (const auto& in : inputs) {
    const auto z = compress(in, ZFormat::kZlib);
    ASSERT_TRUE(z);
    // 0x78 means deflate with a 32 KB window and 0x9c marks the default level. Read as one number,
    // 0x789c = 30876 is a multiple of 31, as the zlib header check requires.
    EXPECT_EQ(z->substr(0, 2), "\x78\x9c");
    EXPECT_EQ(se::gzuncompress(*z), in);
    const auto raw = compress(in, ZFormat::kRawDeflate);
    ASSERT_TRUE(raw);
    // The bound of 16 MiB is far above the largest input, so it plays no part in the result.
    EXPECT_EQ(se::gzinflate_bounded(*raw, 1 << 24), in);
    const auto gz = compress(in, ZFormat::kGzip);
    ASSERT_TRUE(gz);
    // The explicit length 10 is needed because the header holds zero bytes. Without it the
    // expected string would end after the first three.
    EXPECT_EQ(gz->substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    EXPECT_EQ(se::gzdecode_bounded(*gz, 1 << 24), in);
  }
}

// The size is found by substring, so trailing text after "cbc" is accepted, while "aes" has to
// stand at the very start. A want of nullopt marks a name that must be refused, either for its
// mode, its missing "cbc" or its prefix.
TEST(AesCbc, MethodNames) {
  struct Case {
    const char* method;
    std::optional<std::size_t> want;
  } const kCases[] = {
      {"aes-256-cbc", 32},
      {"aes-128-cbc", 16},
      {"aes-192-cbc-anything", 24},
      {"aes-256-ctr", std::nullopt},
      {"aes256", std::nullopt},
      {"des-ede3-cbc", std::nullopt},
      {"x-aes-128-cbc", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(aes_cbc_key_size(c.method), c.want) << c.method;
}

// NIST SP 800-38A F.2.2 / F.2.4 / F.2.6 (CBC decryption, no padding).
TEST(AesCbc, NistVectors) {
  const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
  // 128 hex digits make 64 bytes, or four blocks, so the chaining from one block to the next is
  // tested as well as the first block with the iv.
  const std::string plain = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  struct Case {
    std::size_t key_size;
    const char* key;
    const char* cipher;
  } const kCases[] = {
      {16, "2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {24, "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b",
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {32, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const auto& c : kCases) {
    // The padding has to be kept here. The plaintext ends in byte 0x10, which would be read as
    // sixteen padding bytes, and since the bytes before it differ the result would be refused.
    EXPECT_EQ(aes_cbc_decrypt(unhex(c.cipher), unhex(c.key), iv, c.key_size, true), plain);
  }
}

// AES-CBC encryption without padding, so tests can choose every plaintext byte.
std::string encrypt_nopad(std::size_t key_size, const std::string& key, const std::string& iv,
                          const std::string& plain) {
  // Any size other than 32 or 24 selects AES-128.
  const EVP_CIPHER* c = key_size == 32   ? EVP_aes_256_cbc()
                        : key_size == 24 ? EVP_aes_192_cbc()
                                         : EVP_aes_128_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // EVP takes bare pointers without lengths, so key must hold at least key_size bytes and iv at
  // least 16. Callers pad short keys themselves before coming here.
  EVP_EncryptInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  std::string out(plain.size(), '\0');
  int len = 0;
  // For encryption the update call writes out each whole block at once. With plain a multiple of
  // 16 bytes nothing is left over, which is why no final call follows and out can have exactly the
  // size of plain.
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(AesCbc, ShortKeysAndMissingIvAreZeroPadded) {
  // 5 + 27 = 32 bytes, the key that the short "abcde" must turn into.
  const std::string full_key = std::string("abcde") + std::string(27, '\0');
  const std::string zero_iv(16, '\0');
  // Fifteen characters and one byte 0x01 fill a block with the shortest valid PKCS#7 padding.
  const std::string plain = std::string("fifteen bytes!!") + "\x01";
  const std::string cipher = encrypt_nopad(32, full_key, zero_iv, plain);
  EXPECT_EQ(aes_cbc_decrypt(cipher, "abcde", "", 32, false), "fifteen bytes!!");
  // A longer key and iv are cut to their sizes.
  const std::string long_key = full_key + "ignored";
  EXPECT_EQ(aes_cbc_decrypt(cipher, long_key, zero_iv + "more", 32, false), "fifteen bytes!!");
}

TEST(AesCbc, PaddingBytesZeroAndSeventeenAreRefused) {
  const std::string key(16, 'k');
  const std::string iv(16, 'i');
  // 0 and 0x11 = 17 lie just outside the valid padding range of 1 to 16 for a 16-byte block.
  for (char last : {'\x00', '\x11'}) {
    const std::string plain = std::string(15, 'p') + last;
    const std::string cipher = encrypt_nopad(16, key, iv, plain);
    EXPECT_EQ(aes_cbc_decrypt(cipher, key, iv, 16, false), std::nullopt);
    // The same ciphertext decrypts when padding is kept, which shows that the refusal above comes
    // from the padding check and not from the cipher.
    EXPECT_EQ(aes_cbc_decrypt(cipher, key, iv, 16, true), plain);
  }
  // Padding bytes that disagree with each other are refused too.
  const std::string mixed = std::string(13, 'p') + "\x03\x02\x03";
  // The last byte claims three padding bytes, but the one before it is 2, so checking the last
  // byte alone would not be enough.
  EXPECT_EQ(aes_cbc_decrypt(encrypt_nopad(16, key, iv, mixed), key, iv, 16, false), std::nullopt);
  // Sixteen bytes of 0x10 are a full block of valid padding. Removing them leaves an empty string,
  // which must stay distinct from the nullopt of a failure.
  const std::string whole_block(16, '\x10');
  EXPECT_EQ(aes_cbc_decrypt(encrypt_nopad(16, key, iv, whole_block), key, iv, 16, false), "");
}

TEST(AesCbc, PaddingAndShapes) {
  const std::string key(16, 'k');
  const std::string iv(16, 'i');
  // Blocks whose plaintext ends in the padding bytes 0 or 17 are refused unless kept.
  const std::string block = unhex("00112233445566778899aabbccddeeff");
  // Any 16 bytes form a decryptable block, so this succeeds with a meaningless plaintext and only
  // its size can be checked.
  const auto kept = aes_cbc_decrypt(block, key, iv, 16, true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size(), 16u);
  // The length rule holds even when padding is kept: a partial block and an empty input are both
  // refused.
  EXPECT_EQ(aes_cbc_decrypt(std::string(15, 'a'), key, iv, 16, true), std::nullopt);
  EXPECT_EQ(aes_cbc_decrypt("", key, iv, 16, true), std::nullopt);
}

// Ciphertexts made at test time by the openssl command line, with short keys padded the way
// the builtin pads them.
TEST(AesCbc, DecryptsOpensslEncOutput) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl missing";
  // The plaintexts have 24, 32 and 16 bytes. The last two end on a block boundary, so openssl adds
  // a whole block of padding that decryption has to strip.
  struct Case {
    const char* cipher;
    std::size_t key_size;
    std::string plain;
  } const kCases[] = {
      {"aes-128-cbc", 16, "<?php echo 'marker-128';"},
      {"aes-192-cbc", 24, std::string(32, 'B')},
      {"aes-256-cbc", 32, "exactly sixteen!"},
  };
  const std::string key_hex = "6b6579";  // "key", zero-padded by both sides
  const std::string iv_hex = "0102030405060708090a0b0c0d0e0f10";
  for (const auto& c : kCases) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array, set
    // afresh on each pass.
    char in_path[] = "/tmp/qv_aes_in_XXXXXX";
    const int fd = mkstemp(in_path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before openssl reads it.
    std::ofstream(in_path, std::ios::binary) << c.plain;
    // Two hex digits make one byte, so a 16-byte key needs 32 digits: the 6 of "key" and 26 zeros.
    std::string padded_key = key_hex + std::string(2 * c.key_size - key_hex.size(), '0');
    const std::string cmd = std::string("openssl enc -") + c.cipher + " -K " + padded_key +
                            " -iv " + iv_hex + " -in " + in_path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string cipher;
    char buf[256];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) cipher.append(buf, n);
    ASSERT_EQ(pclose(p), 0);
    unlink(in_path);
    // The key goes in as three bytes, so the padding to key_size inside the function must match
    // the zeros given to openssl above.
    EXPECT_EQ(aes_cbc_decrypt(cipher, "key", unhex(iv_hex), c.key_size, false), c.plain)
        << c.cipher;
    // A wrong key never gives a partial plaintext: it fails the padding check (or, rarely,
    // passes it with garbage, which is not the plaintext).
    const auto wrong = aes_cbc_decrypt(cipher, "kez", unhex(iv_hex), c.key_size, false);
    EXPECT_NE(wrong, std::optional<std::string>(c.plain));
  }
}

}  // namespace
}  // namespace php_vm::builtins::hash_crypto
