#include "php_vm_evaluator_intrinsics/class_table.hpp"

#include <algorithm>
#include <unordered_set>

namespace php_vm::evaluator::intrinsics {

namespace {
// Chains up to this many classes are checked for repeats by a linear search.
constexpr size_t kLinearChain = 16;
}  // namespace

void ClassTable::store(StoredClass cls) {
  std::string key = ascii_lower(cls.name);
  classes_[std::move(key)] = std::make_shared<const StoredClass>(std::move(cls));
}

ClassRef ClassTable::find(std::string_view name) const {
  auto it = classes_.find(ascii_lower(name));
  return it == classes_.end() ? nullptr : it->second;
}

std::vector<ClassRef> ClassTable::chain(const ClassRef& cls) const {
  std::vector<ClassRef> out;
  // Hostile files can declare long chains: past a few classes the visited check uses a set,
  // so a walk stays linear in the chain's length.
  std::unordered_set<const StoredClass*> seen;
  ClassRef cur = cls;
  while (cur) {
    // A class met again means the declarations form a cycle: the walk ends there.
    if (out.size() < kLinearChain) {
      if (std::find(out.begin(), out.end(), cur) != out.end()) break;
      if (out.size() + 1 == kLinearChain) {
        for (const ClassRef& c : out) seen.insert(c.get());
        seen.insert(cur.get());
      }
    } else if (!seen.insert(cur.get()).second) {
      break;
    }
    out.push_back(cur);
    if (!cur->parent) break;
    cur = find(*cur->parent);
  }
  return out;
}

namespace {

char lower_char(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Method lookups run on every call: compare without building lowered copies.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<FoundMethod> ClassTable::find_method(const ClassRef& cls,
                                                   std::string_view name) const {
  for (const ClassRef& c : chain(cls)) {
    for (const ast::ClassMethod& m : c->methods) {
      if (ascii_iequal(m.name, name)) return FoundMethod{c, &m};
    }
  }
  return std::nullopt;
}

}  // namespace php_vm::evaluator::intrinsics
