/*
 * Forwards the UTF-8 repair and validity check to the shared functions in utils.
 */
#include "pcre2_utils/text.hpp"

#include "utils/text.hpp"

namespace pcre2_utils {

std::string utf8_lossy(std::string_view bytes) { return utils::utf8_lossy(bytes); }

bool utf8_valid(std::string_view bytes) noexcept { return utils::utf8_valid(bytes); }

}  // namespace pcre2_utils
