// The whole value model of the PHP interpreter in one include: values, strings, arrays, the
// conversions and operators, the error type and the run's byte and size budget.
#pragma once

#include "php_vm_value/php_string.hpp"
#include "php_vm_value/php_value.hpp"
#include "php_vm_value/run_budget.hpp"
#include "php_vm_value/vm_error.hpp"
