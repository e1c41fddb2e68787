// Fuzzes every splice text scanner, the splice itself and the result choice on arbitrary
// bytes: every returned offset must lie within its input and every scanner must finish.
#include "php_vm/splice_scanners.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "php_vm/inline_source.hpp"
#include "php_vm/result_choice.hpp"
#include "php_vm/splice.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A result that must be a slice of `whole`.
void check_slice(std::string_view part, std::string_view whole) {
  if (part.empty()) return;
  check(part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t n = text.size();

  (void)php_vm::contains_obfuscation_pattern(text);
  for (size_t min : {0, 1, 2}) check(php_vm::find_clean_prefix_boundary_inner(text, min) <= n);
  (void)php_vm::strip_block_comments(text);
  if (auto p = php_vm::find_clean_code_suffix(text)) check(*p <= n);
  if (auto s = php_vm::find_pre_close_statement(text)) check_slice(*s, text);
  (void)php_vm::has_meaningful_suffix(text);
  if (auto p = php_vm::find_top_level_close_tag(text)) check(*p + 2 <= n);
  (void)php_vm::strip_leading_close_open(text);
  check_slice(php_vm::strip_obfuscation_cleanup(text), text);
  check_slice(php_vm::strip_obfuscation_wrapper(text), text);
  for (size_t start : {size_t{0}, n / 2, n, n + 3}) {
    auto [found, end] = php_vm::skip_brace_block(text, start);
    check(end <= n);
    (void)found;
  }
  (void)php_vm::find_trailing_comment(text);
  if (auto span = php_vm::find_eval_span(text))
    check(span->first < span->second && span->second <= n);
  check_slice(php_vm::extract_php_open_tag(text), text);
  check_slice(php_vm::strip_output_eval_wrapper(text), text);

  // The first line is the payload, the rest the content; line feeds also split the content into
  // eval captures so that the result choice and the tail borrowing see several of them.
  const size_t lf = text.find('\n');
  const std::string_view payload = lf == std::string_view::npos ? text : text.substr(0, lf);
  const std::string_view content = lf == std::string_view::npos ? text : text.substr(lf + 1);
  (void)php_vm::replace_eval_in(content, payload);
  (void)php_vm::wrap_payload(payload, content);
  std::vector<std::string> captures;
  for (size_t start = 0; start <= n;) {
    const size_t e = text.find('\n', start);
    captures.emplace_back(text.substr(start, e == std::string_view::npos ? n - start : e - start));
    if (e == std::string_view::npos) break;
    start = e + 1;
  }
  php_vm::RunCaptures run{captures, captures, payload};
  (void)php_vm::reconstruct_source(run, content);
  (void)php_vm::resolve_inline_source(text, [&](std::string_view, uint64_t i) {
    return i < captures.size() ? std::optional<std::string_view>(captures[i]) : std::nullopt;
  });
  return 0;
}
