// Test helper: small in-memory signature databases for the content pipeline's tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "signatures/compiler.hpp"
#include "signatures/loader.hpp"

namespace scanner::content_test {

struct Sig {
  std::string expression;  // "~body~flags"
  std::string name;
  uint64_t id;
};

// An expression that does not compile is left out without an error, so the result can be shorter
// than the input and later indices move down. A test that indexes a section should check its size
// first.
inline std::vector<signatures::compiler::CompiledSignature> compile(const std::vector<Sig>& sigs,
                                                                    uint8_t category) {
  std::vector<signatures::compiler::CompiledSignature> out;
  for (const auto& s : sigs) {
    auto c = signatures::compiler::compile_signature_with_id(s.expression, s.id, s.name, category);
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

// The empty defaults let a test name just the sections it needs, as in {.php = ...}; the others
// stay empty.
struct DbSections {
  std::vector<Sig> php{}, js{}, adware{}, phishing{}, sus{}, cron{}, except{};
};

// Sections go in directly, without the premerge_by_mode step a database loaded from a file gets.
// It is filled while mutable and returned as const, so several scanners can share it.
inline std::shared_ptr<const signatures::loader::SignatureDatabase> make_db(
    const DbSections& sections) {
  namespace sc = signatures::compiler;
  auto db = std::make_shared<signatures::loader::SignatureDatabase>();
  db->flex_db_she = compile(sections.php, sc::kCategoryPhpMalware);
  db->js_vir_sig = compile(sections.js, sc::kCategoryJsMalware);
  db->adware_sig = compile(sections.adware, sc::kCategoryAdware);
  db->phishing_sig = compile(sections.phishing, sc::kCategoryPhishing);
  db->sus_db = compile(sections.sus, sc::kCategorySuspicious);
  db->cron_db = compile(sections.cron, sc::kCategoryPhpMalware);
  db->except_flex = compile(sections.except, sc::kCategoryPhpMalware);
  db->version = "test";
  return db;
}

}  // namespace scanner::content_test
