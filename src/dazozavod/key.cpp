#include "dazozavod/key.hpp"

#include <charconv>

#include "utils/text.hpp"

namespace dazozavod::key {

std::int64_t compute_key(std::string_view path, std::uint64_t inode) {
  const std::string text = utils::utf8_lossy(path);
  std::uint64_t h = 5381;
  for (const char c : text) h = (h * 33 + static_cast<unsigned char>(c)) % (1ull << 31);
  const std::uint64_t i = inode % 1'000'000'000ull;
  // h < 2^31 and i < 10^9, so the joined digits never exceed 2147483647999999999.
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, h);
  r = std::to_chars(r.ptr, buf + sizeof buf, i);
  std::int64_t key = 0;
  if (std::from_chars(buf, r.ptr, key).ec != std::errc()) return 0;
  return key;
}

std::string key_bytes(std::int64_t key) {
  std::string out(8, '\0');
  auto u = static_cast<std::uint64_t>(key);
  for (int b = 0; b < 8; ++b)
    out[static_cast<std::size_t>(b)] = static_cast<char>((u >> (8 * b)) & 0xff);
  return out;
}

}  // namespace dazozavod::key
