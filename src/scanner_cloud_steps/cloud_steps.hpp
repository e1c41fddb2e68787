// The scan run's side of the cloud services: the hash-check front end that the engine builds
// once and shares across scans, and the pre-pass that settles files the service already knows
// before they are read. Everything runs on the scan's driver thread; the front end's mutex
// serialises the pre-passes of concurrent scans.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "cis/client.hpp"
#include "cloudscan/cloud_scanner.hpp"
#include "scanner_config/config.hpp"
#include "scanner_finder/finder.hpp"
#include "scanner_finder/selected_file.hpp"
#include "scanner_result/result.hpp"
#include "utils/mutex.hpp"

namespace scanner::cloud_steps {

struct SharedCloudScanner {
  explicit SharedCloudScanner(cloudscan::CloudScanner fe) : front_end(std::move(fe)) {}
  utils::Mutex mutex;
  cloudscan::CloudScanner front_end QV_GUARDED_BY(mutex);
};

// The front end when the configuration holds a cloud token and it can be built (logged
// either way); null otherwise.
std::shared_ptr<SharedCloudScanner> make_cloud_scanner(const config::ScanConfig& cfg);

// What the pre-pass needs of the run.
struct PrepassContext {
  result::ScanResult& result;
  // Maps a path to the path written into detections.
  std::function<std::string(const std::filesystem::path&)> report_path;
  // Counts a settled file as done and reports it to the progress outputs.
  std::function<void(const finder::FileEntry&)> settle;
  // Asked before each file is hashed and between hash-check requests, when set: false ends
  // them, and the files not yet asked about are scanned locally.
  std::function<bool()> go_on = {};
  // The scan's own open of a file: every file hashed or read here goes through it, and must
  // still be the file its entry measured.
  finder::OpenForScan open = {};
};

// Moves the entries of `input` the service does not settle to the end of `out`; the
// detections of settled files go to the result at once. Without a front end, or with a
// disabled client, every entry passes.
void hash_prepass(const std::shared_ptr<SharedCloudScanner>& cloud,
                  std::vector<finder::FileEntry>& input, std::vector<finder::FileEntry>& out,
                  const PrepassContext& ctx);

// The host flag file: QUORVANE_FEATURE_FLAGS when set and not empty, else the host product's.
std::filesystem::path feature_flags_path();

// The instant-scan address when none is configured.
inline constexpr const char* kDefaultInstantScanUrl = "https://cis.quorvane.invalid:8091";

// The run's upload client when the "cis_enabled" flag is set and a token is configured
// (logged either way); null otherwise.
std::unique_ptr<cis::client::CisClient> start_instant_scan(const config::ScanConfig& cfg);

// Queues each file of `batch` that has a suspicious finding, once per path. Only a regular
// file that is still the one that was scanned (the inode of its entry in `scanned`, when that
// holds it) and still has its scanned size is read, through `open` (the scan's own open) when
// given, and only bytes with the finding's SHA-256 are sent.
void submit_detections_to_cis(cis::client::CisClient* cis,
                              std::span<const detection::Detection> batch,
                              std::span<const finder::FileEntry> scanned = {},
                              const finder::OpenForScan& open = {});

// Closes the client and appends one cloud-hash detection per verdict to `run_detections`.
void finish_instant_scan(std::unique_ptr<cis::client::CisClient> cis,
                         std::vector<detection::Detection>& run_detections);

}  // namespace scanner::cloud_steps
