/*
 * Checks the hash, compression and decryption builtins the way a script reaches them: by PHP name,
 * with PHP values, through call. The text helper turns each answer into a string to compare, so
 * false appears as "F" and a call that lacks required arguments as "-". The first tests use fixed
 * expectations. The last two ask an installed PHP interpreter for reference output and are skipped
 * without one.
 */
#include <gtest/gtest.h>

#include "deobfuscator_helpers/safe_exec.hpp"
#include "php_vm_builtins/data_testing.hpp"
#include "php_vm_builtins/hash_crypto_core.hpp"
#include "php_vm_builtins/php_oracle_testing.hpp"
#include "utils/base64.hpp"
#include "utils/hex.hpp"

namespace php_vm::builtins {
namespace {

using namespace testing;
using namespace data_testing;

// String results come back as their raw bytes, so sizes and prefixes can be checked directly.
// Other values, and no value at all, go through render and come back as its short tags.
std::string text(const std::optional<PhpValue>& v) {
  if (!v || !v->is_string()) return render(v);
  return std::string(v->string_if()->view());
}

TEST(HashBuiltins, DigestsAndNames) {
  EXPECT_EQ(text(call("md5", {S("")})), "d41d8cd98f00b204e9800998ecf8427e");
  // The second argument of md5 has no effect: the answer is hex even with true. In hash, below,
  // the third argument does switch to 16 raw bytes.
  EXPECT_EQ(text(call("md5", {S("a"), B(true)})), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(text(call("sha1", {S("abc")})), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(text(call("hash", {S("SHA256"), S("abc")})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(text(call("hash", {S("md5"), S("abc"), B(true)})).size(), 16u);
  // An unknown algorithm is a PHP false, while the missing argument in the next check gives no
  // value at all.
  EXPECT_EQ(text(call("hash", {S("crc32b"), S("abc")})), "F");
  EXPECT_EQ(text(call("hash", {S("md5")})), "-");
  EXPECT_EQ(text(call("hash_hmac", {S("sha512"), S("d"), S("k")})), "F");
  EXPECT_EQ(text(call("hash_hmac", {S("md5"), S("d")})), "-");
  EXPECT_EQ(text(call("hash_hmac", {S("sha1"), S("d"), S("k"), B(true)})).size(), 20u);
  // The "i" is the tag for an integer. The value is negative because the checksum is read as
  // signed 32 bits.
  EXPECT_EQ(text(call("crc32", {S("123456789")})), "i-873187034");
  EXPECT_EQ(text(call("crc32", {})), "-");
  // The part after "$1$" is the plain MD5 hex of "x".
  EXPECT_EQ(text(call("crypt", {S("x")})), "$1$9dd4e461268c8034f5c8564e155c67a6");
  // The answer is fixed, so repeated runs agree. A prefix is put in front, and the second argument
  // adds nothing.
  EXPECT_EQ(text(call("uniqid", {})), "65e5a5c3e0000");
  EXPECT_EQ(text(call("uniqid", {S("p"), B(true)})), "p65e5a5c3e0000");
  EXPECT_EQ(text(call("openssl_encrypt", {S("x"), S("aes-128-cbc"), S("k")})), "F");
  // Unlike the other builtins tested here, this one answers false even without arguments.
  EXPECT_EQ(text(call("openssl_encrypt", {})), "F");
}

TEST(CompressBuiltins, FramesRoundTrip) {
  namespace se = deobfuscator::helpers::safe_exec;
  const std::string payload = "<?php echo 'marker'; ?>" + std::string(500, 'x');
  // Level 9 is passed but not used: the header checked next ends in 0x9c, the mark of the default
  // level, where zlib writes 0xda for level 9.
  const std::string z = text(call("gzcompress", {S(payload), I(9)}));
  EXPECT_EQ(z.substr(0, 2), "\x78\x9c");
  EXPECT_EQ(se::gzuncompress(z), payload);
  EXPECT_EQ(se::gzuncompress(text(call("compress", {S(payload)}))), payload);
  EXPECT_EQ(se::gzinflate_bounded(text(call("gzdeflate", {S(payload)})), 1 << 20), payload);
  const std::string gz = text(call("gzencode", {S(payload)}));
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  EXPECT_EQ(se::gzdecode_bounded(gz, 1 << 20), payload);
  EXPECT_EQ(text(call("gzencode", {})), "-");
}

// Ciphertext of a fixed plaintext under AES-128-CBC with PKCS#7 padding (made with the NIST
// key of SP 800-38A, checked against the libcrypto core's own vector test).
struct Sample {
  // The key and iv are exactly 16 bytes and are pasted into a single-quoted PHP literal as they
  // stand, so they must not contain quotes or backslashes. The plaintext holds quotes and is
  // therefore passed through php_bytes_literal.
  std::string key = "0123456789abcdef";
  std::string iv = "fedcba9876543210";
  std::string plain = "<?php echo 'unwrapped marker';";
};

// Returns an empty string when PHP is absent, the run fails or its output is not hex, so callers
// must check for empty before using the result.
std::string encrypt_for_test(const Sample& s) {
  if (!php_available()) return {};
  // bin2hex keeps the ciphertext printable on its way through the interpreter's output.
  const auto out = run_php("<?php echo bin2hex(openssl_encrypt(" + php_bytes_literal(s.plain) +
                           ", 'aes-128-cbc', '" + s.key + "', OPENSSL_RAW_DATA, '" + s.iv + "'));");
  if (!out) return {};
  const auto raw = utils::hex::decode(*out);
  return raw ? std::string(raw->begin(), raw->end()) : std::string();
}

TEST(OpensslDecrypt, OptionsAndShapes) {
  if (!php_available()) GTEST_SKIP() << "php not installed";
  const Sample s;
  const std::string raw = encrypt_for_test(s);
  ASSERT_FALSE(raw.empty());
  const std::string b64 = utils::base64::encode(raw);
  EXPECT_EQ(text(call("openssl_decrypt", {S(b64), S("aes-128-cbc"), S(s.key), I(0), S(s.iv)})),
            s.plain);
  EXPECT_EQ(text(call("openssl_decrypt", {S(b64), S("AES-128-CBC"), S(s.key), S("0"), S(s.iv)})),
            s.plain);
  // The constant's name given as a string counts as its value 1, just as the integer does in the
  // check after this one.
  EXPECT_EQ(text(call("openssl_decrypt",
                      {S(raw), S("aes-128-cbc"), S(s.key), S("OPENSSL_RAW_DATA"), S(s.iv)})),
            s.plain);
  EXPECT_EQ(text(call("openssl_decrypt", {S(raw), S("aes-128-cbc"), S(s.key), I(1), S(s.iv)})),
            s.plain);
  // Base64 with stray characters and no padding still decodes leniently.
  std::string messy = b64;
  while (!messy.empty() && messy.back() == '=') messy.pop_back();
  // The 32 raw bytes encode to 44 characters ending in one "=". That is removed, and a line break
  // and a space go in after the first four.
  messy.insert(4, "\n ");
  EXPECT_EQ(text(call("openssl_decrypt", {S(messy), S("aes-128-cbc"), S(s.key), I(0), S(s.iv)})),
            s.plain);
  // Zero padding keeps the PKCS#7 bytes.
  const std::string kept =
      text(call("openssl_decrypt", {S(raw), S("aes-128-cbc"), S(s.key), S("3"), S(s.iv)}));
  // Option 3 is raw data (1) plus zero padding (2). The 30-byte plaintext comes back with its two
  // padding bytes, 32 in all.
  EXPECT_EQ(kept.substr(0, s.plain.size()), s.plain);
  EXPECT_EQ(kept.size() % 16, 0u);
  // Wrong key, wrong method, short data, too few arguments.
  EXPECT_EQ(text(call("openssl_decrypt",
                      {S(raw), S("aes-128-cbc"), S("wrong key 123456"), I(1), S(s.iv)})),
            "F");
  EXPECT_EQ(text(call("openssl_decrypt", {S(raw), S("des-ede3-cbc"), S(s.key), I(1), S(s.iv)})),
            "F");
  // No iv is given here, yet the answer is false and not "-", so the iv is optional and the
  // 15-byte length is what fails.
  EXPECT_EQ(text(call("openssl_decrypt", {S(raw.substr(0, 15)), S("aes-128-cbc"), S(s.key), I(1)})),
            "F");
  EXPECT_EQ(text(call("openssl_decrypt", {S(b64), S("aes-128-cbc")})), "-");
  // Nothing in "!!!" is a base64 character, so there is no ciphertext to decrypt and the call
  // fails.
  EXPECT_EQ(text(call("openssl_decrypt", {S("!!!"), S("aes-128-cbc"), S(s.key)})), "F");
}

// The rows where digests and decryption agree with the reference interpreter.
TEST(HashOracle, MatchesReferenceInterpreter) {
  if (!php_available()) GTEST_SKIP() << "php not installed";
  // The length 9 is given because the literal starts with a zero byte, which would otherwise end
  // it at once.
  const std::string inputs[] = {"", "abc", std::string("\x00\xff\x80 bytes", 9),
                                std::string(200, 'k')};
  // The PHP script and the expected output grow side by side, so one interpreter run covers all
  // rows. Each echo added to code needs its line added to want in the same order.
  std::string code = "<?php\n";
  std::string want;
  for (const auto& in : inputs) {
    const std::string lit = php_bytes_literal(in);
    code += "echo md5(" + lit + "), sha1(" + lit + "), hash('sha256', " + lit + "), \"\\n\";\n";
    want += text(call("md5", {S(in)})) + text(call("sha1", {S(in)})) +
            text(call("hash", {S("sha256"), S(in)})) + "\n";
    for (const char* algo : {"md5", "sha1", "sha256"}) {
      // Each input serves as both data and key, so the 200-byte one also covers keys longer than
      // the 64-byte block.
      code += std::string("echo hash_hmac('") + algo + "', " + lit + ", " + lit + "), \"\\n\";\n";
      want += text(call("hash_hmac", {S(algo), S(in), S(in)})) + "\n";
    }
    code += "echo crc32(" + lit + "), \"\\n\";\n";
    // substr(1) drops the "i" tag. A 64-bit PHP prints the checksum unsigned, so rows agree only
    // below 2^31, as for "abc" with 0x352441C2. An input with the top bit set would differ.
    want += render(call("crc32", {S(in)})).substr(1) + "\n";
  }
  // Full-length keys for each AES size.
  for (const char* m : {"aes-128-cbc", "aes-192-cbc", "aes-256-cbc"}) {
    const std::string key(std::string(m).find("256") != std::string::npos   ? 32
                          : std::string(m).find("192") != std::string::npos ? 24
                                                                            : 16,
                          'K');
    // Options 0 makes PHP print base64 without line breaks, so each ciphertext takes exactly one
    // line and can be cut out at the next newline.
    code += std::string("$c = openssl_encrypt('payload for ") + m + "', '" + m + "', '" + key +
            "', 0, 'IVIVIVIVIVIVIVIV'); echo $c, \"\\n\";\n";
  }
  const auto out = run_php(code);
  ASSERT_TRUE(out);
  // The ciphertexts follow the compared rows and have no expected text of their own, so only the
  // first want.size() bytes are compared.
  const std::string head = out->substr(0, want.size());
  EXPECT_EQ(head, want);
  // Each ciphertext the reference made decrypts back.
  std::size_t pos = want.size();
  // The methods must come in the same order as in the loop that built the script, since lines are
  // matched to methods by position alone.
  for (const char* m : {"aes-128-cbc", "aes-192-cbc", "aes-256-cbc"}) {
    const std::size_t nl = out->find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string c = out->substr(pos, nl - pos);
    pos = nl + 1;
    const std::string key(std::string(m).find("256") != std::string::npos   ? 32
                          : std::string(m).find("192") != std::string::npos ? 24
                                                                            : 16,
                          'K');
    EXPECT_EQ(text(call("openssl_decrypt", {S(c), S(m), S(key), I(0), S("IVIVIVIVIVIVIVIV")})),
              std::string("payload for ") + m);
  }
}

}  // namespace
}  // namespace php_vm::builtins
