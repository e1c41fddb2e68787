// The daemon's settings, built once by start-up and moved into the daemon. Plain value.
#pragma once

#include <cstdint>
#include <filesystem>

namespace resident::config {

struct ResidentConfig {
  std::filesystem::path resident_dir = "/var/halvexia/tesmira/resident";
  std::filesystem::path sensor_socket = "/var/run/sorrelmind/sensor.sock.2";
  std::uint64_t stay_alive_secs = 300;  // 0: never stop for idleness
  std::uint64_t max_files_per_notify = 500;
  std::uint64_t archive_max_size = 20ull * 1024 * 1024;
  std::uint64_t archive_max_files = 100;
  std::uint64_t archive_max_folders = 1000;
  bool scan_archive = false;
  bool detect_admin_tools = false;
  bool encode_b64_filenames = true;
  bool deobfuscate = false;
  bool with_suspicious = false;
  bool smart = false;

  static ResidentConfig create() { return ResidentConfig{}; }
  ResidentConfig with_resident_dir(std::filesystem::path dir) && {
    resident_dir = std::move(dir);
    return std::move(*this);
  }
  ResidentConfig with_sensor_socket(std::filesystem::path path) && {
    sensor_socket = std::move(path);
    return std::move(*this);
  }

  std::filesystem::path upload_dir() const { return resident_dir / "in/upload-jobs"; }
  std::filesystem::path upload_jobs_dir() const { return upload_dir(); }
  std::filesystem::path notify_dir() const { return resident_dir / "in/notify-jobs"; }
  std::filesystem::path output_dir() const { return resident_dir / "out"; }
  // Job files that could not be served are moved here, so they neither block the spool nor
  // vanish without a trace.
  std::filesystem::path rejected_dir() const { return resident_dir / "rejected"; }
};

}  // namespace resident::config
