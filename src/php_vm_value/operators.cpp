// The two-operand operators, strict identity, the unary operators and the array cast. Integer
// arithmetic is done on unsigned 64-bit values so that overflow wraps instead of being
// undefined.

#include <algorithm>
#include <cmath>

#include "php_vm_value/php_value.hpp"

namespace php_vm::value {

namespace {

// Evaluates arithmetic, bitwise, comparison and unary operators on PhpValues, plus the cast to an
// array. Add, sub, mul, div and pow turn operands into NumericValues with arithmetic_numeric and
// stay in integers while both sides are ints, whereas modulo and the integer forms of the bitwise
// operators go through to_int. Comparisons choose their rule from the kinds of both operands.
// Operands are taken by const reference and results are new values, so calls do not depend on one
// another.
int64_t wrap_add(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t wrap_sub(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
// Keeps the low 64 bits of the product: INT64_MAX times 2 gives -2.
int64_t wrap_mul(int64_t a, int64_t b) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Shared body of add, sub and mul. One float operand is enough to make the result a float: "2.5"
// plus 1 gives 3.5, while "5 apples" plus 3 gives int 8.
template <typename IntOp, typename FloatOp>
PhpValue arithmetic(const PhpValue& l, const PhpValue& r, IntOp int_op, FloatOp float_op) {
  NumericValue a = l.arithmetic_numeric();
  NumericValue b = r.arithmetic_numeric();
  if (a.is_float() || b.is_float()) return PhpValue::from_float(float_op(a.to_f64(), b.to_f64()));
  // An integer result that overflows is not promoted to float; INT64_MAX plus 1 wraps to
  // INT64_MIN.
  return PhpValue::from_int(int_op(a.int_value(), b.int_value()));
}

// Negative zero counts as zero; NaN does not.
bool is_zero(const NumericValue& n) noexcept {
  return n.is_int() ? n.int_value() == 0 : n.float_value() == 0.0;
}

// Exact integer power, or nothing when it does not fit in 64 bits. Requires: exp >= 0.
std::optional<int64_t> int_pow(int64_t base, int64_t exp) noexcept {
  // Square-and-multiply: each set bit of exp multiplies the current power of base into result. For
  // 3 to the 5th, result becomes 3, base goes to 9 and then 81, and the last bit gives 3 * 81 =
  // 243. An exponent of 0 gives 1 for every base.
  int64_t result = 1;
  while (exp > 0) {
    if (exp & 1) {
      if (__builtin_mul_overflow(result, base, &result)) return std::nullopt;
    }
    exp >>= 1;
    // Squares only while bits remain. For 2 to the 62nd the last factor is 2^32; squaring it once
    // more would overflow and throw away a result that fits.
    if (exp > 0 && __builtin_mul_overflow(base, base, &base)) return std::nullopt;
  }
  return result;
}

}  // namespace

PhpValue PhpValue::add(const PhpValue& l, const PhpValue& r) noexcept {
  return arithmetic(l, r, wrap_add, [](double a, double b) { return a + b; });
}

PhpValue PhpValue::sub(const PhpValue& l, const PhpValue& r) noexcept {
  return arithmetic(l, r, wrap_sub, [](double a, double b) { return a - b; });
}

PhpValue PhpValue::mul(const PhpValue& l, const PhpValue& r) noexcept {
  return arithmetic(l, r, wrap_mul, [](double a, double b) { return a * b; });
}

PhpValue PhpValue::div(const PhpValue& l, const PhpValue& r) noexcept {
  NumericValue a = l.arithmetic_numeric();
  NumericValue b = r.arithmetic_numeric();
  // Must come before both kinds of division: an integer division by zero is undefined, and a float
  // one would give an infinity or NaN instead of false.
  if (is_zero(b)) return PhpValue::from_bool(false);
  if (a.is_float() || b.is_float()) return PhpValue::from_float(a.to_f64() / b.to_f64());
  int64_t x = a.int_value(), y = b.int_value();
  // The one quotient outside the 64-bit range.
  if (x == INT64_MIN && y == -1) return PhpValue::from_float(9223372036854775808.0);
  // Exact quotients stay ints, so 6 / 3 gives 2, while 7 / 2 leaves a remainder and gives 3.5. The
  // INT64_MIN test has to run first because this remainder is undefined for that pair as well.
  if (x % y == 0) return PhpValue::from_int(x / y);
  return PhpValue::from_float(static_cast<double>(x) / static_cast<double>(y));
}

PhpValue PhpValue::modulo(const PhpValue& l, const PhpValue& r) noexcept {
  if (r.is_null()) return PhpValue::from_bool(false);
  // Both sides are truncated to integers first, so 7.9 modulo 3 gives 1. The result takes the sign
  // of the left operand: -7 modulo 3 gives -1.
  int64_t x = l.to_int(), y = r.to_int();
  if (y == 0) return PhpValue::from_bool(false);
  if (y == -1) return PhpValue::from_int(0);  // INT64_MIN % -1 would trap
  return PhpValue::from_int(x % y);
}

PhpValue PhpValue::pow(const PhpValue& l, const PhpValue& r) noexcept {
  NumericValue a = l.arithmetic_numeric();
  NumericValue b = r.arithmetic_numeric();
  if (a.is_int() && b.is_int() && b.int_value() >= 0) {
    if (auto p = int_pow(a.int_value(), b.int_value())) return PhpValue::from_int(*p);
  }
  // Reached for float operands, negative exponents and integer powers that do not fit: 2 to the -1
  // gives 0.5, and 2 to the 63rd becomes a float.
  return PhpValue::from_float(std::pow(a.to_f64(), b.to_f64()));
}

PhpValue PhpValue::concat(const PhpValue& l, const PhpValue& r) {
  return PhpString::concat(l.to_php_string(), r.to_php_string());
}

// Two strings are combined byte by byte up to the length of the shorter: "ab" with "A" gives one
// space, 0x61 ^ 0x41 = 0x20. Otherwise both sides become integers, so "12" with 5 gives 9.
PhpValue PhpValue::bitwise_xor(const PhpValue& l, const PhpValue& r) {
  const PhpString* a = l.string_if();
  const PhpString* b = r.string_if();
  if (a && b) {
    size_t n = std::min(a->size(), b->size());
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(a->view()[i] ^ b->view()[i]);
    return PhpString::create(std::move(out));
  }
  return PhpValue::from_int(l.to_int() ^ r.to_int());
}

bool PhpValue::eq_loose(const PhpValue& a, const PhpValue& b) noexcept {
  using K = Kind;
  K ka = a.kind(), kb = b.kind();
  // Order the pair so that the lower kind comes first; the table is symmetric.
  const PhpValue* x = &a;
  const PhpValue* y = &b;
  // The cases below expect the order Null, Bool, Int, Float, String, Array, then Object and
  // Closure. Changing the order of Kind would send valid pairs to the default branches.
  if (ka > kb) {
    std::swap(x, y);
    std::swap(ka, kb);
  }
  if (kb == K::Object || kb == K::Closure) {
    // Only null and bool have a rule of their own against objects.
    if (ka == K::Null) return false;
    if (ka == K::Bool) return *x->bool_if() == true;
    return false;
  }
  switch (ka) {
    case K::Null:
      switch (kb) {
        case K::Null:
          return true;
        case K::Bool:
          return !*y->bool_if();
        case K::Int:
          return *y->int_if() == 0;
        case K::Float:
          return *y->float_if() == 0.0;
        case K::String:
          return y->string_if()->is_empty();
        case K::Array:
          return y->array_if()->empty();
        default:
          return false;
      }
    case K::Bool:
      // A bool compares by truthiness, so true equals "abc" and false equals an empty array.
      return *x->bool_if() == y->to_bool();
    case K::Int: {
      int64_t i = *x->int_if();
      switch (kb) {
        case K::Int:
          return i == *y->int_if();
        case K::Float:
          return static_cast<double>(i) == *y->float_if();
        case K::String:
          // Compares with the leading integer only, so 5 equals "5 apples" and 0 equals "abc".
          return i == parse_leading_int(y->string_if()->view());
        case K::Array:
          return y->array_if()->empty() && i == 0;
        default:
          return false;
      }
    }
    case K::Float: {
      double f = *x->float_if();
      switch (kb) {
        case K::Float:
          return f == *y->float_if();
        case K::String:
          return f == parse_leading_float(y->string_if()->view());
        case K::Array:
          return y->array_if()->empty() && f == 0.0;
        default:
          return false;
      }
    }
    case K::String:
      if (kb == K::String) {
        std::string_view s = x->string_if()->view(), t = y->string_if()->view();
        auto ns = parse_numeric_string(s);
        if (ns) {
          // Text is compared as numbers only if both sides are wholly numeric: "10" equals "1e1",
          // but "10" and "10a" are compared byte by byte.
          if (auto nt = parse_numeric_string(t)) return ns->to_f64() == nt->to_f64();
        }
        return s == t;
      }
      return false;  // String against Array
    case K::Array:
      return x->array_if()->empty() && y->array_if()->empty();
    default:
      return false;
  }
}

bool identical(const PhpValue& a, const PhpValue& b) noexcept {
  // Besides making 1 and 1.0 differ, this test lets the cases below dereference b's accessor
  // without a null check.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case PhpValue::Kind::Null:
      return true;
    case PhpValue::Kind::Bool:
      return *a.bool_if() == *b.bool_if();
    case PhpValue::Kind::Int:
      return *a.int_if() == *b.int_if();
    case PhpValue::Kind::Float:
      // Follows floating-point equality: NaN is not identical to itself, while 0.0 and -0.0 are
      // identical.
      return *a.float_if() == *b.float_if();
    case PhpValue::Kind::String:
      return a.string_if()->view() == b.string_if()->view();
    default:
      return false;
  }
}

bool PhpValue::less_than(const PhpValue& left, const PhpValue& right) {
  auto numeric_view = [](const PhpValue& v) -> std::optional<NumericValue> {
    switch (v.kind()) {
      case Kind::Bool:
      case Kind::Int:
      case Kind::Float:
      case Kind::String:
        return v.as_numeric();
      default:
        return std::nullopt;
    }
  };
  auto a = numeric_view(left);
  if (a) {
    // One side without a numeric view sends both to text. "10" < "9" is false as numbers, yet "10"
    // < "9a" is true because '1' sorts before '9'. Null has no numeric view and compares as an
    // empty string.
    if (auto b = numeric_view(right)) return a->to_f64() < b->to_f64();
  }
  PhpString s = left.to_php_string();
  PhpString t = right.to_php_string();
  // string_view compares as unsigned bytes (char_traits<char>::compare uses memcmp).
  return s.view() < t.view();
}

PhpValue negate(const PhpValue& v) noexcept {
  // Subtracting from zero with wrapping leaves INT64_MIN as it is instead of overflowing.
  if (const int64_t* i = v.int_if()) return PhpValue::from_int(wrap_sub(0, *i));
  // Flips the sign directly, so 0.0 becomes -0.0, which subtraction from zero would not give.
  if (const double* d = v.float_if()) return PhpValue::from_float(-*d);
  return PhpValue::from_int(wrap_sub(0, v.to_int()));
}

PhpValue bitwise_not(const PhpValue& v) {
  if (const PhpString* s = v.string_if()) {
    std::string out(s->view());
    // Inverts each byte and keeps the length: 0x61 becomes 0x9E.
    for (char& c : out) c = static_cast<char>(~static_cast<unsigned char>(c));
    return PhpString::create(std::move(out));
  }
  return PhpValue::from_int(~v.to_int());
}

PhpValue unary_plus(const PhpValue& v) noexcept {
  if (v.is_int() || v.is_float()) return v;
  return PhpValue::from_int(v.to_int());
}

// An array is returned as it is; a string "x" becomes an array with "x" under the integer key 0.
PhpValue cast_to_array(const PhpValue& v) {
  if (v.is_array()) return v;
  PhpArray a;
  a.as_mut_map().set(PhpArrayKey(int64_t{0}), v);
  return a;
}

}  // namespace php_vm::value
