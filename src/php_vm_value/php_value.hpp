// The value model of the PHP interpreter: PhpValue and its payloads (PhpArray, PhpObject,
// PhpClosure), array keys, the numeric view, the conversions between kinds and the
// two-operand operators. The front end, the builtin library and the evaluator all use these
// types; nothing here depends on any of them.
//
// Ownership: strings, arrays, objects and closures are reference-counted handles that share
// their storage on copy and copy it on the first write through a shared handle, so passing
// and assigning large payloads costs no copying and every value still behaves as a value
// (two variables never observe each other's writes). The counts are plain integers: values
// belong to the thread that made them.
//
// Depth: values may nest arbitrarily deep (a script can wrap an array in itself a million
// times); releasing them never exhausts the stack (deep releases continue from a per-thread
// work list) and no operation here recurses into nested values, except debug(), which stops
// at limits::kMaxDebugNesting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "php_vm_value/php_string.hpp"
#include "utils/text.hpp"

namespace php_vm::value {

class PhpValue;
class ArrayMap;
// The parameters and body of a closure. Defined by the evaluator, which is the only code that
// creates or runs closure code; the value model only shares it.
struct ClosureCode;

namespace detail {
struct RcHeader {
  size_t refs = 1;
};
}  // namespace detail

// ---- Array keys ----------------------------------------------------------------------------

// An integer or a string key. The integer 1 and the string "1" are different keys: numeric
// strings are normalised to integers by php_value_to_array_key before they reach an array.
class PhpArrayKey {
 public:
  PhpArrayKey() noexcept : v_(int64_t{0}) {}
  PhpArrayKey(int64_t i) noexcept : v_(i) {}               // NOLINT(google-explicit-constructor)
  PhpArrayKey(PhpString s) noexcept : v_(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  static PhpArrayKey from_bytes(std::string_view s) {
    return PhpArrayKey(PhpString::from_latin1(s));
  }

  bool is_int() const noexcept { return v_.index() == 0; }
  bool is_string() const noexcept { return v_.index() == 1; }
  // Requires: is_int().
  int64_t as_int() const noexcept { return *std::get_if<int64_t>(&v_); }
  // Requires: is_string().
  const PhpString& as_string() const noexcept { return *std::get_if<PhpString>(&v_); }
  const int64_t* int_if() const noexcept { return std::get_if<int64_t>(&v_); }
  const PhpString* string_if() const noexcept { return std::get_if<PhpString>(&v_); }

  // The key as a value: Int or String.
  PhpValue to_value() const;
  // The key's text: decimal digits for an integer, the bytes for a string.
  std::string to_bytes() const;
  // "Int(7)" or "String(PhpString(\"k\"))".
  std::string debug() const;

  friend bool operator==(const PhpArrayKey& a, const PhpArrayKey& b) noexcept {
    if (a.v_.index() != b.v_.index()) return false;
    if (a.is_int()) return a.as_int() == b.as_int();
    return a.as_string().view() == b.as_string().view();
  }

 private:
  std::variant<int64_t, PhpString> v_;
};

struct PhpArrayKeyHash {
  size_t operator()(const PhpArrayKey& k) const noexcept {
    if (const int64_t* i = k.int_if()) {
      uint64_t x = static_cast<uint64_t>(*i) * 0x9E3779B97F4A7C15ull;
      return static_cast<size_t>(x ^ (x >> 29));
    }
    return hash_bytes(k.as_string().view()) ^ 0x5bd1e995u;
  }
};

// ---- Numeric view -----------------------------------------------------------------------------

class NumericValue {
 public:
  static NumericValue from_int(int64_t i) noexcept { return NumericValue(i); }
  static NumericValue from_float(double d) noexcept { return NumericValue(d); }
  bool is_int() const noexcept { return v_.index() == 0; }
  bool is_float() const noexcept { return v_.index() == 1; }
  // Requires: is_int() / is_float().
  int64_t int_value() const noexcept { return *std::get_if<int64_t>(&v_); }
  double float_value() const noexcept { return *std::get_if<double>(&v_); }
  // Integers converted to the nearest double.
  double to_f64() const noexcept {
    return is_int() ? static_cast<double>(int_value()) : float_value();
  }
  PhpValue to_value() const;
  friend bool operator==(const NumericValue& a, const NumericValue& b) noexcept = default;

