// ZIP archives arrive from site users: reading the directory and decoding every entry of any
// bytes must neither crash nor produce more than each entry's cap.
#include "archive/zip_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/inflate64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  constexpr std::uint64_t kCap = 1 << 20;
  if (auto reader = archive::ZipReader::open(bytes)) {
    for (std::size_t i = 0; i < reader->entries().size() && i < 64; ++i) {
      if (!reader->open_entry(i)) continue;
      auto out = reader->extract(i, kCap);
      if (out && out->content.size() > kCap) __builtin_trap();
    }
  }
  for (auto v : {archive::DeflateVariant::kDeflate, archive::DeflateVariant::kDeflate64}) {
    std::string partial;
    auto out = archive::inflate_raw(bytes, v, kCap, &partial);
    if ((out && out->size() > kCap) || partial.size() > kCap) __builtin_trap();
  }
  return 0;
}
