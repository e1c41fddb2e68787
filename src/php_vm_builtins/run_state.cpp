/*
 * Keeps one thread's run state in a single struct that the free functions here read and change.
 * The source text is set once and then stays until reset_run_state clears it, so a new run has to
 * reset before it can store its own. Array positions live in a map where a missing entry means
 * position 0.
 */
#include "php_vm_builtins/run_state.hpp"

#include <unordered_map>

namespace php_vm::builtins {
namespace {

struct RunState {
  std::optional<std::string> file_source;
  std::size_t file_pointer = 0;
  bool fseek_called = false;
  std::unordered_map<std::uint64_t, std::size_t> array_pointers;
};

thread_local RunState STATE;

}  // namespace

void store_vm_file_source(std::string_view code) {
  if (!STATE.file_source) STATE.file_source.emplace(code);
}

// The view points into the stored string and dangles after reset_run_state; get_vm_file_source
// copies instead.
std::optional<std::string_view> vm_file_source() noexcept {
  if (!STATE.file_source) return std::nullopt;
  return std::string_view(*STATE.file_source);
}

std::optional<std::string> get_vm_file_source() { return STATE.file_source; }

std::size_t vm_file_pointer() noexcept { return STATE.file_pointer; }
void set_vm_file_pointer(std::size_t position) noexcept { STATE.file_pointer = position; }
bool vm_fseek_called() noexcept { return STATE.fseek_called; }
void set_vm_fseek_called(bool called) noexcept { STATE.fseek_called = called; }

void reset_run_state() noexcept {
  STATE.file_source.reset();
  STATE.file_pointer = 0;
  STATE.fseek_called = false;
  // Swapping with an empty map gives the memory back; clear() would keep the buckets.
  std::unordered_map<std::uint64_t, std::size_t>().swap(STATE.array_pointers);
}

std::size_t get_array_ptr_pointer(const value::PhpArray& array) {
  // find, not operator[], so that reading a position adds no entry.
  const auto it = STATE.array_pointers.find(array.serial());
  return it == STATE.array_pointers.end() ? 0 : it->second;
}

void advance_array_ptr_pointer(const value::PhpArray& array) {
  // An unseen array starts from an inserted 0, so its first advance gives 1.
  std::size_t& p = STATE.array_pointers[array.serial()];
  if (p != SIZE_MAX) ++p;
}

void reset_array_ptr_pointer(const value::PhpArray& array) {
  STATE.array_pointers.erase(array.serial());
}

void set_array_ptr_pointer(const value::PhpArray& array, std::size_t position) {
  STATE.array_pointers[array.serial()] = position;
}

void retreat_array_ptr_pointer(const value::PhpArray& array) {
  std::size_t& p = STATE.array_pointers[array.serial()];
  // Stays at 0, since an unsigned decrement would wrap to SIZE_MAX.
  if (p > 0) --p;
}

}  // namespace php_vm::builtins
