// Byte-level engines of pack and unpack for the format codes a a A h H c C n v N V x X.
// The value conversions stay with the caller: pack reads its arguments through PackArgs, and
// unpack gives plain entries that the caller key-writes into an array in order.
// Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace php_vm::builtins::packing {

// The values after pack's format, converted on demand.
class PackArgs {
 public:
  virtual ~PackArgs() = default;
  virtual std::size_t count() const = 0;
  virtual std::string text(std::size_t i) const = 0;
  virtual std::int64_t integer(std::size_t i) const = 0;
};

enum class PackStatus {
  kOk,          // `bytes` holds the packed string
  kNotHandled,  // a value ran out, or a repeat count does not fit 64 bits
  kTooLong,     // the result would pass max_len; nothing more was built
};
struct PackResult {
  PackStatus status = PackStatus::kOk;
  std::string bytes;
};

// Packs `args` under `format`; never builds more than max_len bytes.
PackResult pack(std::string_view format, const PackArgs& args, std::size_t max_len);

using UnpackScalar = std::variant<std::int64_t, std::string>;
struct UnpackEntry {
  UnpackScalar key;  // an integer or a string key, never normalised
  UnpackScalar value;
};

// Reads `data` from `offset` under `format`. Nothing when a repeat count does not fit 64 bits
// or a name is not UTF-8. Stops (keeping what it has) at an unknown code, and after
// max_entries entries sets *truncated so the caller can refuse an oversized result.
std::optional<std::vector<UnpackEntry>> unpack(std::string_view format, std::string_view data,
                                               std::uint64_t offset, std::size_t max_entries,
                                               bool* truncated);

}  // namespace php_vm::builtins::packing
