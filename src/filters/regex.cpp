#include "filters/regex.hpp"

#include <optional>

#include "filters/limits.hpp"
#include "pcre2_utils/pcre2_utils.hpp"

namespace filters {
namespace {

// The per-thread match context shared by every filter expression on that thread; absent when
// it could not be allocated, and then nothing matches.
pcre2_utils::Pcre2MatchContext* filter_ctx() {
  thread_local std::optional<pcre2_utils::Pcre2MatchContext> FILTER_CTX = [] {
    auto ctx = pcre2_utils::Pcre2MatchContext::try_new(limits::kMatchLimit, limits::kDepthLimit);
    return ctx ? std::optional<pcre2_utils::Pcre2MatchContext>(std::move(*ctx)) : std::nullopt;
  }();
  return FILTER_CTX ? &*FILTER_CTX : nullptr;
}

}  // namespace

struct Regex::Impl {
  pcre2_utils::Pcre2Code code;
};

Regex::Regex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

utils::Result<Regex> Regex::compile(std::string_view pattern, RegexOptions opts) {
  // A JIT failure only leaves the interpreter path.
  auto code = pcre2_utils::Pcre2Code::create(pattern, opts.caseless, opts.multiline, opts.dotall,
                                             /*jit=*/true);
  if (!code) return std::unexpected(std::move(code.error()));
  return Regex(std::make_unique<Impl>(Impl{std::move(*code)}));
}

bool Regex::search(std::string_view subject) const {
  if (!impl_) return false;
  pcre2_utils::Pcre2MatchContext* ctx = filter_ctx();
  if (ctx == nullptr) return false;
  auto matched = impl_->code.is_match(subject, *ctx);
  return matched && *matched;
}

}  // namespace filters
