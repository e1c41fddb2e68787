#include "dazozavod/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "utils/text.hpp"

namespace dazozavod::record {
namespace {

void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int b = 0; b < bytes; ++b) out += static_cast<char>((v >> (8 * b)) & 0xff);
}

std::uint64_t get_le(std::string_view in, std::size_t at, int bytes) {
  std::uint64_t v = 0;
  for (int b = 0; b < bytes; ++b) {
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + b])) << (8 * b);
  }
  return v;
}

// Whether the value ends in the finding trailer. A plain-layout name would need a zero byte
// six bytes from its end and the tag last to be mistaken for one; signature names are text.
bool has_trailer(std::string_view v) {
  if (v.size() < kFixedSize + kTrailerSize) return false;
  const std::size_t t = v.size() - kTrailerSize;
  return v[t] == '\0' && static_cast<unsigned char>(v[t + 1]) <= kMaxFindingKind &&
         static_cast<unsigned char>(v.back()) == kTrailerTag;
}

}  // namespace

DazozAvodRecord DazozAvodRecord::make(verdict::Verdict v, const Sha256& digest, std::string name,
                                      std::uint64_t last_scan, std::optional<Finding> finding) {
  DazozAvodRecord r;
  const std::size_t n = std::min(name.size(), r.name_prefix.size());
  std::memcpy(r.name_prefix.data(), name.data(), n);
  r.signature_name = std::move(name);
  r.last_scan = last_scan;
  r.sha256 = digest;
  r.verdict = v;
  r.finding = finding;
  return r;
}

std::string DazozAvodRecord::serialize() const {
  std::string out;
  out.reserve(kFixedSize + signature_name.size() + kTrailerSize);
  put_le(out, last_scan, 8);
  out += static_cast<char>(verdict);
  out.append(reinterpret_cast<const char*>(sha256.data()), sha256.size());
  out.append(reinterpret_cast<const char*>(name_prefix.data()), name_prefix.size());
  out += signature_name;
  if (finding) {
    out += '\0';
    out += static_cast<char>(finding->kind);
    put_le(out, finding->signature_id, 4);
    out += static_cast<char>(kTrailerTag);
  }
  return out;
}

utils::Result<DazozAvodRecord> DazozAvodRecord::deserialize(std::string_view v) {
  if (v.size() < kFixedSize) {
    return std::unexpected(
        utils::Error{utils::ErrorKind::InvalidData,
                     fmt::format("Record too short: {} bytes, minimum 51", v.size())});
  }
  const auto code = static_cast<std::uint8_t>(v[8]);
  const auto verdict = verdict::from_byte(code);
  if (!verdict) {
    return std::unexpected(
        utils::Error{utils::ErrorKind::InvalidData, fmt::format("Invalid verdict byte: {}", code)});
  }
  DazozAvodRecord r;
  r.last_scan = get_le(v, 0, 8);
  r.verdict = *verdict;
  std::memcpy(r.sha256.data(), v.data() + 9, r.sha256.size());
  std::memcpy(r.name_prefix.data(), v.data() + 41, r.name_prefix.size());
  std::string_view name = v.substr(kFixedSize);
  if (has_trailer(v)) {
    const std::size_t t = v.size() - kTrailerSize;
    r.finding = Finding{static_cast<std::uint8_t>(v[t + 1]),
                        static_cast<std::uint32_t>(get_le(v, t + 2, 4))};
    name.remove_suffix(kTrailerSize);
  }
  r.signature_name.assign(name);
  return r;
}

std::string DazozAvodRecord::prefix_text() const {
  const auto* p = reinterpret_cast<const char*>(name_prefix.data());
  const std::size_t n = std::find(name_prefix.begin(), name_prefix.end(), 0) - name_prefix.begin();
  const std::string_view bytes(p, n);
  return utils::utf8_valid(bytes) ? std::string(bytes) : std::string();
}

}  // namespace dazozavod::record
