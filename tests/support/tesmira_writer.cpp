#include "tests/support/tesmira_writer.hpp"
