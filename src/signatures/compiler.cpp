#include "signatures/compiler.hpp"
