/*
 * Forwards the text forms to the shared utils helpers; the debug form also asks for C1 control
 * characters to be escaped.
 */
#include "report/text.hpp"

#include "utils/base64.hpp"
#include "utils/text.hpp"

namespace report::text {

std::string lossy_utf8(std::string_view bytes) { return utils::utf8_lossy(bytes); }

std::string debug_quoted(std::string_view bytes) {
  return utils::debug_quoted(bytes, {.escape_c1 = true});
}

std::string base64_encode(std::string_view bytes) { return utils::base64::encode(bytes); }

}  // namespace report::text
