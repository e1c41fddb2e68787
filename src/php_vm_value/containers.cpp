// The ordered map, the shared array, object and closure handles, their release without deep
// recursion, and the debug forms.

#include <charconv>
#include <cmath>

#include "php_vm_value/limits.hpp"
#include "php_vm_value/php_value.hpp"
#include "php_vm_value/run_budget.hpp"
#include "utils/text.hpp"

namespace php_vm::value {

// ---- ArrayMap --------------------------------------------------------------------------------

std::optional<size_t> ArrayMap::slot_of(const PhpArrayKey& key) const noexcept {
  // Small maps are scanned slot by slot; once the hash index exists it answers instead. Both ways
  // yield a slot number, which counts erased slots too and so can differ from the entry's visible
  // position.
  if (indexed_) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  for (size_t i = 0; i < slots_.size(); ++i) {
    // An erased slot still holds its key, so it must be skipped or an erased entry would be found
    // again. An empty dead_ means that no slot is marked, hence the check before indexing it.
    if (!dead_.empty() && dead_[i]) continue;
    if (slots_[i].key == key) return i;
  }
  return std::nullopt;
}

const PhpValue* ArrayMap::find(const PhpArrayKey& key) const noexcept {
  auto i = slot_of(key);
  return i ? &slots_[*i].value : nullptr;
}

PhpValue* ArrayMap::find(const PhpArrayKey& key) noexcept {
  auto i = slot_of(key);
  return i ? &slots_[*i].value : nullptr;
}

// Maps each live key to its slot. Dead slots have to be left out because emplace keeps the first
// entry: if key 5 was erased in slot 0 and set again in slot 9, indexing slot 0 would hide the
// live one.
void ArrayMap::build_index() {
  index_.clear();
  index_.reserve(slots_.size() * 2);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!dead_.empty() && dead_[i]) continue;
    index_.emplace(slots_[i].key, static_cast<uint32_t>(i));
  }
  indexed_ = true;
}

// Overwriting keeps the entry's place in the order, while a new key goes to the end, even one that
// was erased earlier. The returned reference points into slots_, so a later insertion or
// compaction can invalidate it.
PhpValue& ArrayMap::set(PhpArrayKey key, PhpValue value) {
  if (auto i = slot_of(key)) {
    slots_[*i].value = std::move(value);
    return slots_[*i].value;
  }
  if (const int64_t* k = key.int_if()) {
    // While max_valid_ is false the cached maximum is left alone, because next_index will rescan
    // the slots, including this new one.
    if (max_valid_ && (!has_int_ || *k > max_int_)) {
      max_int_ = *k;
      has_int_ = true;
    }
  }
  size_t pos = slots_.size();
  slots_.push_back(Entry{std::move(key), std::move(value)});
  // Once dead_ is in use it must stay as long as slots_, since both are read with the same slot
  // number.
  if (!dead_.empty()) dead_.push_back(false);
  ++live_;
  // The key has been moved into the slot by now, so the index takes its copy from there.
  if (indexed_) {
    index_.emplace(slots_[pos].key, static_cast<uint32_t>(pos));
  } else if (slots_.size() > limits::kArrayLinearEntries) {
    build_index();
  }
  return slots_[pos].value;
}

PhpValue& ArrayMap::entry(PhpArrayKey key) {
  if (auto i = slot_of(key)) return slots_[*i].value;
  return set(std::move(key), PhpValue());
}

PhpValue& ArrayMap::push(PhpValue value) {
  return set(PhpArrayKey(next_index()), std::move(value));
}

// Marks the slot dead instead of shifting the later ones, which keeps the slot numbers in the
// index valid. The value is dropped at once; the slot itself stays until compaction or clear.
bool ArrayMap::erase(const PhpArrayKey& key) {
  auto i = slot_of(key);
  if (!i) return false;
  if (dead_.empty()) dead_.assign(slots_.size(), false);
  dead_[*i] = true;
  slots_[*i].value = PhpValue();
  ++dead_count_;
  --live_;
  if (indexed_) index_.erase(key);
  if (const int64_t* k = key.int_if()) {
    // Losing the largest integer key makes the cache stale. With keys 0 and 7, erasing 7 makes the
    // next push rescan and use 1.
    if (has_int_ && *k == max_int_) max_valid_ = false;
  }
  // Compacting only when dead slots outnumber live ones keeps its linear cost in proportion to the
  // erasures before it.
  if (dead_count_ > limits::kArrayLinearEntries && dead_count_ > live_) compact();
  return true;
}

