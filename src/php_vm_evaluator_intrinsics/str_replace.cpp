#include "php_vm_evaluator_intrinsics/str_replace.hpp"

#include <cstring>

namespace php_vm::evaluator::intrinsics {

std::string_view ReplacePairs::replacement_for(size_t i) const noexcept {
  if (one_replacement) return replacements.empty() ? std::string_view() : replacements.front();
  return i < replacements.size() ? std::string_view(replacements[i]) : std::string_view();
}

namespace {

unsigned char fold(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
  return out;
}

// First occurrence of `needle` in `hay` at or after `from`. glibc's memmem is linear (two-way),
// where a naive scan is quadratic on hostile needles such as a long run of one letter.
size_t find_from(std::string_view hay, std::string_view needle, size_t from) noexcept {
  if (from > hay.size() || hay.size() - from < needle.size()) return std::string_view::npos;
  const void* hit = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<size_t>(static_cast<const char*>(hit) - hay.data());
}

}  // namespace

std::expected<std::string, ReplaceStop> replace_pairs(std::string_view subject,
                                                      const ReplacePairs& pairs, CaseMode mode,
                                                      size_t max_size, const TickFn& tick) {
  std::string current(subject);
  std::string out;
  for (size_t i = 0; i < pairs.searches.size(); ++i) {
    if (!tick()) return std::unexpected(ReplaceStop{ReplaceStop::Kind::kTick, 0});
    const std::string& needle = pairs.searches[i];
    if (needle.empty() || needle.size() > current.size()) continue;
    const std::string_view repl = pairs.replacement_for(i);
    out.clear();
    size_t pos = 0;
    size_t copied = 0;  // start of the bytes not yet appended
    bool changed = false;
    // Appends are checked before they happen, so a growing replacement never allocates past
    // the limit.
    auto append = [&](std::string_view piece) -> bool {
      if (out.size() + piece.size() > max_size) return false;
      out.append(piece);
      return true;
    };
    // Case-insensitive searches run over folded copies; the bytes copied come from the
    // original text, so only the comparison is folded.
    const std::string folded_text = mode == CaseMode::kAsciiFold ? folded(current) : std::string();
    const std::string folded_needle = mode == CaseMode::kAsciiFold ? folded(needle) : std::string();
    const std::string_view hay = mode == CaseMode::kAsciiFold ? folded_text : current;
    const std::string_view want = mode == CaseMode::kAsciiFold ? folded_needle : needle;
    while ((pos = find_from(hay, want, pos)) != std::string_view::npos) {
      if (!append(std::string_view(current).substr(copied, pos - copied)) || !append(repl)) {
        return std::unexpected(
            ReplaceStop{ReplaceStop::Kind::kTooLarge, out.size() + (pos - copied) + repl.size()});
      }
      pos += needle.size();
      copied = pos;
      changed = true;
    }
    if (!changed) continue;
    const std::string_view rest = std::string_view(current).substr(copied);
    if (!append(rest)) {
      return std::unexpected(ReplaceStop{ReplaceStop::Kind::kTooLarge, out.size() + rest.size()});
    }
    current.swap(out);
  }
  if (current.size() > max_size) {
    return std::unexpected(ReplaceStop{ReplaceStop::Kind::kTooLarge, current.size()});
  }
  return current;
}

}  // namespace php_vm::evaluator::intrinsics
