// Digests, the compression writers and AES-CBC decryption, answered deterministically: crypt
// and uniqid give fixed-form answers and openssl_encrypt always fails.
#include <vector>

#include "deobfuscator_helpers/decode_ops.hpp"
#include "deobfuscator_helpers/safe_exec.hpp"
#include "php_vm_builtins/data_families.hpp"
#include "php_vm_builtins/data_util.hpp"
#include "php_vm_builtins/hash_crypto_core.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {
namespace {

using namespace data;
namespace hc = hash_crypto;

std::string hex_of(std::string_view raw) { return utils::hex::encode_bytes(raw); }

Result builtin_crc32(Args args) {
  if (args.empty()) return std::nullopt;
  // The checksum is returned as a signed 32-bit value, so it can be negative.
  return int_v(hc::signed_crc32(args[0].to_php_string().view()));
}

// The digest is a template argument so that each table entry is a plain function pointer.
template <hc::Digest D>
Result hex_digest(Args args) {
  if (args.empty()) return std::nullopt;
  return str_v(hex_of(hc::digest_raw(D, args[0].to_php_string().view())));
}

Result builtin_hash(Args args) {
  if (args.size() < 2) return std::nullopt;
  const auto digest = hc::digest_by_name(args[0].to_php_string().view());
  // An algorithm that digest_by_name does not know is a PHP false, not an unhandled call.
  if (!digest) return bool_v(false);
  const std::string raw = hc::digest_raw(*digest, args[1].to_php_string().view());
  const bool raw_output = args.size() > 2 && args[2].to_bool();
  return str_v(raw_output ? raw : hex_of(raw));
}

Result builtin_hash_hmac(Args args) {
  if (args.size() < 3) return std::nullopt;
  // Held in a variable because the views taken below point into it. A name that is not valid UTF-8
  // is treated as unknown.
  const PhpString name = args[0].to_php_string();
  const auto digest =
      utils::utf8_valid(name.view()) ? hc::digest_by_name(name.view()) : std::nullopt;
  if (!digest) return bool_v(false);
  // PHP passes the data before the key, while hmac_raw takes the key first, hence the swapped
  // indexes.
  const std::string raw =
      hc::hmac_raw(*digest, args[2].to_php_string().view(), args[1].to_php_string().view());
  const bool raw_output = args.size() > 3 && args[3].to_bool();
  return str_v(raw_output ? raw : hex_of(raw));
}

Result builtin_crypt(Args args) {
  if (args.empty()) return std::nullopt;
  // The answer depends on the first argument alone; a salt is not read.
  return str_v("$1$" + hex_of(hc::digest_raw(hc::Digest::kMd5, args[0].to_php_string().view())));
}

Result builtin_uniqid(Args args) {
  // The temporary string lives to the end of this statement, long enough for its bytes to be
  // copied.
  std::string out(args.empty() ? std::string_view() : args[0].to_php_string().view());
  // A constant tail instead of a clock reading, so the same prefix gives the same id on each run.
  out += "65e5a5c3e0000";
  return str_v(std::move(out));
}

// The room asked for is an estimate made before compressing: 10000 input bytes ask for 10000 + 10
// + 64 = 10074.
template <hc::ZFormat F>
Result compressor(Args args) {
  if (args.empty()) return std::nullopt;
  const PhpString data = args[0].to_php_string();
  // Incompressible data grows a little; refuse what the run could not hold anyway.
  if (!result_fits(data.size() + data.size() / 1000 + 64)) return bool_v(false);
  auto r = hc::compress(data.view(), F);
  if (!r) return bool_v(false);
  return str_v(std::move(*r));
}

Result builtin_false(Args) { return bool_v(false); }

// The options argument: the two constant names written as strings, else an integer.
std::int64_t openssl_options(const PhpValue& v) {
  // The results are bits that builtin_openssl_decrypt tests: 1 takes the data as raw bytes, 2
  // keeps the padding. A numeric string such as "3" sets both.
  if (const PhpString* s = v.string_if()) {
    if (s->view() == "OPENSSL_RAW_DATA") return 1;
    if (s->view() == "OPENSSL_ZERO_PADDING") return 2;
    return value::parse_leading_int(s->view());
  }
  return v.to_int();
}

Result builtin_openssl_decrypt(Args args) {
  if (args.size() < 3) return std::nullopt;
  const PhpString data = args[0].to_php_string();
  // Lowered because aes_cbc_key_size compares with lower-case text only.
  std::string method = utils::utf8_lossy(args[1].to_php_string().view());
  for (char& c : method) c = utils::ascii_lower(c);
  const PhpString key = args[2].to_php_string();
  const std::int64_t options = args.size() > 3 ? openssl_options(args[3]) : 0;
  const PhpString iv = args.size() > 4 ? args[4].to_php_string() : PhpString::empty();

  const auto key_size = hc::aes_cbc_key_size(method);
  if (!key_size) return bool_v(false);
  // Declared outside the branch because ciphertext may point into it until decryption is done.
  std::string decoded;
  std::string_view ciphertext;
  if (options & 1) {
    ciphertext = data.view();
  } else {
    // The same lenient base64 reader the safe string functions use for base64_decode.
    namespace se = deobfuscator::helpers::safe_exec;
    namespace dops = deobfuscator::helpers::decode_ops;
    // The reader takes text, so the bytes are carried over as Latin-1 characters and turned back
    // into bytes afterwards.
    const std::vector<std::string> texts{dops::bytes_to_latin1(data.view())};
    const auto text = se::execute_wrapper_core("base64_decode", texts);
    if (!text) return bool_v(false);
    decoded = dops::byte_view(*text);
    ciphertext = decoded;
  }
  auto plain =
      hc::aes_cbc_decrypt(ciphertext, key.view(), iv.view(), *key_size, (options & 2) != 0);
  // A ciphertext that is not whole blocks, or padding that does not check out, ends here as false.
  if (!plain) return bool_v(false);
  return str_v(std::move(*plain));
}

constexpr BuiltinEntry kEntries[] = {
    {"crc32", builtin_crc32},
    {"md5", hex_digest<hc::Digest::kMd5>},
    {"sha1", hex_digest<hc::Digest::kSha1>},
    {"hash", builtin_hash},
    {"hash_hmac", builtin_hash_hmac},
    {"crypt", builtin_crypt},
    {"uniqid", builtin_uniqid},
    {"gzcompress", compressor<hc::ZFormat::kZlib>},
    {"compress", compressor<hc::ZFormat::kZlib>},
    {"gzdeflate", compressor<hc::ZFormat::kRawDeflate>},
    {"gzencode", compressor<hc::ZFormat::kGzip>},
    {"openssl_encrypt", builtin_false},
    {"openssl_decrypt", builtin_openssl_decrypt},
};

}  // namespace

// The table is static, so the returned span stays valid for the whole run.
std::span<const BuiltinEntry> hash_crypto_builtins() { return kEntries; }

}  // namespace php_vm::builtins