// Closes the gaps while keeping the order. It reads dead_ without an emptiness check, so the flags
// must have been set up first, as erase does. Slot numbers change, so an existing index has to be
// rebuilt.
void ArrayMap::compact() {
  std::vector<Entry> kept;
  kept.reserve(live_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!dead_[i]) kept.push_back(std::move(slots_[i]));
  }
  slots_ = std::move(kept);
  dead_.clear();
  dead_count_ = 0;
  if (indexed_ || slots_.size() > limits::kArrayLinearEntries) {
    build_index();
  }
}

void ArrayMap::clear() noexcept {
  slots_.clear();
  dead_.clear();
  index_.clear();
  indexed_ = false;
  live_ = 0;
  dead_count_ = 0;
  max_valid_ = true;
  has_int_ = false;
  max_int_ = 0;
}

void ArrayMap::reserve(size_t n) { slots_.reserve(n); }

// Gives the key that push will use: one past the largest integer key, or 0 when there is none or
// it is negative. Although const, it refreshes the cached maximum when an erase has made it stale.
int64_t ArrayMap::next_index() const noexcept {
  if (!max_valid_) {
    has_int_ = false;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!dead_.empty() && dead_[i]) continue;
      if (const int64_t* k = slots_[i].key.int_if()) {
        if (!has_int_ || *k > max_int_) max_int_ = *k;
        has_int_ = true;
      }
    }
    max_valid_ = true;
  }
  if (!has_int_ || max_int_ < 0) return 0;
  // The addition is done unsigned because signed overflow would be undefined behaviour.
  return static_cast<int64_t>(static_cast<uint64_t>(max_int_) + 1);  // wraps at the top
}

// Without dead slots the position is the slot number; otherwise i counts down over the live slots,
// in linear time. With slot 1 of three dead, nth(1) passes slot 0, skips slot 1 and returns slot
// 2.
const ArrayMap::Entry& ArrayMap::nth(size_t i) const noexcept {
  if (dead_count_ == 0) return slots_[i];
  for (size_t s = 0; s < slots_.size(); ++s) {
    if (dead_[s]) continue;
    if (i-- == 0) return slots_[s];
  }
  return slots_.back();  // unreachable for i < size()
}

ArrayMap::Entry& ArrayMap::nth(size_t i) noexcept {
  return const_cast<Entry&>(static_cast<const ArrayMap*>(this)->nth(i));
}

// The reverse of nth: subtracts the dead slots in front of the entry, so slot 2 behind one dead
// slot is position 1.
std::optional<size_t> ArrayMap::position_of(const PhpArrayKey& key) const noexcept {
  auto slot = slot_of(key);
  if (!slot) return std::nullopt;
  if (dead_count_ == 0) return *slot;
  size_t pos = 0;
  for (size_t s = 0; s < *slot; ++s) {
    if (!dead_[s]) ++pos;
  }
  return pos;
}

namespace {
bool is_container(const PhpValue& v) noexcept {
  return v.is_array() || v.is_object() || v.is_closure();
}
}  // namespace

// Moves out just the values that can hold further values. The map is left fit for being freed, not
// for further reading.
void ArrayMap::take_nested(std::vector<PhpValue>& out) {
  for (auto& e : slots_) {
    if (is_container(e.value)) out.push_back(std::move(e.value));
  }
}

// ---- Release without deep recursion -----------------------------------------------------------

namespace {

// Per-thread state of the running releases: how deeply they are nested, whether the work list is
// being emptied, and the containers still to be freed.
struct ReleaseState {
  uint32_t depth = 0;
  bool draining = false;
  std::vector<PhpValue> pending;
};
thread_local ReleaseState tl_release;

void take_nested_map(std::unordered_map<std::string, PhpValue>& m, std::vector<PhpValue>& out) {
  for (auto& [name, v] : m) {
    if (is_container(v)) out.push_back(std::move(v));
  }
}

// Runs `free_it` with the nesting counted; beyond the bound, `defer` first moves the nested
// containers to the work list so that freeing is shallow. The outermost release drains it.
template <typename Defer, typename Free>
void counted_release(Defer defer, Free free_it) noexcept {
  // Freeing a container destroys its values, which can release further containers and come back
  // here. Below the bound this simply recurses; at the bound the nested containers go to the
  // pending list first, so free_it finds none left to descend into.
  ReleaseState& st = tl_release;
  if (st.depth >= limits::kMaxReleaseNesting) {
    defer(st.pending);
    free_it();
    return;
  }
  ++st.depth;
  free_it();
  --st.depth;
  // Only the outermost release, back at depth 0, empties the list, when the stack is shallow
  // again.
  if (st.depth == 0 && !st.draining && !st.pending.empty()) {
    st.draining = true;
    while (!st.pending.empty()) {
      // The value is taken off the list before it is freed, because freeing it can push more
      // containers onto the same vector.
      PhpValue v = std::move(st.pending.back());
      st.pending.pop_back();
      // Holding the depth at 1 or more during this free keeps the releases inside it from reaching
      // 0 and starting a drain of their own.
      ++st.depth;
      v = PhpValue();
      --st.depth;
    }
    st.draining = false;
  }
}

// Counts entries, not the size of what they hold, so the estimate changes with the number of
// entries alone.
size_t array_charge(const ArrayMap& m) noexcept {
  return m.size() * limits::kArrayEntryBytes + limits::kStorageHeaderBytes;
}

// Each thread counts from 1, so serials are distinct within a thread but can repeat across
// threads.
thread_local uint64_t tl_next_serial = 1;

ArrayStorage* new_array_storage(ArrayMap map) {
  auto* s = new ArrayStorage();
  s->serial = tl_next_serial++;
  s->map = std::move(map);
  s->charged = array_charge(s->map);
  charge_memory(s->charged);
  return s;
}

}  // namespace

