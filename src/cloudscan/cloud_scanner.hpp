// The hash-check front end: hashes the files of a scan batch that lie within the cloud size
// limits, asks the client about them in batches of `files_per_batch` and requests of
// `hashes_per_request`, and merges the answers into one result keyed by path. Not
// thread-safe: the scan engine keeps it behind a mutex for the life of the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cloudscan/client.hpp"
#include "cloudscan/config.hpp"
#include "cloudscan/response.hpp"
#include "utils/error.hpp"
#include "utils/fd.hpp"

namespace cloudscan {

// What the front end needs of one file to scan.
struct CloudFileEntry {
  std::filesystem::path path;
  std::uint64_t size = 0;  // from the stat of the path
  int fd = -1;             // an open read-only descriptor of the file, or -1; not taken over
};

struct CloudFileInfo {
  std::string path;    // the entry's path bytes
  std::string sha256;  // lower-case hex
};

class CloudScanner {
 public:
  [[nodiscard]] static std::expected<CloudScanner, client::CloudScanError> create(
      config::CloudScanConfig config, client::Clock clock = {});

  // Opens the file of entries[i] for reading: a descriptor (taken over), or why not.
  using FileOpener = std::function<utils::Result<utils::UniqueFd>(std::size_t i)>;

  // The pre-pass over one batch; never fails. Files that cannot be read, are not regular
  // files, exceed their limit or hold other than their size's bytes (changed since their
  // stat) are left out (and so are scanned locally). `go_on`, when given, is asked before
  // each file is hashed and between requests: false leaves the files not yet asked about
  // unanswered. `open`, when given, opens each file without a descriptor of its own;
  // otherwise its path is opened refusing a link as its last name.
  response::CloudScanResult process_files(const std::vector<CloudFileEntry>& entries,
                                          const std::function<bool()>& go_on = {},
                                          const FileOpener& open = {});

  client::CloudScanClient& client() noexcept { return client_; }
  const client::CloudScanClient& client() const noexcept { return client_; }

 private:
  CloudScanner(client::CloudScanClient c, config::CloudScanConfig cfg)
      : client_(std::move(c)), config_(std::move(cfg)) {}
  response::CloudScanResult process_batch(const std::vector<CloudFileInfo>& batch,
                                          const std::function<bool()>& go_on);

  client::CloudScanClient client_;
  config::CloudScanConfig config_;
};

}  // namespace cloudscan
