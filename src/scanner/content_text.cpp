/*
 * Forwards debug_quoted unchanged to the utils function of the same name.
 */
#include "scanner/content_text.hpp"

#include "utils/text.hpp"

namespace scanner::content_text {

std::string debug_quoted(std::string_view bytes) { return utils::debug_quoted(bytes); }

}  // namespace scanner::content_text