namespace detail {

// Credits the amount recorded in the storage, not a fresh estimate, so that it matches what was
// charged even if the map has changed since. It must be read before the storage is deleted.
void release_array(ArrayStorage* s) noexcept {
  credit_memory(s->charged);
  counted_release([s](std::vector<PhpValue>& out) { s->map.take_nested(out); }, [s] { delete s; });
}

void release_object(ObjectStorage* s) noexcept {
  credit_memory(s->charged);
  counted_release([s](std::vector<PhpValue>& out) { take_nested_map(s->properties, out); },
                  [s] { delete s; });
}

// Creating or copying a closure charges nothing, so there is nothing to credit here.
void release_closure(ClosureStorage* s) noexcept {
  counted_release([s](std::vector<PhpValue>& out) { take_nested_map(s->captured, out); },
                  [s] { delete s; });
}

}  // namespace detail

// ---- Handles ------------------------------------------------------------------------------------

namespace {
size_t object_charge(const ObjectStorage& s) noexcept {
  return s.properties.size() * limits::kPropertyBytes + s.class_name.size() +
         limits::kStorageHeaderBytes;
}

// Brings the storage's charge up to date with its property count.
void sync_object_charge(ObjectStorage& s) noexcept {
  size_t now = object_charge(s);
  // The sizes are unsigned, so growth and shrinkage are handled apart to keep the difference from
  // wrapping.
  if (now > s.charged) {
    charge_memory(now - s.charged);
  } else {
    credit_memory(s.charged - now);
  }
  s.charged = now;
}
}  // namespace

PhpArray::PhpArray() : h_(new_array_storage(ArrayMap())) {}

PhpArray PhpArray::from(ArrayMap map) { return PhpArray(new_array_storage(std::move(map))); }

// Copy on write: a shared storage is duplicated under a new serial before the map is handed out.
// Changes made through the returned reference are charged at the next call: three entries added to
// a new array are counted only then. Don't share the handle while writing through the reference,
// or the other holder sees the writes.
ArrayMap& PhpArray::as_mut_map() {
  ArrayStorage* s = storage();
  if (s->refs > 1) {
    ArrayStorage* copy = new_array_storage(s->map);
    // The count was above 1, so it cannot reach zero here and the old storage stays with its other
    // holders.
    --s->refs;
    h_ = copy;
    return copy->map;
  }
  size_t now = array_charge(s->map);
  if (now > s->charged) {
    charge_memory(now - s->charged);
  } else {
    credit_memory(s->charged - now);
  }
  s->charged = now;
  return s->map;
}

PhpObject::PhpObject() : PhpObject(std::string("stdClass")) {}

namespace {
thread_local uint64_t tl_next_object_id = 1;
}  // namespace

PhpObject::PhpObject(std::string class_name) {
  auto* s = new ObjectStorage();
  s->id = tl_next_object_id++;
  s->class_name = std::move(class_name);
  h_ = s;
  sync_object_charge(*s);
}

const PhpValue* PhpObject::get(std::string_view name) const {
  const auto& props = storage()->properties;
  auto it = props.find(std::string(name));
  return it == props.end() ? nullptr : &it->second;
}

// Separates a shared object before it is written to. Unlike an array copy with its new serial, the
// copy keeps the object's id, so the id alone does not tell the two storages apart.
std::unordered_map<std::string, PhpValue>& PhpObject::as_mut_properties() {
  ObjectStorage* s = storage();
  if (s->refs > 1) {
    auto* copy = new ObjectStorage();
    copy->id = s->id;
    copy->class_name = s->class_name;
    copy->properties = s->properties;
    --s->refs;
    h_ = copy;
    sync_object_charge(*copy);
    return copy->properties;
  }
  sync_object_charge(*s);
  return s->properties;
}

