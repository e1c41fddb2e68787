// The program's version. The build sets it once, from project(VERSION) in CMakeLists.txt.
#pragma once

#include <string_view>

#ifndef QV_VERSION
#error "QV_VERSION is set by the build (qv_utils' compile definitions)"
#endif

namespace utils {

inline constexpr std::string_view kVersion = QV_VERSION;
// The version as the reports name the scanner.
inline constexpr std::string_view kScannerVersion = "quorvane-" QV_VERSION;

}  // namespace utils
