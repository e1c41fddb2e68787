#include "php_vm_builtins/registry.hpp"

#include <algorithm>
#include <vector>

#include "deobfuscator_helpers/decode_ops.hpp"
#include "deobfuscator_helpers/safe_exec.hpp"
#include "php_vm_builtins/bytes.hpp"
#include "php_vm_builtins/data_families.hpp"
#include "php_vm_builtins/families.hpp"
#include "php_vm_builtins/limits.hpp"
#include "php_vm_builtins/name_sets.hpp"
#include "php_vm_builtins/run_state.hpp"
#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_builtins_hooks/library.hpp"
#include "utils/text.hpp"

namespace php_vm::builtins {
namespace {

using value::PhpValue;
using Result = std::optional<PhpValue>;

// Every family's table, joined once and sorted for binary search.
std::vector<BuiltinEntry> build_table() {
  using Family = std::span<const BuiltinEntry> (*)();
  static constexpr Family kFamilies[] = {
      host_file_builtins,    host_identity_builtins, host_refused_builtins, string_search_builtins,
      string_shape_builtins, format_builtins,        replace_builtins,      regex_builtins,
      serialize_builtins,    pack_builtins,          encoding_builtins,     url_builtins,
      hash_crypto_builtins,  array_build_builtins,   array_search_builtins, array_pointer_builtins,
      math_builtins,         type_builtins,
  };
  std::vector<BuiltinEntry> table;
  for (Family family : kFamilies) {
    const auto entries = family();
    table.insert(table.end(), entries.begin(), entries.end());
  }
  std::sort(table.begin(), table.end(),
            [](const BuiltinEntry& a, const BuiltinEntry& b) { return a.name < b.name; });
  return table;
}

const std::vector<BuiltinEntry>& table() {
  static const std::vector<BuiltinEntry> kTable = build_table();
  return kTable;
}

bool deadline_passed() { return !check_vm_deadline(); }

// The safe string functions take byte strings as texts of one character per byte and give
// them back the same way. Their base64_encode alone encodes its argument's stored bytes, so
// it gets the PHP bytes themselves.
// The safe functions' text back as a PHP string: the deadline is looked at again, and a
// result past the limit is dropped.
Result from_safe_text(const std::optional<std::string>& text) {
  if (!text) return PhpValue::from_bool(false);
  if (deadline_passed()) return std::nullopt;
  std::string bytes = deobfuscator::helpers::decode_ops::byte_view(*text);
  if (bytes.size() > MAX_STRING_RESULT_LEN) return PhpValue::from_bool(false);
  return PhpValue::from_string(std::move(bytes));
}

Result call_safe(std::string_view lowered, std::string_view canonical, Args args) {
  namespace safe = deobfuscator::helpers::safe_exec;
  // The decompressors inflate no more than a result may hold, instead of the safe table's
  // 100 MiB that would only be dropped afterwards (several workers inflating at once could
  // otherwise claim the process's whole memory budget).
  using Bounded = std::optional<std::string> (*)(std::string_view, std::size_t);
  Bounded bounded = nullptr;
  if (canonical == "gzinflate") bounded = safe::gzinflate_bounded;
  if (canonical == "gzdecode") bounded = safe::gzdecode_bounded;
  if (canonical == "gzuncompress") bounded = safe::gzuncompress_bounded;
  if (canonical == "bzdecompress") bounded = safe::bzdecompress_bounded;
  if (bounded != nullptr) {
    if (args.empty()) return PhpValue::from_bool(false);
    const value::PhpString data = args[0].to_php_string();
    return from_safe_text(bounded(data.view(), MAX_STRING_RESULT_LEN));
  }
  std::vector<std::string> texts;
  texts.reserve(args.size());
  for (const PhpValue& v : args) {
    const value::PhpString s = v.to_php_string();
    texts.push_back(canonical == "base64_encode"
                        ? std::string(s.view())
                        : deobfuscator::helpers::decode_ops::bytes_to_byte_text(s.view()));
  }
  return from_safe_text(safe::execute_wrapper_core(lowered, texts));
}

}  // namespace

std::span<const BuiltinEntry> direct_table() { return table(); }

namespace {

const BuiltinEntry* find_arm(std::string_view lowered_name) {
  const auto& t = table();
  const auto it =
      std::lower_bound(t.begin(), t.end(), lowered_name,
                       [](const BuiltinEntry& e, std::string_view name) { return e.name < name; });
  if (it == t.end() || it->name != lowered_name) return nullptr;
  return &*it;
}

}  // namespace

Result call_direct(std::string_view lowered_name, Args args) {
  const BuiltinEntry* arm = find_arm(lowered_name);
  if (arm == nullptr) return std::nullopt;
  return arm->fn(args);
}

Result BuiltinRegistry::call(std::string_view name, Args args) const {
  return call(name, args, nullptr);
}

Result BuiltinRegistry::call(std::string_view name, Args args, bool* unknown) const {
  if (unknown != nullptr) *unknown = false;
  try {
    // The evaluator hands over names already lowered: a copy only when there is work.
    std::string lowered_copy;
    const std::string_view lowered = utils::ascii_lower_view(name, lowered_copy);
    const BuiltinEntry* arm = find_arm(lowered);
    if (arm != nullptr) {
      if (auto r = arm->fn(args)) return r;
    }
    // A name that is no safe function is not handled whatever the time: the clock is read
    // only for the calls that could still run.
    const auto canonical = deobfuscator::helpers::safe_exec::convert_to_safe_func(lowered);
    if (!canonical) {
      if (unknown != nullptr) *unknown = arm == nullptr;
      return std::nullopt;
    }
    if (deadline_passed()) return std::nullopt;
    return call_safe(lowered, *canonical, args);
  } catch (const std::exception&) {
    // An arm that throws (a length or allocation error of the standard library) is a
    // fault of this library; the evaluator only loses this call's result.
    return std::nullopt;
  }
}

bool BuiltinRegistry::has(std::string_view name) const {
  const std::string lowered = ascii_lower_copy(name);
  return is_direct_builtin(lowered) ||
         deobfuscator::helpers::safe_exec::convert_to_safe_func(lowered).has_value();
}

std::optional<std::string> registry_execute_via_vm(std::string_view name,
                                                   std::span<const std::string> args) {
  std::vector<PhpValue> values;
  values.reserve(args.size());
  for (const std::string& a : args) values.push_back(PhpValue::from_bytes(a));
  const auto r = BuiltinRegistry().call(name, values);
  if (!r) return std::nullopt;
  const value::PhpString s = r->to_php_string();
  if (utils::utf8_valid(s.view())) return std::string(s.view());
  return utils::utf8_lossy(s.view());
}

namespace {

// The library as the hooks below it see it.
class BuiltinLibrary final : public Library {
 public:
  void reset_run_state() const noexcept override { builtins::reset_run_state(); }
  void store_file_source(std::string_view code) const override { store_vm_file_source(code); }
  std::optional<std::string> execute(std::string_view name,
                                     std::span<const std::string> args) const override {
    return registry_execute_via_vm(name, args);
  }
};

}  // namespace

void install_builtin_library() noexcept {
  static const BuiltinLibrary kLibrary;
  install_library(&kLibrary);
}

}  // namespace php_vm::builtins
