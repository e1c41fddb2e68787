/*
 * Runs pattern matches and replacements on expressions passed as text, using two thread-local
 * stores: compiled expressions keyed by their text, and a stack of idle match contexts. Each
 * matching helper first looks its expression up in the cache, returns its empty or unchanged
 * result if there is no compiled form, and only then borrows a context for the call. Because the
 * stores are thread-local, no locking is used, and the counts cover the calling thread alone.
 */
#include "pcre2_utils/quick.hpp"

#include <string>
#include <unordered_map>

#include "pcre2_utils/limits.hpp"

namespace pcre2_utils::quick {
namespace {

// With std::equal_to<>, is_transparent lets find take a string_view directly, so a cache hit
// builds no temporary std::string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using Cache = std::unordered_map<std::string, std::optional<SharedCode>, TextHash, std::equal_to<>>;

// Per-thread: each thread compiles its own copy of each expression it uses, once.
thread_local Cache CACHE;
// Per-thread stack of idle contexts (last returned is handed out first).
thread_local std::vector<Pcre2MatchContext> CTX_POOL;

// Borrows a pooled context for one operation and gives it back afterwards.
class Borrowed {
 public:
  Borrowed() : ctx_(get_ctx()) {}
  // Runs after the return value is built, and also when a replacement callback throws, so the
  // context goes back on both paths.
  ~Borrowed() { return_ctx(std::move(ctx_)); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  Pcre2MatchContext& get() { return ctx_; }

 private:
  Pcre2MatchContext ctx_;
};

}  // namespace

std::optional<SharedCode> get_cached_regex(std::string_view expression) {
  // Being found does not mean being usable: the stored value is empty for an expression that
  // failed to compile, which spares a second attempt.
  if (auto it = CACHE.find(expression); it != CACHE.end()) return it->second;
  std::optional<SharedCode> entry;
  if (auto code = Pcre2Code::create(expression, true, true, true, true)) {
    entry = std::make_shared<const Pcre2Code>(std::move(*code));
  }
  // The key is an owned copy because the caller's view may not outlive the call. Copying entry
  // shares the one compiled object.
  CACHE.emplace(std::string(expression), entry);
  return entry;
}

Pcre2MatchContext get_ctx() {
  if (!CTX_POOL.empty()) {
    // Move out before pop_back, which destroys the element. A context in use is thus out of the
    // pool, and a nested helper gets a different one.
    Pcre2MatchContext ctx = std::move(CTX_POOL.back());
    CTX_POOL.pop_back();
    return ctx;
  }
  return Pcre2MatchContext::with_limits(limits::kDeobfuscationMatchLimit,
                                        limits::kDeobfuscationDepthLimit);
}

void return_ctx(Pcre2MatchContext ctx) {
  // With a limit of 4 and an empty pool, five nested borrows leave four contexts pooled, and the
  // fifth one returned is dropped.
  if (CTX_POOL.size() >= limits::kQuickPoolSize) return;  // dropped: frees the context
  CTX_POOL.push_back(std::move(ctx));
}

size_t pooled_ctx_count() { return CTX_POOL.size(); }
size_t cached_regex_count() { return CACHE.size(); }

bool is_match(std::string_view expression, std::string_view subject) {
  auto re = get_cached_regex(expression);
  if (!re) return false;
  Borrowed ctx;
  auto r = (*re)->is_match(subject, ctx.get());
  // An empty r is a failed match and a false *r is no match; both give false.
  return r && *r;
}

std::optional<CaptureList> captures(std::string_view expression, std::string_view subject) {
  auto re = get_cached_regex(expression);
  if (!re) return std::nullopt;
  Borrowed ctx;
  auto r = (*re)->captures(subject, ctx.get());
  if (!r) return std::nullopt;
  // The explicit move is needed because *r is not a plain local variable, so returning it would
  // copy.
  return std::move(*r);
}

std::vector<CaptureList> captures_iter(std::string_view expression, std::string_view subject) {
  auto re = get_cached_regex(expression);
  if (!re) return {};
  Borrowed ctx;
  return (*re)->captures_iter(subject, ctx.get());
}

std::optional<CapturesWithOffsets> captures_with_offsets(std::string_view expression,
                                                         std::string_view subject) {
  auto re = get_cached_regex(expression);
  if (!re) return std::nullopt;
  Borrowed ctx;
  auto r = (*re)->captures_with_offsets_at(subject, 0, ctx.get());
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::string replace_all(std::string_view expression, std::string_view subject,
                        const ReplaceCallback& replacement) {
  auto re = get_cached_regex(expression);
  if (!re) return std::string(subject);
  Borrowed ctx;
  return (*re)->replace_all(subject, ctx.get(), replacement);
}

std::string replace_all_str(std::string_view expression, std::string_view subject,
                            std::string_view replacement) {
  auto re = get_cached_regex(expression);
  if (!re) return std::string(subject);
  Borrowed ctx;
  return (*re)->replace_all_str_fast(subject, ctx.get(), replacement);
}

std::string replace_all_owned(std::string_view expression, std::string subject,
                              const ReplaceCallback& replacement) {
  auto re = get_cached_regex(expression);
  // A by-value parameter is moved out on return, so the text is not copied here.
  if (!re) return subject;
  Borrowed ctx;
  return (*re)->replace_all_owned(std::move(subject), ctx.get(), replacement);
}

std::string replace_all_str_owned(std::string_view expression, std::string subject,
                                  std::string_view replacement) {
  auto re = get_cached_regex(expression);
  if (!re) return subject;
  Borrowed ctx;
  return (*re)->replace_all_str_owned(std::move(subject), ctx.get(), replacement);
}

std::string escape(std::string_view text) {
  std::string out;
  // Worst case is a backslash before every character, so the loop never reallocates.
  out.reserve(text.size() * 2);
  for (char c : text) {
    switch (c) {
      case '$':
      case '(':
      case ')':
      case '*':
      case '+':
      case '.':
      case '?':
      case '[':
      case '\\':
      case ']':
      case '^':
      case '{':
      case '|':
      case '}':
        out.push_back('\\');
        break;
      default:
        break;
    }
    // Runs for every character, after any backslash: "a.b" becomes "a\.b". A hyphen stays bare, so
    // the result suits use outside a bracketed class.
    out.push_back(c);
  }
  return out;
}

}  // namespace pcre2_utils::quick
