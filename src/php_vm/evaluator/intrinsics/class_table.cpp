/*
 * Keeps classes under their names folded to ASCII lower case, so lookups ignore the case of A to Z
 * and compare other bytes as they are. Method lookup goes through the parent chain, nearest class
 * first, so an override hides the inherited method of the same name.
 */
#include "php_vm/evaluator/intrinsics/class_table.hpp"

#include <algorithm>

namespace php_vm::evaluator::intrinsics {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

void ClassTable::store(StoredClass cls) {
  // The key is taken before the move, which leaves cls.name unspecified.
  std::string key = ascii_lower(cls.name);
  classes_[std::move(key)] = std::make_shared<const StoredClass>(std::move(cls));
}

ClassRef ClassTable::find(std::string_view name) const {
  auto it = classes_.find(ascii_lower(name));
  return it == classes_.end() ? nullptr : it->second;
}

std::vector<ClassRef> ClassTable::chain(const ClassRef& cls) const {
  std::vector<ClassRef> out;
  ClassRef cur = cls;
  while (cur) {
    // A class met again means the declarations form a cycle: the walk ends there.
    if (std::find(out.begin(), out.end(), cur) != out.end()) break;
    out.push_back(cur);
    if (!cur->parent) break;
    // A parent name the table lacks gives null, which ends the walk with the classes gathered so
    // far.
    cur = find(*cur->parent);
  }
  return out;
}

std::optional<FoundMethod> ClassTable::find_method(const ClassRef& cls,
                                                   std::string_view name) const {
  const std::string want = ascii_lower(name);
  for (const ClassRef& c : chain(cls)) {
    for (const ast::ClassMethod& m : c->methods) {
      if (ascii_lower(m.name) == want) return FoundMethod{c, &m};
    }
  }
  return std::nullopt;
}

}  // namespace php_vm::evaluator::intrinsics
