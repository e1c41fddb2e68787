#define PCRE2_CODE_UNIT_WIDTH 8
#include "filters/regex.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include "filters/limits.hpp"

namespace filters {
namespace {

// The per-thread match context shared by every filter expression on that thread.
struct FilterContext {
  pcre2_match_context* ctx = nullptr;
  pcre2_jit_stack* jit = nullptr;
  pcre2_match_data* data = nullptr;
  FilterContext() {
    ctx = pcre2_match_context_create(nullptr);
    jit = pcre2_jit_stack_create(limits::kJitStackStart, limits::kJitStackMax, nullptr);
    // One pair is enough: only whether a match exists is asked, and PCRE2 still
    // reports a match (rc 0) when the ovector is too small.
    data = pcre2_match_data_create(1, nullptr);
    if (ctx) {
      pcre2_set_match_limit(ctx, limits::kMatchLimit);
      pcre2_set_depth_limit(ctx, limits::kDepthLimit);
      if (jit) pcre2_jit_stack_assign(ctx, nullptr, jit);
    }
  }
  ~FilterContext() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(jit);
    pcre2_match_context_free(ctx);
  }
  FilterContext(const FilterContext&) = delete;
  FilterContext& operator=(const FilterContext&) = delete;
};

FilterContext& filter_ctx() {
  thread_local FilterContext FILTER_CTX;
  return FILTER_CTX;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, RegexOptions opts) {
  uint32_t flags = 0;
  if (opts.caseless) flags |= PCRE2_CASELESS;
  if (opts.multiline) flags |= PCRE2_MULTILINE;
  if (opts.dotall) flags |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE off = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &err, &off, nullptr);
  if (!code) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return std::unexpected(
        fmt::format("PCRE2 compile error at offset {}: {}", off, reinterpret_cast<char*>(buf)));
  }
  // A JIT failure only leaves the interpreter path.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto impl = std::make_unique<Impl>();
  impl->code = code;
  return Regex(std::move(impl));
}

bool Regex::search(std::string_view subject) const {
  if (!impl_ || !impl_->code) return false;
  FilterContext& fc = filter_ctx();
  if (!fc.ctx || !fc.data) return false;
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), 0, PCRE2_NO_UTF_CHECK, fc.data, fc.ctx);
  return rc >= 0;
}

}  // namespace filters
