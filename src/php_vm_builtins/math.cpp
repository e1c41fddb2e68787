// Math builtins. The random functions are deterministic: a run unwraps a sample the same way
// every time.
#include <cmath>

#include "php_vm_builtins/data_families.hpp"
#include "php_vm_builtins/data_util.hpp"
#include "php_vm_builtins/scalar_core.hpp"

namespace php_vm::builtins {
namespace {

using namespace data;

// 2 to the power 63, exact as a double and one more than the largest 64-bit integer.
constexpr double kTwoTo63 = 9223372036854775808.0;

PhpValue int_magnitude(std::int64_t i) {
  // Negating the smallest integer would overflow, which is undefined for signed types, so its
  // magnitude is returned as a float.
  if (i == std::numeric_limits<std::int64_t>::min()) return float_v(kTwoTo63);
  return int_v(i < 0 ? -i : i);
}

Result builtin_abs(Args args) {
  // An empty result means the call is not answered, which callers can tell apart from PHP false or
  // null.
  if (args.empty()) return std::nullopt;
  const PhpValue& v = args[0];
  if (const auto* i = v.int_if()) return int_magnitude(*i);
  if (const auto* f = v.float_if()) return float_v(std::fabs(*f));
  const double f = v.to_float();
  const std::int64_t i = scalar::saturating_int(f);
  // Other types become an integer only if nothing is lost: "-5" gives int 5, but "-5.5" truncates
  // to -5, differs, and gives float 5.5.
  if (static_cast<double>(i) == f) return int_magnitude(i);
  return float_v(std::fabs(f));
}

template <double (*Fn)(double)>
Result unary_float(Args args) {
  if (args.empty()) return std::nullopt;
  return float_v(Fn(args[0].to_float()));
}

// Plain functions with one signature, because std::ceil and its like are overloaded and do not
// suit the template argument.
double do_ceil(double x) { return std::ceil(x); }
double do_floor(double x) { return std::floor(x); }
double do_sqrt(double x) { return std::sqrt(x); }

Result builtin_fmod(Args args) {
  if (args.size() < 2) return std::nullopt;
  return float_v(std::fmod(args[0].to_float(), args[1].to_float()));
}

Result builtin_log(Args args) {
  if (args.empty()) return std::nullopt;
  const double x = std::log(args[0].to_float());
  if (args.size() < 2) return float_v(x);
  return float_v(x / std::log(args[1].to_float()));
}

Result builtin_intdiv(Args args) {
  if (args.size() < 2) return std::nullopt;
  const std::int64_t a = args[0].to_int();
  const std::int64_t b = args[1].to_int();
  // Both cases are undefined in C++ division. Otherwise the quotient truncates toward zero: 7 / -2
  // is -3.
  if (b == 0 || (a == std::numeric_limits<std::int64_t>::min() && b == -1)) return bool_v(false);
  return int_v(a / b);
}

Result builtin_round(Args args) {
  if (args.empty()) return std::nullopt;
  const auto precision = static_cast<std::int32_t>(args.size() > 1 ? args[1].to_int() : 0);
  return float_v(scalar::round_to_precision(args[0].to_float(), precision));
}

Result builtin_pow(Args args) {
  if (args.size() < 2) return std::nullopt;
  const auto* base = args[0].int_if();
  const auto* exponent = args[1].int_if();
  if (base != nullptr && exponent != nullptr) {
    // Falls through to floating point when there is no exact integer result: 2 to the 63 is too
    // large, and 2 to the -1 is 0.5.
    if (const auto exact = scalar::exact_int_pow(*base, *exponent)) return int_v(*exact);
  }
  return float_v(std::pow(args[0].to_float(), args[1].to_float()));
}

template <bool IsMax>
Result min_max(Args args) {
  if (args.empty()) return std::nullopt;
  // On a tie max takes the later value and min keeps the earlier one, so max("10", 10) is int 10
  // and min("10", 10) is the string.
  auto better = [](const PhpValue& best, const PhpValue& candidate) {
    const double b = best.to_float();
    const double c = candidate.to_float();
    // NaN compares false both ways: never chosen by min, always by max.
    return IsMax ? !(b > c) : (b > c);
  };
  if (args.size() == 1) {
    const PhpArray* a = args[0].array_if();
    if (a == nullptr) return args[0];
    if (a->empty()) return std::nullopt;
    // Tracks the winner by pointer, so it is returned with its own type and not as the float used
    // for comparing.
    const PhpValue* best = &a->map().nth(0).value;
    for (const auto& e : a->map()) {
      if (&e.value != best && better(*best, e.value)) best = &e.value;
    }
    return *best;
  }
  const PhpValue* best = &args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (better(*best, args[i])) best = &args[i];
  }
  return *best;
}

Result builtin_rand(Args args) {
  const std::int64_t lo = args.empty() ? 0 : args[0].to_int();
  const std::int64_t hi = args.size() > 1 ? args[1].to_int() : 2147483647;
  // The midpoint, summed in 128 bits because two large bounds would overflow 64. Division
  // truncates toward zero: -5 and 0 give -2.
  const __int128 mid = (static_cast<__int128>(lo) + hi) / 2;
  return int_v(static_cast<std::int64_t>(mid));
}

// The seed is ignored, as builtin_rand keeps no state.
Result builtin_srand(Args) { return PhpValue::null(); }

constexpr BuiltinEntry kEntries[] = {
    {"abs", builtin_abs},
    {"ceil", unary_float<do_ceil>},
    {"floor", unary_float<do_floor>},
    {"sqrt", unary_float<do_sqrt>},
    {"fmod", builtin_fmod},
    {"log", builtin_log},
    {"intdiv", builtin_intdiv},
    {"round", builtin_round},
    {"pow", builtin_pow},
    {"min", min_max<false>},
    {"max", min_max<true>},
    {"rand", builtin_rand},
    {"mt_rand", builtin_rand},
    {"srand", builtin_srand},
    {"mt_srand", builtin_srand},
};

}  // namespace

// The span stays valid for the whole program because the table has static storage.
std::span<const BuiltinEntry> math_builtins() { return kEntries; }

}  // namespace php_vm::builtins
