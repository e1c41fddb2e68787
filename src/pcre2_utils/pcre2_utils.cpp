#include "pcre2_utils/pcre2_utils.hpp"
