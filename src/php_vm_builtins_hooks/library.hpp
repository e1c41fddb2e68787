// The builtin PHP library as the layers below it reach it: a run's deadline empties the
// library's run state, the tokenizer hands it every text it reads, and the text-level safe
// string functions call its builtins. Those layers sit below the library, so it implements this
// interface and whoever builds an interpreter or a scanning engine installs it
// (builtins::install_builtin_library). Until then the hooks do nothing and calls into the
// library report "not handled".
//
// Thread-safety: the installed library is published atomically; install it before other
// threads use the hooks. Its members work on the calling thread's run state.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace php_vm::builtins {

class Library {
 public:
  // Empties the calling thread's run state (file source, file position, array pointers).
  virtual void reset_run_state() const noexcept = 0;
  // Keeps `code` (raw bytes) as the running file unless the run already has one.
  virtual void store_file_source(std::string_view code) const = 0;
  // Runs the builtin `name` on `args` (UTF-8 texts that become PHP strings of their bytes) and
  // gives its result's string form read as UTF-8, or std::nullopt when not handled.
  virtual std::optional<std::string> execute(std::string_view name,
                                             std::span<const std::string> args) const = 0;

 protected:
  ~Library() = default;
};

// Installs `library`, which must outlive every later use; nullptr removes it (tests). Gives the
// one installed before.
const Library* install_library(const Library* library) noexcept;

// The installed library, or null.
const Library* installed_library() noexcept;

}  // namespace php_vm::builtins
