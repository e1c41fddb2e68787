// The per-thread state one PHP run shares among its builtin calls: the running code served
// as the only readable file, the read position of its one handle, and the internal pointers
// of arrays. The deadline itself lives in hooks/deadline.hpp, whose set_vm_deadline empties
// everything here at the start and the end of every run.
//
// Thread-safety: every variable is thread-local; nothing is shared or locked. Not
// re-entrant, but nothing here calls back into the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "php_vm_builtins_hooks/deadline.hpp"
#include "php_vm_value/php_value.hpp"

namespace php_vm::builtins {

// Keeps a copy of `code` as the running file unless the run already has one: the first text
// of a run is the running file, and code run later through eval never replaces it.
void store_vm_file_source(std::string_view code);

// The running file of the current run, if any.
std::optional<std::string_view> vm_file_source() noexcept;
// A copy of it.
std::optional<std::string> get_vm_file_source();

// Read position of the simulated file handle (may lie beyond the end of the code), and
// whether fseek positioned it since the last fopen or reset.
std::size_t vm_file_pointer() noexcept;
void set_vm_file_pointer(std::size_t position) noexcept;
bool vm_fseek_called() noexcept;
void set_vm_fseek_called(bool called) noexcept;

// Empties the run state (not the deadline).
void reset_run_state() noexcept;

// Internal array pointers, as zero-based positions in insertion order, keyed by the array's
// storage serial: copies that share storage share one pointer, and the first write to a
// shared array gives the written copy new storage and so a pointer at 0. A serial is never
// reused, so a freed array's pointer can never pass to a new one.
std::size_t get_array_ptr_pointer(const value::PhpArray& array);
void advance_array_ptr_pointer(const value::PhpArray& array);
void reset_array_ptr_pointer(const value::PhpArray& array);
void set_array_ptr_pointer(const value::PhpArray& array, std::size_t position);
void retreat_array_ptr_pointer(const value::PhpArray& array);

}  // namespace php_vm::builtins
