/*
 * Looks up a compiled expression and compiles it on a miss. A list holds the entries in order of
 * use and a map points into that list, so both must change together, along with the byte total.
 */
#include "php_vm_evaluator_intrinsics/pcre_cache.hpp"

namespace php_vm::evaluator::intrinsics {

std::string PcreCache::key(std::string_view body, bool caseless, bool multiline, bool dotall) {
  std::string k(body);
  if (caseless) k += 'i';
  if (multiline) k += 'm';
  if (dotall) k += 's';
  return k;
}

pcre2_utils::SharedCode PcreCache::get(std::string_view body, bool caseless, bool multiline,
                                       bool dotall) {
  std::string k = key(body, caseless, multiline, dotall);
  if (auto it = map_.find(k); it != map_.end()) {
    // Splicing relinks the node without moving the entry, so the map's iterator and its view of
    // the key stay valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->code;
  }
  auto compiled = pcre2_utils::Pcre2Code::create(body, caseless, multiline, dotall, false);
  if (!compiled) return nullptr;
  auto code = std::make_shared<const pcre2_utils::Pcre2Code>(std::move(*compiled));
  const size_t size = k.size() + code->size_bytes();
  // Such an entry could never fit, and going on would empty the cache and then store it anyway.
  if (max_entries_ == 0 || size > max_bytes_) return code;
  evict_until_fits(size);
  lru_.push_front(Entry{std::move(k), code, size});
  // The view is taken from the key in its final place in the list; a view of the local string
  // would dangle.
  map_.emplace(std::string_view(lru_.front().key), lru_.begin());
  bytes_ += size;
  return code;
}

void PcreCache::evict_until_fits(size_t incoming) {
  while (!lru_.empty() && (map_.size() + 1 > max_entries_ || bytes_ + incoming > max_bytes_)) {
    Entry& last = lru_.back();
    // The map entry goes first because its key is a view into the string that pop_back destroys.
    map_.erase(std::string_view(last.key));
    bytes_ -= last.bytes;
    lru_.pop_back();
  }
}

}  // namespace php_vm::evaluator::intrinsics
