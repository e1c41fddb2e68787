// The scan run's side of the cloud services: the hash-check front end that the engine builds
// once and shares across scans, and the pre-pass that settles files the service already knows
// before they are read. Everything runs on the scan's driver thread; the front end's mutex
// serialises the pre-passes of concurrent scans.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "cloudscan/cloud_scanner.hpp"
#include "scanner/config.hpp"
#include "scanner/finder.hpp"
#include "scanner/result/result.hpp"

namespace scanner::cloud_steps {

struct SharedCloudScanner {
  explicit SharedCloudScanner(cloudscan::CloudScanner fe) : front_end(std::move(fe)) {}
  std::mutex mutex;
  cloudscan::CloudScanner front_end;  // guarded by mutex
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
};

// Moves the entries of `input` the service does not settle to the end of `out`; the
// detections of settled files go to the result at once. Without a front end, or with a
// disabled client, every entry passes.
void hash_prepass(const std::shared_ptr<SharedCloudScanner>& cloud,
                  std::vector<finder::FileEntry>& input, std::vector<finder::FileEntry>& out,
                  const PrepassContext& ctx);

}  // namespace scanner::cloud_steps
