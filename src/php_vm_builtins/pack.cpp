// pack and unpack over the byte engines of pack_core.
#include "php_vm_builtins/data_families.hpp"
#include "php_vm_builtins/data_util.hpp"
#include "php_vm_builtins/limits.hpp"
#include "php_vm_builtins/pack_core.hpp"

namespace php_vm::builtins {
namespace {

using namespace data;

// Converts a value at the moment the engine asks for it, to the type the format code wants, so
// values that no code reads as text or as an integer are not converted at all.
class ValueArgs : public packing::PackArgs {
 public:
  explicit ValueArgs(Args values) : values_(values) {}
  std::size_t count() const override { return values_.size(); }
  std::string text(std::size_t i) const override {
    return std::string(values_[i].to_php_string().view());
  }
  std::int64_t integer(std::size_t i) const override { return values_[i].to_int(); }

 private:
  Args values_;
};

// Moves the string out of the entry, so an entry's key can be turned into an array key once.
PhpArrayKey key_of(packing::UnpackScalar& k) {
  if (const auto* i = std::get_if<std::int64_t>(&k)) return PhpArrayKey(*i);
  return PhpArrayKey(PhpString::create(std::move(std::get<std::string>(k))));
}

PhpValue value_of(packing::UnpackScalar& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return int_v(*i);
  return str_v(std::move(std::get<std::string>(v)));
}

}  // namespace

std::optional<value::PhpValue> builtin_pack(Args args) {
  if (args.empty()) return str_v(std::string());
  const PhpString format = args[0].to_php_string();
  // subspan(1) drops the format, so index 0 in the engine is the first value to pack.
  auto r = packing::pack(format.view(), ValueArgs(args.subspan(1)), MAX_STRING_RESULT_LEN);
  switch (r.status) {
    case packing::PackStatus::kOk:
      return str_v(std::move(r.bytes));
    case packing::PackStatus::kNotHandled:
      return std::nullopt;
    case packing::PackStatus::kTooLong:
      return bool_v(false);
  }
  return std::nullopt;
}

std::optional<value::PhpValue> builtin_unpack(Args args) {
  if (args.size() < 2) return empty_array_v();
  const PhpString format = args[0].to_php_string();
  const PhpString bytes = args[1].to_php_string();
  // A negative offset wraps to a huge unsigned one: -1 becomes 2^64 - 1, which lies past the end
  // of the data, so C then gives no entry and a3 gives an empty string.
  const auto offset = args.size() > 2 ? static_cast<std::uint64_t>(args[2].to_int()) : 0;
  bool truncated = false;
  // One entry more than the run allows tells an oversized result from a full one.
  const std::size_t limit = max_array_size();
  // Without the SIZE_MAX case the addition would wrap to 0 and the engine would stop before its
  // first entry.
  const std::size_t probe = limit == SIZE_MAX ? limit : limit + 1;
  auto entries = packing::unpack(format.view(), bytes.view(), offset, probe, &truncated);
  if (!entries) return std::nullopt;
  ArrayMap map;
  // Entries are written in order, so a later one replaces an earlier one with the same key: Cx/Cx
  // over "AB" leaves x => 66.
  for (auto& e : *entries) map.set(key_of(e.key), value_of(e.value));
  if (map.size() > limit) return bool_v(false);
  return array_v(std::move(map));
}

namespace {
constexpr BuiltinEntry kEntries[] = {{"pack", builtin_pack}, {"unpack", builtin_unpack}};
}  // namespace

std::span<const BuiltinEntry> pack_builtins() { return kEntries; }

}  // namespace php_vm::builtins
