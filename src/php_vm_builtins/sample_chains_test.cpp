// The builtin half of the obfuscation patterns the data families exist for: each test runs
// the builtin calls a sample makes, in order, through the registry the evaluator uses, and
// checks that the benign marker payload comes out. (The evaluator's own part, variables,
// array reads and eval, is not involved here.)
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "php_vm_builtins/data_testing.hpp"
#include "php_vm_builtins/registry.hpp"
#include "utils/base64.hpp"

namespace php_vm::builtins {
namespace {

using namespace data_testing;

constexpr std::string_view kPayload = "<?php echo 'QV_BENIGN_MARKER_7f3a'; ?>";

class SampleChains : public ::testing::Test {
 protected:
  PhpValue call(std::string_view name, std::vector<PhpValue> args) {
    auto r = registry_.call(name, args);
    EXPECT_TRUE(r.has_value()) << name;
    return r ? *r : PhpValue::null();
  }
  static std::string bytes(const PhpValue& v) {
    return v.is_string() ? std::string(v.string_if()->view()) : render(v);
  }
  BuiltinRegistry registry_;
};

// eval(openssl_decrypt(base64_decode('...'), 'aes-256-cbc', $k, OPENSSL_RAW_DATA, $iv));
TEST_F(SampleChains, OpensslDecryptOfBase64) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl missing";
  char path[] = "/tmp/qv_sample_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::binary) << kPayload;
  // Key "secret-key" and iv "0123456789abcdef", zero-padded as the builtin pads them.
  const std::string key_hex = "7365637265742d6b6579" + std::string(44, '0');
  const std::string cmd = "openssl enc -aes-256-cbc -K " + key_hex +
                          " -iv 30313233343536373839616263646566 -in " + path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string cipher;
  char buf[256];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) cipher.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  unlink(path);

  const PhpValue raw = call("base64_decode", {S(utils::base64::encode(cipher))});
  const PhpValue plain = call("openssl_decrypt", {raw, S("aes-256-cbc"), S("secret-key"),
                                                  S("OPENSSL_RAW_DATA"), S("0123456789abcdef")});
  EXPECT_EQ(bytes(plain), kPayload);
  // The same without OPENSSL_RAW_DATA: the builtin decodes the base64 itself.
  const PhpValue plain2 =
      call("openssl_decrypt", {S(utils::base64::encode(cipher)), S("AES-256-CBC"), S("secret-key"),
                               I(0), S("0123456789abcdef")});
  EXPECT_EQ(bytes(plain2), kPayload);
}

// eval(pack('H*', '3c3f...'));
TEST_F(SampleChains, PackOfHex) {
  EXPECT_EQ(bytes(call("pack", {S("H*"), S(hex_of(kPayload))})), kPayload);
}

// $t = array_combine(range(0, 25), range('a', 'z')); $f = array_flip($t); ... $t[4].$t[21]...
TEST_F(SampleChains, CharacterTableFromRangeFlipCombine) {
  const PhpValue letters = call("range", {S("a"), S("z")});
  const PhpValue indexes = call("range", {I(0), I(25)});
  const PhpValue table = call("array_combine", {indexes, letters});
  const PhpValue flipped = call("array_flip", {table});
  std::string word;
  for (std::int64_t i : {4, 21, 0, 11}) {
    word += table.array_if()->get(PhpArrayKey(i))->string_if()->view();
  }
  EXPECT_EQ(word, "eval");
  EXPECT_EQ(render(*flipped.array_if()->get(K("v"))), "i21");
}

// eval(implode('', unserialize('a:3:{...}')));
TEST_F(SampleChains, UnserializedCodePieces) {
  std::string text = "a:3:{";
  const std::string_view pieces[] = {kPayload.substr(0, 10), kPayload.substr(10, 15),
                                     kPayload.substr(25)};
  for (int i = 0; i < 3; ++i) {
    text += "i:" + std::to_string(i) + ";s:" + std::to_string(pieces[i].size()) + ":\"" +
            std::string(pieces[i]) + "\";";
  }
  text += "}";
  const PhpValue parts = call("unserialize", {S(text)});
  EXPECT_EQ(bytes(call("implode", {S(""), parts})), kPayload);
}

// eval(str_rot13(hex2bin('...')));
TEST_F(SampleChains, Hex2binThenRot13) {
  const PhpValue rotated = call("str_rot13", {S(kPayload)});
  const std::string hex = bytes(call("bin2hex", {rotated}));
  EXPECT_EQ(bytes(call("str_rot13", {call("hex2bin", {S(hex)})})), kPayload);
}

// eval(implode(array_map('chr', [60, 63, ...]))): the callback itself is the evaluator's;
// here each chr is one registry call.
TEST_F(SampleChains, ImplodeOfChrCodes) {
  ArrayMap chars;
  std::int64_t k = 0;
  for (unsigned char c : kPayload) {
    chars.set(PhpArrayKey(k++), call("chr", {I(c)}));
  }
  EXPECT_EQ(bytes(call("implode", {PhpValue(PhpArray::from(std::move(chars)))})), kPayload);
}

}  // namespace
}  // namespace php_vm::builtins
