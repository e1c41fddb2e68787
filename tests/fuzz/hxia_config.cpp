// The host product's merged configuration file is written by another program: looking values
// up in any bytes must neither crash nor take long.
#include "hxia_config/hxia_config.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hxia_config::find_hxia_value(text, "MALWARE_SCANNING", "detect_admin_tools");
  (void)hxia_config::find_hxia_value(text, "MALWARE_SCAN_INTENSITY", "user_scan_ram");
  (void)hxia_config::find_hxia_value(text, "", "");
  return 0;
}
