#include "pcre2_utils/quick.hpp"
