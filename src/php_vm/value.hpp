// Older include path of the value model, kept so that code written against it still builds.
#pragma once

#include "php_vm_value/value.hpp"
