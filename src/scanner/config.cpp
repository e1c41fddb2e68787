#include "scanner/config.hpp"

#include <utility>

namespace scanner::config {

ScanConfig ScanConfig::with_shm_progress(ScanConfig config, SharedShmProgress progress) {
  config.shm_progress = std::move(progress);
  return config;
}

}  // namespace scanner::config
