// Hyperscan database files are read from the host product's folder: arbitrary bytes are loaded
// as a database file (in-place image or serialized) and, when they load, their pattern ids
// read and the database scanned.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "hyperscan/engine.hpp"
#include "utils/log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = [] {
    utils::log::configure("quorvane=error", false);
    return "/tmp/qv_fuzz_hs_db_" + std::to_string(::getpid()) + ".db";
  }();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto db = hyperscan::engine::HsDb::load_from_file(path);
  if (db && *db) {
    (void)(*db)->pattern_ids();
    (void)(*db)->scan("<?php eval(base64_decode($_POST['x'])); ?>");
    (void)(*db)->scan(std::string_view(reinterpret_cast<const char*>(data), size));
  }
  ::unlink(path.c_str());
  return 0;
}
