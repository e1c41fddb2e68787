// The scan engine's fast path: the Hyperscan engine with its inline-verify lookup and the
// combined literal prefilter, loaded at construction and installed into the content pipeline
// through its HyperscanStage and CandidateFinder seams.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "scanner/content.hpp"
#include "signatures/loader.hpp"
#include "utils/error.hpp"

namespace scanner::fast_path {

// The combined prefilter over the merged PHP, JS, suspicious and cron sections (also built
// with --disable-prefilter). The error stops the engine's construction.
[[nodiscard]] utils::Result<std::shared_ptr<const content::CandidateFinder>> build_prefilter(
    const signatures::loader::SignatureDatabase& db);

struct HyperscanLoad {
  std::shared_ptr<const content::HyperscanStage> stage;  // null: Hyperscan off
  bool inline_verify = false;                            // the lookup loaded and is not empty
};

// Loads the Hyperscan folder and, when it loaded and a database file is named, the
// inline-verify lookup; logs each outcome. Never fails: what does not load is switched off.
HyperscanLoad load_hyperscan(const std::filesystem::path& folder,
                             const std::optional<std::filesystem::path>& avdb_path,
                             signatures::ScanMode mode);

}  // namespace scanner::fast_path
