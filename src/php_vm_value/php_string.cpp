/*
 * Implements a reference-counted, copy-on-write byte string whose buffers count against the
 * calling thread's run budget. Buffers are made in make_storage and freed in destroy, and the
 * charge recorded in each storage links the two. Writers first get a buffer of their own, through
 * make_unique or, for a shared append, by building the joined bytes directly. Derived strings go
 * through create, which gives an empty result no buffer.
 */
#include "php_vm_value/php_string.hpp"

#include "php_vm_value/limits.hpp"
#include "php_vm_value/run_budget.hpp"
#include "utils/text.hpp"

namespace php_vm::value {

namespace {
size_t charge_of(const std::string& bytes) noexcept {
  return bytes.capacity() + limits::kStorageHeaderBytes;
}
}  // namespace

PhpString::Storage* PhpString::make_storage(std::string bytes) {
  auto* s = new Storage{1, 0, std::move(bytes)};
  s->charged = charge_of(s->bytes);
  charge_memory(s->charged);
  return s;
}

void PhpString::destroy(Storage* s) noexcept {
  // Credits the recorded charge, not the current capacity: growth through as_mut_vec may still be
  // uncharged, and into_bytes may have moved the bytes out.
  credit_memory(s->charged);
  delete s;
}

PhpString PhpString::create(std::string bytes) {
  if (bytes.empty()) return PhpString();
  return PhpString(make_storage(std::move(bytes)));
}

PhpString PhpString::from_latin1(std::string_view bytes) { return create(std::string(bytes)); }

void PhpString::make_unique() {
  if (!s_) {
    s_ = make_storage(std::string());
    return;
  }
  if (s_->refs > 1) {
    Storage* copy = make_storage(s_->bytes);
    // Cannot reach zero, as the count was above one: with three holders, two keep the old buffer.
    --s_->refs;
    s_ = copy;
    return;
  }
  // Sole holder: bring the charge up to date with growth made through an earlier as_mut_vec.
  size_t now = charge_of(s_->bytes);
  // Sizes are unsigned, so each direction needs its own subtraction.
  if (now > s_->charged) {
    charge_memory(now - s_->charged);
  } else {
    credit_memory(s_->charged - now);
  }
  s_->charged = now;
}

std::string& PhpString::as_mut_vec() {
  make_unique();
  return s_->bytes;
}

void PhpString::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (s_ && s_->refs > 1) {
    std::string joined;
    // One reservation for both parts avoids copying the shared bytes and then growing the copy.
    joined.reserve(s_->bytes.size() + bytes.size());
    joined.append(s_->bytes).append(bytes);
    --s_->refs;
    s_ = make_storage(std::move(joined));
    return;
  }
  make_unique();
  s_->bytes.append(bytes);
  size_t now = charge_of(s_->bytes);
  if (now > s_->charged) charge_memory(now - s_->charged);
  s_->charged = now;
}

std::string PhpString::into_bytes() && {
  if (!s_) return std::string();
  if (s_->refs == 1) {
    std::string out = std::move(s_->bytes);
    release();
    return out;
  }
  std::string out = s_->bytes;
  release();
  return out;
}

PhpString PhpString::concat(const PhpString& a, const PhpString& b) {
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(a.view()).append(b.view());
  return create(std::move(joined));
}

std::string PhpString::to_string_lossy() const { return utils::utf8_lossy(view()); }

PhpString PhpString::to_ascii_lowercase() const {
  std::string out(view());
  for (char& c : out) c = utils::ascii_lower(c);
  return create(std::move(out));
}

std::string PhpString::debug() const {
  return "PhpString(" + utils::debug_quoted(to_string_lossy()) + ")";
}

size_t hash_bytes(std::string_view bytes) noexcept {
  uint64_t h = 1469598103934665603ull;
  // Unsigned char keeps byte 0xE9 as 233; a signed char would sign-extend and flip the upper bits
  // of h.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

}  // namespace php_vm::value
