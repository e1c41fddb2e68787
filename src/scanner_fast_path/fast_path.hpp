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

#include "hyperscan/engine.hpp"
#include "scanner_content/content.hpp"
#include "signatures/loader.hpp"
#include "utils/error.hpp"
#include "utils/side_task.hpp"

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
// Both loads start on threads of their own at construction, so they overlap the rest of the
// engine's start-up (neither depends on it); finish() writes their lines and its own in the
// order of a load done then and there. Dropped unfinished, it writes nothing.
class HyperscanLoading {
 public:
  HyperscanLoading(std::filesystem::path folder, std::optional<std::filesystem::path> avdb_path,
                   signatures::ScanMode mode);
  HyperscanLoad finish();

 private:
  using Engine = utils::Result<std::shared_ptr<const hyperscan::engine::HyperscanEngine>>;
  using Lookup = utils::Result<signatures::loader::UnmergedSignatureLookup>;
  static Lookup build_lookup(const std::filesystem::path& avdb_path, signatures::ScanMode mode);

  std::filesystem::path folder_;
  std::optional<std::filesystem::path> avdb_path_;
  signatures::ScanMode mode_;
  utils::SideTask<Engine> engine_;
  // Started with the engine when the folder exists (the lookup is only needed then); else in
  // finish(), if at all.
  std::optional<utils::SideTask<Lookup>> lookup_;
};

}  // namespace scanner::fast_path