 private:
  explicit NumericValue(int64_t i) noexcept : v_(i) {}
  explicit NumericValue(double d) noexcept : v_(d) {}
  std::variant<int64_t, double> v_;
};

// ---- Shared handles -----------------------------------------------------------------------

struct ArrayStorage;
struct ObjectStorage;
struct ClosureStorage;

// An insertion-ordered, copy-on-write map from PhpArrayKey to PhpValue.
class PhpArray {
 public:
  PhpArray();  // a new empty array
  PhpArray(const PhpArray& o) noexcept : h_(o.h_) {
    if (h_) ++h_->refs;
  }
  PhpArray(PhpArray&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  PhpArray& operator=(const PhpArray& o) noexcept {
    if (o.h_) ++o.h_->refs;
    release();
    h_ = o.h_;
    return *this;
  }
  PhpArray& operator=(PhpArray&& o) noexcept {
    if (this != &o) {
      release();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~PhpArray() { release(); }

  static PhpArray create() { return PhpArray(); }
  // Wraps an already built map without copying it.
  static PhpArray from(ArrayMap map);

  // Reading goes through the shared map directly.
  const ArrayMap& map() const noexcept;
  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // Copy of the value under `key`, or nothing.
  const PhpValue* get(const PhpArrayKey& key) const noexcept;

  // The map for writing; copies it first when it is shared. Charges growth made through an
  // earlier access to the run budget (see run_budget.hpp).
  ArrayMap& as_mut_map();

  // Identity of the storage: unique per storage on this thread, so a copy made by a write
  // through a shared handle has a new serial. Builtins key per-array state (pointers) by it.
  uint64_t serial() const noexcept;
  size_t use_count() const noexcept { return h_ ? h_->refs : 0; }
  bool shares_storage_with(const PhpArray& o) const noexcept { return h_ == o.h_; }

  std::string debug() const;

 private:
  explicit PhpArray(detail::RcHeader* h) noexcept : h_(h) {}
  ArrayStorage* storage() const noexcept;
  void release() noexcept;
  detail::RcHeader* h_;
};

// An object: a class name and an unordered property map. Copies never see each other's
// writes (shared until the first write, then copied), but all of them keep the id of the
// object they were copied from, so that once-per-object events (the destructor) can be
// told apart from once-per-copy ones.
class PhpObject {
 public:
  PhpObject();  // class "stdClass", no properties
  explicit PhpObject(std::string class_name);
  PhpObject(const PhpObject& o) noexcept : h_(o.h_) {
    if (h_) ++h_->refs;
  }
  PhpObject(PhpObject&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  PhpObject& operator=(const PhpObject& o) noexcept {
    if (o.h_) ++o.h_->refs;
    release();
    h_ = o.h_;
    return *this;
  }
  PhpObject& operator=(PhpObject&& o) noexcept {
    if (this != &o) {
      release();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~PhpObject() { release(); }

  static PhpObject create(std::string class_name) { return PhpObject(std::move(class_name)); }

  const std::string& class_name() const noexcept;
  const std::unordered_map<std::string, PhpValue>& properties() const noexcept;
  // Copy of the property, or nothing.
  const PhpValue* get(std::string_view name) const;
  // Copy on write.
  std::unordered_map<std::string, PhpValue>& as_mut_properties();
  std::string& as_mut_class_name();
  void set(std::string name, PhpValue value);
  // Unique per created object on this thread; kept by every copy, also one made by a write.
  uint64_t id() const noexcept;

  std::string debug() const;

 private:
  ObjectStorage* storage() const noexcept;
  void release() noexcept;
  detail::RcHeader* h_;
};

// A closure: its code (shared, never changed) and the variables it captured by value.
class PhpClosure {
 public:
  explicit PhpClosure(std::shared_ptr<const ClosureCode> code);
  PhpClosure(const PhpClosure& o) noexcept : h_(o.h_) {
    if (h_) ++h_->refs;
  }
  PhpClosure(PhpClosure&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  PhpClosure& operator=(const PhpClosure& o) noexcept {
    if (o.h_) ++o.h_->refs;
    release();
    h_ = o.h_;
    return *this;
  }
  PhpClosure& operator=(PhpClosure&& o) noexcept {
    if (this != &o) {
      release();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~PhpClosure() { release(); }

  const std::shared_ptr<const ClosureCode>& code() const noexcept;
  const std::unordered_map<std::string, PhpValue>& captured() const noexcept;
  std::unordered_map<std::string, PhpValue>& as_mut_captured();

  std::string debug() const;

 private:
  ClosureStorage* storage() const noexcept;
  void release() noexcept;
  detail::RcHeader* h_;
};

// ---- The value ------------------------------------------------------------------------------

class PhpValue {
 public:
  // Variant order is fixed: the index of a kind is its number.
  enum class Kind : uint8_t { Null, Bool, Int, Float, String, Array, Object, Closure };
  using Variant = std::variant<std::monostate, bool, int64_t, double, PhpString, PhpArray,
                               PhpObject, PhpClosure>;

  PhpValue() noexcept = default;                         // Null
  PhpValue(PhpString s) noexcept : v_(std::move(s)) {}   // NOLINT(google-explicit-constructor)
  PhpValue(PhpArray a) noexcept : v_(std::move(a)) {}    // NOLINT(google-explicit-constructor)
  PhpValue(PhpObject o) noexcept : v_(std::move(o)) {}   // NOLINT(google-explicit-constructor)
  PhpValue(PhpClosure c) noexcept : v_(std::move(c)) {}  // NOLINT(google-explicit-constructor)

  static PhpValue null() noexcept { return PhpValue(); }
  static PhpValue from_bool(bool b) noexcept {
    return PhpValue(Variant(std::in_place_index<1>, b));
  }
  static PhpValue from_int(int64_t i) noexcept {
    return PhpValue(Variant(std::in_place_index<2>, i));
  }
  static PhpValue from_float(double d) noexcept {
    return PhpValue(Variant(std::in_place_index<3>, d));
  }
  // A String value holding a copy of the bytes.
  static PhpValue from_bytes(std::string_view bytes) { return PhpString::from_latin1(bytes); }
  // A String value taking over the bytes.
  static PhpValue from_string(std::string bytes) { return PhpString::create(std::move(bytes)); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return v_.index() == 0; }
  bool is_bool() const noexcept { return v_.index() == 1; }
  bool is_int() const noexcept { return v_.index() == 2; }
  bool is_float() const noexcept { return v_.index() == 3; }
  bool is_string() const noexcept { return v_.index() == 4; }
  bool is_array() const noexcept { return v_.index() == 5; }
  bool is_object() const noexcept { return v_.index() == 6; }
  bool is_closure() const noexcept { return v_.index() == 7; }

  const bool* bool_if() const noexcept { return std::get_if<bool>(&v_); }
  const int64_t* int_if() const noexcept { return std::get_if<int64_t>(&v_); }
  const double* float_if() const noexcept { return std::get_if<double>(&v_); }
  const PhpString* string_if() const noexcept { return std::get_if<PhpString>(&v_); }
  PhpString* string_if() noexcept { return std::get_if<PhpString>(&v_); }
  const PhpArray* array_if() const noexcept { return std::get_if<PhpArray>(&v_); }
  PhpArray* array_if() noexcept { return std::get_if<PhpArray>(&v_); }
  const PhpObject* object_if() const noexcept { return std::get_if<PhpObject>(&v_); }
  PhpObject* object_if() noexcept { return std::get_if<PhpObject>(&v_); }
  const PhpClosure* closure_if() const noexcept { return std::get_if<PhpClosure>(&v_); }
  PhpClosure* closure_if() noexcept { return std::get_if<PhpClosure>(&v_); }
  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }

  // ---- conversions (never fail) ----
  bool to_bool() const noexcept;
  int64_t to_int() const noexcept;
  double to_float() const noexcept;
  // A new string, or the shared string itself for a String.
  PhpString to_php_string() const;
  // Bool, Int, Float and numeric strings; nothing for the rest.
  [[nodiscard]] std::optional<NumericValue> as_numeric() const noexcept;
  // The operand of + - * / (never absent: non-numeric kinds count as Int 0).
  NumericValue arithmetic_numeric() const noexcept;

  // ---- operators (never fail, never change their operands) ----
  static bool eq_loose(const PhpValue& a, const PhpValue& b) noexcept;
  static bool less_than(const PhpValue& left, const PhpValue& right);
  static PhpValue add(const PhpValue& l, const PhpValue& r) noexcept;
  static PhpValue sub(const PhpValue& l, const PhpValue& r) noexcept;
  static PhpValue mul(const PhpValue& l, const PhpValue& r) noexcept;
  // Bool false for a zero divisor.
  static PhpValue div(const PhpValue& l, const PhpValue& r) noexcept;
  // Bool false for a zero divisor.
  static PhpValue modulo(const PhpValue& l, const PhpValue& r) noexcept;
  // l ** r: Int when both operands are integers and the exact power fits, else Float.
  static PhpValue pow(const PhpValue& l, const PhpValue& r) noexcept;
  // A new String of both string forms.
  static PhpValue concat(const PhpValue& l, const PhpValue& r);
  static PhpValue bitwise_xor(const PhpValue& l, const PhpValue& r);

  // Variant name and payload, e.g. Int(7), String(PhpString("a")); debug lines only.
  std::string debug() const;

 private:
  explicit PhpValue(Variant v) noexcept : v_(std::move(v)) {}
  Variant v_;
};

// ---- The ordered map ---------------------------------------------------------------------------

// Insertion-ordered hash map. Replacing the value of an existing key keeps its place; removal
// keeps the order of the others. Small maps are searched linearly; larger ones keep a hash
// index. Iterators and references are invalidated by any insertion or removal.
class ArrayMap {
 public:
  struct Entry {
    PhpArrayKey key;
    PhpValue value;
  };

  template <bool Const>
  class Iter {
   public:
    using Slots = std::conditional_t<Const, const std::vector<Entry>, std::vector<Entry>>;
    using Flags = const std::vector<bool>;
    using value_type = Entry;
    using reference = std::conditional_t<Const, const Entry&, Entry&>;
    using pointer = std::conditional_t<Const, const Entry*, Entry*>;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::forward_iterator_tag;
    Iter() = default;
    Iter(Slots* s, Flags* dead, size_t i) : s_(s), dead_(dead), i_(i) { skip(); }
    reference operator*() const { return (*s_)[i_]; }
    pointer operator->() const { return &(*s_)[i_]; }
    Iter& operator++() {
      ++i_;
      skip();
      return *this;
    }
    Iter operator++(int) {
      Iter t = *this;
      ++*this;
      return t;
    }
    bool operator==(const Iter& o) const { return i_ == o.i_; }

   private:
    void skip() {
      if (dead_->empty()) return;
      while (i_ < s_->size() && (*dead_)[i_]) ++i_;
    }
    Slots* s_ = nullptr;
    Flags* dead_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  ArrayMap() = default;
  ArrayMap(const ArrayMap&) = default;
  ArrayMap(ArrayMap&&) noexcept = default;
  ArrayMap& operator=(const ArrayMap&) = default;
  ArrayMap& operator=(ArrayMap&&) noexcept = default;

  size_t size() const noexcept { return live_; }
  bool empty() const noexcept { return live_ == 0; }

  const PhpValue* find(const PhpArrayKey& key) const noexcept;
  PhpValue* find(const PhpArrayKey& key) noexcept;
  bool contains(const PhpArrayKey& key) const noexcept { return find(key) != nullptr; }

  // Inserts at the end, or replaces the value in place when the key exists.
  PhpValue& set(PhpArrayKey key, PhpValue value);
  // The value under `key`, inserted as Null at the end when missing.
  PhpValue& entry(PhpArrayKey key);
  // Appends under next_index().
  PhpValue& push(PhpValue value);
  // Removes the key; true when it was present.
  bool erase(const PhpArrayKey& key);
  void clear() noexcept;
  void reserve(size_t n);

  // One more than the largest Int key; 0 when there is none or only negative ones; the
  // largest key 9223372036854775807 gives -9223372036854775808.
  int64_t next_index() const noexcept;

  // The i-th entry in order (i < size()).
  const Entry& nth(size_t i) const noexcept;
  Entry& nth(size_t i) noexcept;
  // Position of the key in iteration order, or nothing.
  [[nodiscard]] std::optional<size_t> position_of(const PhpArrayKey& key) const noexcept;

  iterator begin() { return iterator(&slots_, &dead_, 0); }
  iterator end() { return iterator(&slots_, &dead_, slots_.size()); }
  const_iterator begin() const { return const_iterator(&slots_, &dead_, 0); }
  const_iterator end() const { return const_iterator(&slots_, &dead_, slots_.size()); }

  // Moves every array, object and closure value out (for releasing deep values without
  // recursion); the map keeps its keys with Null values.
  void take_nested(std::vector<PhpValue>& out);

 private:
  [[nodiscard]] std::optional<size_t> slot_of(const PhpArrayKey& key) const noexcept;
  void build_index();
  void compact();

  std::vector<Entry> slots_;
  std::vector<bool> dead_;  // empty while no entry was removed
  size_t live_ = 0;
  size_t dead_count_ = 0;
  std::unordered_map<PhpArrayKey, uint32_t, PhpArrayKeyHash> index_;
  bool indexed_ = false;
  mutable bool max_valid_ = true;
  mutable bool has_int_ = false;
  mutable int64_t max_int_ = 0;
};

// ---- Storages (internal layout of the handles) -----------------------------------------------

struct ArrayStorage : detail::RcHeader {
  size_t charged = 0;
  uint64_t serial = 0;
  ArrayMap map;
};

struct ObjectStorage : detail::RcHeader {
  size_t charged = 0;
  uint64_t id = 0;
  std::string class_name;
  std::unordered_map<std::string, PhpValue> properties;
};

struct ClosureStorage : detail::RcHeader {
  std::shared_ptr<const ClosureCode> code;
  std::unordered_map<std::string, PhpValue> captured;
};

inline ArrayStorage* PhpArray::storage() const noexcept { return static_cast<ArrayStorage*>(h_); }
inline const ArrayMap& PhpArray::map() const noexcept { return storage()->map; }
inline size_t PhpArray::size() const noexcept { return storage()->map.size(); }
inline const PhpValue* PhpArray::get(const PhpArrayKey& key) const noexcept {
  return storage()->map.find(key);
}
inline uint64_t PhpArray::serial() const noexcept { return storage()->serial; }

inline ObjectStorage* PhpObject::storage() const noexcept {
  return static_cast<ObjectStorage*>(h_);
}
inline const std::string& PhpObject::class_name() const noexcept { return storage()->class_name; }
inline uint64_t PhpObject::id() const noexcept { return storage()->id; }
inline const std::unordered_map<std::string, PhpValue>& PhpObject::properties() const noexcept {
  return storage()->properties;
}

inline ClosureStorage* PhpClosure::storage() const noexcept {
  return static_cast<ClosureStorage*>(h_);
}
inline const std::shared_ptr<const ClosureCode>& PhpClosure::code() const noexcept {
  return storage()->code;
}
inline const std::unordered_map<std::string, PhpValue>& PhpClosure::captured() const noexcept {
  return storage()->captured;
}

namespace detail {
void release_array(ArrayStorage* s) noexcept;
void release_object(ObjectStorage* s) noexcept;
void release_closure(ClosureStorage* s) noexcept;
}  // namespace detail

inline void PhpArray::release() noexcept {
  if (h_ && --h_->refs == 0) detail::release_array(storage());
  h_ = nullptr;
}
inline void PhpObject::release() noexcept {
  if (h_ && --h_->refs == 0) detail::release_object(storage());
  h_ = nullptr;
}
inline void PhpClosure::release() noexcept {
  if (h_ && --h_->refs == 0) detail::release_closure(storage());
  h_ = nullptr;
}

// ---- Free functions ---------------------------------------------------------------------------

// Blanks of the conversions: space, tab, line feed, form feed, carriage return (not VT, NUL).
using utils::is_blank;

// The integer at the start of the bytes (never fails; 0 when there is none).
int64_t parse_leading_int(std::string_view s) noexcept;
// The float at the start of the bytes (never fails; 0.0 when there is none).
double parse_leading_float(std::string_view s) noexcept;
// The number the whole string spells (blanks around it allowed), or nothing.
[[nodiscard]] std::optional<NumericValue> parse_numeric_string(std::string_view s) noexcept;

// Strict identity: same kind and equal payload; arrays, objects and closures are never
// identical to anything, themselves included.
bool identical(const PhpValue& a, const PhpValue& b) noexcept;

// The shift operators: the count is taken modulo 64 (its low six bits).
constexpr int64_t shift_left(int64_t v, int64_t count) noexcept {
  return static_cast<int64_t>(static_cast<uint64_t>(v) << (static_cast<uint64_t>(count) & 63));
}
constexpr int64_t shift_right(int64_t v, int64_t count) noexcept {
  return v >> (static_cast<uint64_t>(count) & 63);
}

// Unary operators and the array cast.
PhpValue negate(const PhpValue& v) noexcept;
PhpValue bitwise_not(const PhpValue& v);
PhpValue unary_plus(const PhpValue& v) noexcept;
// An array unchanged (shared); anything else a new array [0 => v].
PhpValue cast_to_array(const PhpValue& v);

// Float to integer: truncated toward zero, NaN 0, saturating at the 64-bit limits.
int64_t float_to_int(double d) noexcept;
// The PHP string form of a float: NAN, INF, -INF, integral values below 1e15 as integers,
// otherwise the shortest round-trip digits in positional notation (never an exponent).
std::string float_to_php_string(double d);

// The one normalisation of values into array keys: numeric strings in canonical decimal
// form become Int keys, floats are truncated, null is "", booleans 0 and 1.
PhpArrayKey php_value_to_array_key(const PhpValue& v);

// Offset into a string of `length` bytes that an index value names (negative offsets count
// from the end once; the result may lie outside the string).
int64_t string_offset(const PhpValue& key, size_t length) noexcept;
// Element read: arrays by normalised key, strings by offset (one byte, or "" outside), Null
// for anything else or anything missing.
PhpValue array_access(const PhpValue& container, const PhpValue& key);
// Replaces one byte of `s` by the first byte of the value's string form (0 when empty); an
// offset outside the string leaves it unchanged.
void write_string_offset(PhpString& s, const PhpValue& key, const PhpValue& value);

}  // namespace php_vm::value
