/*
 * Compiles expression lists into Hyperscan block-mode databases and writes their bytes out, one
 * file per list. Each expression is first compiled on its own, which settles its final flags or
 * leaves it out, and the survivors then go through one joint compile. The folder writer repeats
 * this for each file and stops at the first failure, leaving the files already written in place.
 */
#include "tests/support/hs_builder.hpp"

#include <hs/hs.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace test_support {
namespace {

hs_platform_info_t generic_platform() {
  hs_platform_info_t p;
  // Zeroing leaves cpu_features at 0, so the compiled code relies on no optional CPU instructions.
  std::memset(&p, 0, sizeof p);
  p.tune = HS_TUNE_FAMILY_GENERIC;
  return p;
}

// One bad expression makes hs_compile_multi fail for the whole set, so each is tried alone and the
// trial database discarded.
bool compiles_alone(const std::string& expr, unsigned flags, const hs_platform_info_t& plat) {
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  const hs_error_t rc = hs_compile(expr.c_str(), flags, HS_MODE_BLOCK, &plat, &db, &err);
  if (err != nullptr) hs_free_compile_error(err);
  if (db != nullptr) hs_free_database(db);
  return rc == HS_SUCCESS;
}

bool write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

unsigned default_hs_flags() { return HS_FLAG_CASELESS | HS_FLAG_DOTALL | HS_FLAG_MULTILINE; }

std::string compile_hs_database(const std::vector<HsPattern>& patterns, HsFormat format,
                                std::string* error, std::vector<uint32_t>* skipped) {
  const hs_platform_info_t plat = generic_platform();
  // Holds pointers into the strings of `patterns`, so the loop below must bind by reference; a
  // copy would leave them dangling.
  std::vector<const char*> exprs;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;
  for (const auto& p : patterns) {
    unsigned f = default_hs_flags() | p.flags;
    if (!compiles_alone(p.expression, f, plat)) {
      // Prefilter mode may report matches the exact expression would not. The flag stays in `f`,
      // so the joint compile uses the flags that passed the trial.
      f |= HS_FLAG_PREFILTER;
      if (!compiles_alone(p.expression, f, plat)) {
        if (skipped != nullptr) skipped->push_back(p.id);
        continue;
      }
    }
    exprs.push_back(p.expression.c_str());
    flags.push_back(f);
    ids.push_back(p.id);
  }
  if (exprs.empty()) {
    if (error != nullptr) *error = "no expression compiled";
    return {};
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* err = nullptr;
  const hs_error_t rc =
      hs_compile_multi(exprs.data(), flags.data(), ids.data(), static_cast<unsigned>(exprs.size()),
                       HS_MODE_BLOCK, &plat, &db, &err);
  if (rc != HS_SUCCESS) {
    // The message belongs to `err` and has to be copied before that is freed.
    if (error != nullptr) *error = err != nullptr ? err->message : "hs_compile_multi failed";
    if (err != nullptr) hs_free_compile_error(err);
    return {};
  }
  std::string out;
  if (format == HsFormat::Serialized) {
    char* bytes = nullptr;
    size_t len = 0;
    if (hs_serialize_database(db, &bytes, &len) == HS_SUCCESS) {
      out.assign(bytes, len);
      std::free(bytes);
    }
  } else {
    size_t len = 0;
    if (hs_database_size(db, &len) == HS_SUCCESS) out.assign(reinterpret_cast<char*>(db), len);
  }
  hs_free_database(db);
  if (out.empty() && error != nullptr) *error = "could not take the database's bytes";
  return out;
}

bool write_hs_folder(const std::filesystem::path& folder,
                     const std::map<std::string, std::vector<HsPattern>>& files, HsFormat format,
                     const std::string& version) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  for (const auto& [name, patterns] : files) {
    // Only an empty result counts as a failure: a file with some expressions left out is still
    // written.
    const std::string bytes = compile_hs_database(patterns, format);
    if (bytes.empty() || !write_bytes(folder / name, bytes)) return false;
  }
  if (!version.empty() && !write_bytes(folder / "version.txt", version)) return false;
  return true;
}

}  // namespace test_support
