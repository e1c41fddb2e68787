// A byte buffer that is either a view of the caller's input or an owned copy.
// The text helpers return the input itself whenever nothing changes, so the common case costs no
// copy; callers read `view()` and need not care which one they got.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utils {

class CowBytes {
 public:
  // Borrows `input`: the caller keeps it alive while this value (or its view) is used.
  static CowBytes borrowed(std::string_view input) { return CowBytes(input); }
  static CowBytes owned(std::string bytes) { return CowBytes(std::move(bytes)); }

  std::string_view view() const { return owned_ ? std::string_view(*owned_) : borrowed_; }
  bool is_borrowed() const { return !owned_.has_value(); }
  std::size_t size() const { return view().size(); }
  // Gives an owned copy (moves out the owned buffer when there is one).
  std::string into_string() && { return owned_ ? std::move(*owned_) : std::string(borrowed_); }

 private:
  explicit CowBytes(std::string_view b) : borrowed_(b) {}
  explicit CowBytes(std::string o) : owned_(std::move(o)) {}

  std::string_view borrowed_;
  std::optional<std::string> owned_;
};

}  // namespace utils
