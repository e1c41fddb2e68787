// The classes a PHP run has declared, keyed by the ASCII-lowercased name, and the walks along
// their parent chains. Chains come from hostile code: `class A extends B` with
// `class B extends A` (or a class naming itself) must not loop, so every walk ends at the
// first class it has already visited, as well as at a parent that is not declared.
//
// Ownership: stored classes are shared immutable snapshots. A redeclaration replaces the
// table's entry; a method already running keeps the snapshot it came from.
// Thread-safety: one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "php_vm/ast.hpp"
#include "utils/text.hpp"

namespace php_vm::evaluator::intrinsics {

// One declared class, as written: constant values and property defaults stay expressions.
struct StoredClass {
  std::string name;                   // case kept
  std::optional<std::string> parent;  // as written after `extends`
  std::vector<ast::ClassProperty> properties;
  std::vector<ast::ClassMethod> methods;
  std::vector<ast::ClassConstant> constants;
};

using ClassRef = std::shared_ptr<const StoredClass>;

// ASCII letters A to Z lowered; every other byte unchanged.
using utils::ascii_lower;

// A method found along a chain, with the class that declares it (which keeps it alive).
struct FoundMethod {
  ClassRef owner;
  const ast::ClassMethod* method = nullptr;
};

class ClassTable {
 public:
  // Stores the class under its lowercased name, replacing any earlier one.
  void store(StoredClass cls);
  // The class stored under the lowercased `name`, or null.
  ClassRef find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }

  // The class, its parent, the parent's parent, ...: ends at an undeclared parent or at the
  // first class already in the list.
  std::vector<ClassRef> chain(const ClassRef& cls) const;

  // The first method named `name` (ASCII case ignored) in declaration order, searching the
  // class and then its ancestors; the nearest class wins.
  std::optional<FoundMethod> find_method(const ClassRef& cls, std::string_view name) const;

  size_t size() const noexcept { return classes_.size(); }

 private:
  std::unordered_map<std::string, ClassRef> classes_;
};

}  // namespace php_vm::evaluator::intrinsics
