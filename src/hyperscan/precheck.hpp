// What the Hyperscan precheck tells the signature cascade; a header of its own so that the
// scanner's pipeline can name it without the engine.
#pragma once

namespace hyperscan::engine {

// Which signature categories need PCRE2 for a file.
struct PrecheckResult {
  bool php = false;
  bool js = false;
  bool cron = false;
  bool sus = false;
};

}  // namespace hyperscan::engine