std::string& PhpObject::as_mut_class_name() {
  // The charge is brought up to date before the caller edits the name, so a change in its length
  // is counted at the next sync.
  as_mut_properties();  // makes the storage unique
  return storage()->class_name;
}

void PhpObject::set(std::string name, PhpValue value) {
  as_mut_properties()[std::move(name)] = std::move(value);
  // The sync inside as_mut_properties ran before the insertion, so a second one is needed to count
  // a new property.
  sync_object_charge(*storage());
}

PhpClosure::PhpClosure(std::shared_ptr<const ClosureCode> code) {
  auto* s = new ClosureStorage();
  s->code = std::move(code);
  h_ = s;
}

// Copies the captured variables if the storage is shared; the code object itself stays shared
// between the copies.
std::unordered_map<std::string, PhpValue>& PhpClosure::as_mut_captured() {
  ClosureStorage* s = storage();
  if (s->refs > 1) {
    auto* copy = new ClosureStorage();
    copy->code = s->code;
    copy->captured = s->captured;
    --s->refs;
    h_ = copy;
    return copy->captured;
  }
  return s->captured;
}

// ---- Keys ---------------------------------------------------------------------------------------

PhpValue PhpArrayKey::to_value() const {
  if (is_int()) return PhpValue::from_int(as_int());
  return PhpValue(as_string());
}

std::string PhpArrayKey::to_bytes() const {
  if (is_int()) return std::to_string(as_int());
  return std::string(as_string().view());
}

std::string PhpArrayKey::debug() const {
  if (is_int()) return "Int(" + std::to_string(as_int()) + ")";
  return "String(" + as_string().debug() + ")";
}

// ---- Debug forms --------------------------------------------------------------------------------

namespace {

std::string float_debug(double d) {
  // NaN and infinity are handled first, since the suffix rule below would turn "inf" into "inf.0".
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof(buf), d);
  std::string s(buf, static_cast<size_t>(res.ptr - buf));
  // to_chars writes 1.0 as "1", so ".0" is added to set it apart from an integer; "0.5" and
  // "1e+30" already show that they are floats.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void debug_into(const PhpValue& v, std::string& out, uint32_t depth);

// The order follows the hash map, not the insertion, so the text of an object with several
// properties is not stable enough to compare.
void debug_map(const std::unordered_map<std::string, PhpValue>& m, std::string& out,
               uint32_t depth) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : m) {
    if (!first) out += ", ";
    first = false;
    out += utils::debug_quoted(name);
    out += ": ";
    debug_into(value, out, depth + 1);
  }
  out += '}';
}

void debug_into(const PhpValue& v, std::string& out, uint32_t depth) {
  // Each array, object or closure adds one level for its contents. The cut-off bounds the
  // recursion on deeply nested values.
  if (depth > limits::kMaxDebugNesting) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case PhpValue::Kind::Null:
      out += "Null";
      return;
    case PhpValue::Kind::Bool:
      out += *v.bool_if() ? "Bool(true)" : "Bool(false)";
      return;
    case PhpValue::Kind::Int:
      out += "Int(" + std::to_string(*v.int_if()) + ")";
      return;
    case PhpValue::Kind::Float:
      out += "Float(" + float_debug(*v.float_if()) + ")";
      return;
    case PhpValue::Kind::String:
      out += "String(" + v.string_if()->debug() + ")";
      return;
    case PhpValue::Kind::Array: {
      out += "Array(PhpArray({";
      bool first = true;
      for (const auto& e : v.array_if()->map()) {
        if (!first) out += ", ";
        first = false;
        out += e.key.debug();
        out += ": ";
        debug_into(e.value, out, depth + 1);
      }
      out += "}))";
      return;
    }
    case PhpValue::Kind::Object: {
      const PhpObject& o = *v.object_if();
      out += "Object { class_name: " + utils::debug_quoted(o.class_name()) + ", properties: ";
      debug_map(o.properties(), out, depth);
      out += " }";
      return;
    }
    case PhpValue::Kind::Closure: {
      out += "Closure { captured: ";
      debug_map(v.closure_if()->captured(), out, depth);
      out += " }";
      return;
    }
  }
}

}  // namespace

std::string PhpValue::debug() const {
  std::string out;
  debug_into(*this, out, 0);
  return out;
}

// The handle is wrapped in a PhpValue so that all three forms share one printer and one nesting
// limit.
std::string PhpArray::debug() const { return PhpValue(*this).debug(); }
std::string PhpObject::debug() const { return PhpValue(*this).debug(); }
std::string PhpClosure::debug() const { return PhpValue(*this).debug(); }

}  // namespace php_vm::value
