// PhpString: the byte string of PHP values (no encoding), shared on copy and copied on the
// first write through a shared handle.
//
// Ownership: handles share one reference-counted buffer; the count is a plain integer, so a
// string and all its copies belong to one thread. Text that leaves the thread leaves as an
// owned std::string (into_bytes). An empty string holds no buffer at all.
//
// Memory: a buffer charges its capacity to the thread's run budget (run_budget.hpp) when it
// is created or grows through append, and credits it when released. Growth made directly
// through as_mut_vec is charged at the handle's next mutable access or release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace php_vm::value {

class PhpString {
 public:
  PhpString() noexcept = default;
  PhpString(const PhpString& other) noexcept : s_(other.s_) {
    if (s_) ++s_->refs;
  }
  PhpString(PhpString&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  PhpString& operator=(const PhpString& other) noexcept {
    if (other.s_) ++other.s_->refs;
    release();
    s_ = other.s_;
    return *this;
  }
  PhpString& operator=(PhpString&& other) noexcept {
    if (this != &other) {
      release();
      s_ = std::exchange(other.s_, nullptr);
    }
    return *this;
  }
  ~PhpString() { release(); }

  // Wraps the bytes without copying them.
  static PhpString create(std::string bytes);
  // Copies the bytes unchanged (no recoding).
  static PhpString from_latin1(std::string_view bytes);
  // A new empty string.
  static PhpString empty() noexcept { return PhpString(); }

  // Never a null data pointer, also for the empty string (callers may hand it to memcpy).
  std::string_view view() const noexcept {
    return s_ ? std::string_view(s_->bytes) : std::string_view("", 0);
  }
  const char* data() const noexcept { return view().data(); }
  size_t size() const noexcept { return s_ ? s_->bytes.size() : 0; }
  bool is_empty() const noexcept { return size() == 0; }
  unsigned char byte_at(size_t i) const noexcept {
    return static_cast<unsigned char>(s_->bytes[i]);
  }

  // The bytes for writing; copies them first when the buffer is shared.
  std::string& as_mut_vec();
  // Appends bytes in place (copy on write first), charging the growth.
  void append(std::string_view bytes);
  // The bytes, moved out when this is the only holder, copied otherwise.
  std::string into_bytes() &&;

  // A new buffer of exactly the summed length: a's bytes then b's.
  static PhpString concat(const PhpString& a, const PhpString& b);

  // UTF-8 decoding; each invalid sequence becomes U+FFFD.
  std::string to_string_lossy() const;
  // A new string with A-Z turned into a-z; every other byte unchanged.
  PhpString to_ascii_lowercase() const;
  // "PhpString(" + the lossy text quoted and escaped + ")".
  std::string debug() const;

  // Holders of this buffer (0 for the empty string); for tests of the sharing contract.
  size_t use_count() const noexcept { return s_ ? s_->refs : 0; }
  bool shares_buffer_with(const PhpString& other) const noexcept {
    return s_ != nullptr && s_ == other.s_;
  }

  friend bool operator==(const PhpString& a, const PhpString& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const PhpString& a, std::string_view b) noexcept { return a.view() == b; }

 private:
  struct Storage {
    size_t refs;
    size_t charged;
    std::string bytes;
  };
  explicit PhpString(Storage* s) noexcept : s_(s) {}
  void release() noexcept {
    if (s_ && --s_->refs == 0) destroy(s_);
    s_ = nullptr;
  }
  static void destroy(Storage* s) noexcept;
  static Storage* make_storage(std::string bytes);
  void make_unique();

  Storage* s_ = nullptr;
};

// FNV-1a of the bytes; used by the array index.
size_t hash_bytes(std::string_view bytes) noexcept;

}  // namespace php_vm::value
