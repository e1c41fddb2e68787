#include "signatures/loader.hpp"
