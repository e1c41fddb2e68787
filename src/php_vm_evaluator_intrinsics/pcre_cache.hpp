// The interpreter's per-thread cache of compiled PCRE2 expressions, keyed by the pattern
// body and its three switches. Bounded by entries and by bytes, least recently used first
// out, because the patterns come from hostile code and a worker thread lives for the whole
// scan. Expressions are compiled without JIT code.
//
// Ownership: the cache shares each compiled expression with its callers; an evicted
// expression lives on while a caller holds it. Thread-safety: one thread at a time.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pcre2_utils/pcre2_utils.hpp"
#include "php_vm_evaluator_intrinsics/limits.hpp"

namespace php_vm::evaluator::intrinsics {

class PcreCache {
 public:
  explicit PcreCache(size_t max_entries = limits::kPcreCacheEntries,
                     size_t max_bytes = limits::kPcreCacheBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The compiled expression for `body` with the switches, from the cache or compiled now;
  // null when it does not compile (nothing is stored then). An expression larger than the
  // byte bound on its own is returned without being kept.
  pcre2_utils::SharedCode get(std::string_view body, bool caseless, bool multiline, bool dotall);

  // The key: the body followed by "i", "m", "s" for the switches that are on, in that order.
  static std::string key(std::string_view body, bool caseless, bool multiline, bool dotall);

  size_t entries() const noexcept { return map_.size(); }
  size_t bytes() const noexcept { return bytes_; }
  bool contains(const std::string& key) const { return map_.count(key) != 0; }

 private:
  struct Entry {
    std::string key;
    pcre2_utils::SharedCode code;
    size_t bytes = 0;
  };
  using Lru = std::list<Entry>;  // most recently used first

  void evict_until_fits(size_t incoming);

  size_t max_entries_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  Lru lru_;
  std::unordered_map<std::string_view, Lru::iterator> map_;  // views into the entries' keys
};

}  // namespace php_vm::evaluator::intrinsics
