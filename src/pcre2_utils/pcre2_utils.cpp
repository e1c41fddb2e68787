#include "pcre2_utils/pcre2_utils.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>

#include "pcre2_utils/limits.hpp"
#include "utils/text.hpp"

namespace pcre2_utils {

// ---- MatchError ------------------------------------------------------------------------------

MatchError MatchError::from_code(int code) {
  if (code == PCRE2_ERROR_MATCHLIMIT) return match_limit();
  if (code == PCRE2_ERROR_DEPTHLIMIT) return depth_limit();
  return other(code);
}

std::string MatchError::to_string() const {
  switch (kind_) {
    case Kind::MatchLimitExceeded:
      return "PCRE2 match limit exceeded";
    case Kind::DepthLimitExceeded:
      return "PCRE2 depth limit exceeded";
    case Kind::Other:
      break;
  }
  return fmt::format("PCRE2 error: {}", code_);
}

std::string MatchError::debug() const {
  switch (kind_) {
    case Kind::MatchLimitExceeded:
      return "MatchLimitExceeded";
    case Kind::DepthLimitExceeded:
      return "DepthLimitExceeded";
    case Kind::Other:
      break;
  }
  return fmt::format("Other({})", code_);
}

std::string_view to_string(Pcre2AllocationError e) noexcept {
  return e == Pcre2AllocationError::MatchContextAllocationFailed ? "MatchContextAllocationFailed"
                                                                 : "MatchDataAllocationFailed";
}

// ---- Pcre2Code -------------------------------------------------------------------------------

utils::Result<Pcre2Code> Pcre2Code::create(std::string_view pattern, bool caseless, bool multiline,
                                           bool dotall, bool jit) {
  uint32_t options = 0;
  if (caseless) options |= PCRE2_CASELESS;
  if (multiline) options |= PCRE2_MULTILINE;
  if (dotall) options |= PCRE2_DOTALL;
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    std::array<PCRE2_UCHAR, 256> buffer{};
    pcre2_get_error_message(error_code, buffer.data(), buffer.size() - 1);
    buffer.back() = 0;
    const std::string message =
        utils::utf8_lossy(std::string_view(reinterpret_cast<const char*>(buffer.data())));
    return std::unexpected(
        utils::Error(fmt::format("PCRE2 compile error at offset {}: {}", error_offset, message)));
  }
  bool jit_ok = false;
  if (jit) jit_ok = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  auto counted = std::make_unique<Counted>();
  counted->pattern.assign(pattern);
  counted->options = options;
  counted->jit = jit;
  return Pcre2Code(code, jit_ok, std::move(counted));
}

Pcre2Code::Counted::~Counted() {
  if (attempts != nullptr) pcre2_code_free(attempts);
  if (timed != nullptr) pcre2_code_free(timed);
  if (code != nullptr) pcre2_code_free(code);
}

utils::Result<Pcre2Code> Pcre2Code::create_jit_on_first_use(std::string_view pattern, bool caseless,
                                                            bool multiline, bool dotall) {
  auto code = create(pattern, caseless, multiline, dotall, false);
  if (code) {
    code->jit_once_ = std::make_unique<std::once_flag>();
    code->counted_->jit = true;
  }
  return code;
}

void Pcre2Code::jit_compile() const noexcept {
  if (code_ != nullptr) jit_ = pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE) == 0;
}

Pcre2Code::Pcre2Code(Pcre2Code&& other) noexcept
    : code_(other.code_),
      jit_(other.jit_),
      jit_once_(std::move(other.jit_once_)),
      counted_(std::move(other.counted_)) {
  other.code_ = nullptr;
  other.jit_ = false;
}

Pcre2Code& Pcre2Code::operator=(Pcre2Code&& other) noexcept {
  if (this != &other) {
    if (code_ != nullptr) pcre2_code_free(code_);
    code_ = other.code_;
    jit_ = other.jit_;
    jit_once_ = std::move(other.jit_once_);
    counted_ = std::move(other.counted_);
    other.code_ = nullptr;
    other.jit_ = false;
  }
  return *this;
}

Pcre2Code::~Pcre2Code() {
  if (code_ != nullptr) pcre2_code_free(code_);
}

uint32_t Pcre2Code::capture_count() const noexcept {
  uint32_t count = 0;
  if (code_ != nullptr) pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &count);
  return count;
}

size_t Pcre2Code::size_bytes() const noexcept {
  size_t size = 0;
  if (code_ != nullptr) pcre2_pattern_info(code_, PCRE2_INFO_SIZE, &size);
  return size;
}

std::expected<int, MatchError> Pcre2Code::run(std::string_view subject, size_t start,
                                              Pcre2MatchContext& ctx, bool interpret) const {
  if (code_ == nullptr || ctx.match_data_ == nullptr) return std::unexpected(MatchError::other(-1));
  finish_jit();
  const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
  const int rc = jit_ && !interpret
                     ? pcre2_jit_match(code_, data, subject.size(), start, PCRE2_NO_UTF_CHECK,
                                       ctx.match_data_, ctx.match_context_)
                     : pcre2_match(code_, data, subject.size(), start,
                                   PCRE2_NO_UTF_CHECK | (jit_ ? PCRE2_NO_JIT : 0u), ctx.match_data_,
                                   ctx.match_context_);
  if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) return rc;
  return std::unexpected(MatchError::from_code(rc));
}

namespace {

std::optional<std::pair<size_t, size_t>> pair_at(const PCRE2_SIZE* ov, size_t i, size_t len) {
  const PCRE2_SIZE s = ov[2 * i];
  const PCRE2_SIZE e = ov[2 * i + 1];
  if (s == PCRE2_UNSET || e == PCRE2_UNSET || e < s || e > len) return std::nullopt;
  return std::make_pair(static_cast<size_t>(s), static_cast<size_t>(e));
}

}  // namespace

std::expected<bool, MatchError> Pcre2Code::is_match(std::string_view subject,
                                                    Pcre2MatchContext& ctx) const {
  auto rc = run(subject, 0, ctx);
  if (!rc) return std::unexpected(rc.error());
  return *rc >= 0;
}

std::expected<std::optional<MatchSpan>, MatchError> Pcre2Code::find(std::string_view subject,
                                                                    Pcre2MatchContext& ctx) const {
  auto rc = run(subject, 0, ctx);
  if (!rc) return std::unexpected(rc.error());
  if (*rc < 0) return std::optional<MatchSpan>{};
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(ctx.match_data_);
  return std::optional<MatchSpan>(MatchSpan{ov[0], ov[1]});
}

std::expected<std::optional<CapturesWithOffsets>, MatchError> Pcre2Code::captures_with_offsets_at(
    std::string_view subject, size_t start_offset, Pcre2MatchContext& ctx) const {
  if (start_offset > subject.size()) return std::optional<CapturesWithOffsets>{};
  auto rc = run(subject, start_offset, ctx);
  if (!rc) return std::unexpected(rc.error());
  if (*rc < 0) return std::optional<CapturesWithOffsets>{};
  return std::optional<CapturesWithOffsets>(offsets_of(*rc, subject, ctx));
}

CapturesWithOffsets Pcre2Code::offsets_of(int rc, std::string_view subject,
                                          const Pcre2MatchContext& ctx) {
  CapturesWithOffsets out;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(ctx.match_data_);
  const auto n = static_cast<size_t>(rc);
  out.captures.reserve(n);
  out.offsets.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto p = pair_at(ov, i, subject.size());
    out.offsets.push_back(p);
    if (p) {
      out.captures.emplace_back(utils::utf8_lossy(subject.substr(p->first, p->second - p->first)));
    } else {
      out.captures.emplace_back(std::nullopt);
    }
  }
  return out;
}

std::expected<std::optional<CaptureList>, MatchError> Pcre2Code::captures(
    std::string_view subject, Pcre2MatchContext& ctx) const {
  auto r = captures_with_offsets_at(subject, 0, ctx);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::optional<CaptureList>{};
  return std::optional<CaptureList>(std::move((*r)->captures));
}

std::vector<CaptureList> Pcre2Code::captures_iter(std::string_view subject,
                                                  Pcre2MatchContext& ctx) const {
  std::vector<CaptureList> out;
  if (subject.empty()) return out;
  size_t offset = 0;
  while (true) {
    auto r = captures_with_offsets_at(subject, offset, ctx);
    if (!r || !*r) break;
    auto& m = **r;
    if (m.offsets.empty() || !m.offsets[0]) break;
    const auto [s, e] = *m.offsets[0];
    out.push_back(std::move(m.captures));
    offset = e == s ? e + 1 : e;
    if (offset >= subject.size()) break;
  }
  return out;
}

std::expected<std::optional<GroupMatch>, MatchError> Pcre2Code::find_with_captured_groups(
    std::string_view subject, Pcre2MatchContext& ctx, bool interpret) const {
  auto rc = run(subject, 0, ctx, interpret);
  if (!rc) return std::unexpected(rc.error());
  return groups_of(*rc, ctx);
}

namespace {

using Clock = SearchBudget::Clock;

// What a callout returns to stop the timed JIT code; PCRE2 itself never gives it.
constexpr int kTimedOut = PCRE2_ERROR_CALLOUT;

Clock::time_point after(Clock::time_point now, std::chrono::nanoseconds d);

// CPU time of the calling thread. A system call, unlike the wall clock: read only when the
// wall clock says a deadline has passed.
std::chrono::nanoseconds thread_cpu_time() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Below this, what the wall clock ran ahead of the thread's CPU time is noise, not waiting.
constexpr std::chrono::milliseconds kWaitNoise{1};

struct StepCounter {
  explicit StepCounter(SearchBudget* b)
      : budget(b), wall_mark(Clock::now()), cpu_mark(thread_cpu_time()) {}
  SearchBudget* budget;
  uint32_t tick = 0;
  // Where the wall clock and the thread's CPU time stood when last compared.
  Clock::time_point wall_mark;
  std::chrono::nanoseconds cpu_mark;

  // Whether the deadline has really passed: the wall time that ran while the thread was not
  // running is given back first, so that the deadline counts the search's own time.
  bool past_deadline(Clock::time_point now) {
    const auto cpu = thread_cpu_time();
    const auto wall_spent = std::chrono::duration_cast<std::chrono::nanoseconds>(now - wall_mark);
    const auto waited = wall_spent - (cpu - cpu_mark);
    wall_mark = now;
    cpu_mark = cpu;
    if (waited < kWaitNoise) return true;
    budget->until = after(budget->until, waited);
    budget->waited += waited;
    return now >= budget->until;
  }
};

int count_step(pcre2_callout_block* /*block*/, void* data) {
  auto& counter = *static_cast<StepCounter*>(data);
  uint64_t& left = counter.budget->steps;
  if (left == 0) return PCRE2_ERROR_MATCHLIMIT;
  --left;
  // One step can be a long scan (a repeated character class over the rest of the text);
  // the clock catches many of them where the steps alone would not.
  if ((++counter.tick & 63) == 0) {
    const auto now = Clock::now();
    if (now >= counter.budget->until && counter.past_deadline(now)) {
      left = 0;
      return PCRE2_ERROR_MATCHLIMIT;
    }
  }
  return 0;
}

struct StartClock {
  Clock::time_point until;
  uint32_t tick = 0;
  size_t start = 0;  // where the last attempt began
};

int check_start(pcre2_callout_block* block, void* data) {
  auto& clock = *static_cast<StartClock*>(data);
  clock.start = block->start_match;
  if ((++clock.tick & 7) == 0 && Clock::now() >= clock.until) return kTimedOut;
  return 0;
}

// Match data with room for the whole match only: PCRE2 copies every capture into the block of
// each callout, which for an expression of many groups costs more than the attempt.
pcre2_match_data* whole_match_only() {
  thread_local const std::unique_ptr<pcre2_match_data, void (*)(pcre2_match_data*)> data(
      pcre2_match_data_create(1, nullptr), &pcre2_match_data_free);
  return data.get();
}

std::chrono::nanoseconds linear_nanos(uint64_t base, uint64_t per_byte, size_t size) {
  const uint64_t cap = static_cast<uint64_t>(std::chrono::nanoseconds::max().count());
  const uint64_t n = size;
  if (n > (cap - base) / per_byte) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<int64_t>(base + n * per_byte));
}

Clock::time_point after(Clock::time_point now, std::chrono::nanoseconds d) {
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

// Whether some alternative of `pattern` at its top level may pass by a callout placed in
// its first one: a '|' outside every group, or a construct this scan does not follow (quoted
// runs, comments, extended syntax, verbs after the opening settings), taken as one.
bool may_branch_at_top(std::string_view p, size_t from) {
  int depth = 0;
  size_t i = from;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') return true;
      i += 2;
      continue;
    }
    if (c == '[') {
      size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      if (j < p.size() && p[j] == ']') ++j;
      while (j < p.size() && p[j] != ']') {
        if (p[j] == '\\') {
          j += 2;
        } else if (p[j] == '[' && j + 1 < p.size() && p[j + 1] == ':') {
          const size_t e = p.find(":]", j + 2);
          if (e == std::string_view::npos) return true;
          j = e + 2;
        } else {
          ++j;
        }
      }
      if (j >= p.size()) return true;
      i = j + 1;
      continue;
    }
    if (c == '(') {
      if (p.substr(i, 2) == "(*" || p.substr(i, 3) == "(?#") return true;
      if (p.substr(i, 2) == "(?") {
        // An option setting ("(?x)", "(?i-x:"): extended syntax would change what follows.
        size_t j = i + 2;
        while (j < p.size() && (std::isalpha(static_cast<unsigned char>(p[j])) != 0 ||
                                p[j] == '-' || p[j] == '^')) {
          if (p[j] == 'x') return true;
          ++j;
        }
      }
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == '|' && depth == 0) {
      return true;
    }
    ++i;
  }
  return false;
}

// Where the literal text that opens `p` at `from` ends: plain characters and escaped
// punctuation, up to the first one that a quantifier follows. Bytes of 0x80 and above end it
// (in UTF mode they are parts of characters).
size_t literal_run_end(std::string_view p, size_t from) {
  constexpr std::string_view kMeta = "\\^$.|?*+()[]{}";
  size_t end = from;
  size_t i = from;
  while (i < p.size()) {
    const auto c = static_cast<unsigned char>(p[i]);
    size_t len = 0;
    if (c == '\\') {
      if (i + 1 >= p.size()) break;
      const auto d = static_cast<unsigned char>(p[i + 1]);
      if (d >= 0x80 || std::isalnum(d) != 0 || std::isspace(d) != 0) break;
      len = 2;
    } else if (c < 0x80 && c >= 0x20 &&
               kMeta.find(static_cast<char>(c)) == std::string_view::npos) {
      len = 1;
    } else {
      break;
    }
    const size_t next = i + len;
    if (next < p.size() && std::string_view("*+?{").find(p[next]) != std::string_view::npos) break;
    i = next;
    end = i;
  }
  return end;
}

// `pattern` without the empty named groups that mark signature ids ("(?<X42>)",
// "(?<X2a>)"): they match nothing and nothing refers to them.
std::string without_markers(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  size_t i = 0;
  while (i < pattern.size()) {
    if (pattern.substr(i, 4) == "(?<X") {
      size_t j = i + 4;
      while (j < pattern.size() &&
             (std::isalnum(static_cast<unsigned char>(pattern[j])) != 0 || pattern[j] == '_')) {
        ++j;
      }
      size_t slashes = 0;
      while (slashes < out.size() && out[out.size() - 1 - slashes] == '\\') ++slashes;
      if (j > i + 4 && pattern.substr(j, 2) == ">)" && slashes % 2 == 0) {
        i = j + 2;
        continue;
      }
    }
    out += pattern[i++];
  }
  return out;
}

// `pattern` with a callout that every attempt to match passes once: after the settings that
// must open a pattern ("(*UTF)", "(*LIMIT_MATCH=9)", ...) and after the literal text that
// opens it, so that attempts failing within that text (most of them) cost no call. Where an
// alternative might not pass there, the callout goes first, around everything; a "\E" ends a
// quoted run that the pattern leaves open.
std::string with_start_callout(std::string_view pattern) {
  size_t at = 0;
  while (pattern.substr(at, 2) == "(*") {
    size_t i = at + 2;
    while (i < pattern.size() &&
           (std::isupper(static_cast<unsigned char>(pattern[i])) != 0 || pattern[i] == '_')) {
      ++i;
    }
    if (i < pattern.size() && pattern[i] == '=') {
      ++i;
      while (i < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[i])) != 0) ++i;
    }
    if (i >= pattern.size() || pattern[i] != ')' || i == at + 2) break;
    at = i + 1;
  }
  std::string out(pattern.substr(0, at));
  if (may_branch_at_top(pattern, at)) {
    out += "(?C1)(?:";
    out += pattern.substr(at);
    out += "\\E)";
    return out;
  }
  const size_t run = literal_run_end(pattern, at);
  out += pattern.substr(at, run - at);
  out += "(?C1)";
  out += pattern.substr(run);
  return out;
}

// This thread's JIT stack for counted runs; null when it cannot be had (the interpreter runs).
pcre2_jit_stack* counted_stack() {
  thread_local const std::unique_ptr<pcre2_jit_stack, void (*)(pcre2_jit_stack*)> stack(
      pcre2_jit_stack_create(limits::kJitStackInitial, limits::kCountedJitStackMax, nullptr),
      &pcre2_jit_stack_free);
  return stack.get();
}

}  // namespace

uint64_t search_step_budget(size_t subject_size) noexcept {
  const uint64_t per_byte = limits::kSearchStepsPerByte;
  const uint64_t size = subject_size;
  if (size > (UINT64_MAX - limits::kSearchStepsBase) / per_byte) return UINT64_MAX;
  return limits::kSearchStepsBase + size * per_byte;
}

std::chrono::nanoseconds search_jit_time(size_t subject_size) noexcept {
  return linear_nanos(limits::kSearchJitNanosBase, limits::kSearchJitNanosPerByte, subject_size);
}

std::chrono::nanoseconds search_time(size_t subject_size) noexcept {
  return linear_nanos(limits::kSearchNanosBase, limits::kSearchNanosPerByte, subject_size);
}

std::chrono::nanoseconds search_scope_time(size_t size) noexcept {
  return linear_nanos(limits::kScopeNanosBase, limits::kScopeNanosPerByte, size);
}

namespace {
// The search time left to the innermost SearchScope alive on this thread.
thread_local std::optional<std::chrono::nanoseconds> scope_left;
}  // namespace

SearchScope::SearchScope(size_t size) : outer_(scope_left), given_(search_scope_time(size)) {
  if (outer_) given_ = std::min(given_, *outer_);
  scope_left = given_;
}

void SearchScope::add(size_t size) {
  const auto more = linear_nanos(0, limits::kScopeNanosPerByte, size);
  auto grown = more > std::chrono::nanoseconds::max() - given_ ? std::chrono::nanoseconds::max()
                                                               : given_ + more;
  if (outer_) grown = std::min(grown, *outer_);
  if (grown <= given_) return;
  *scope_left += grown - given_;
  given_ = grown;
}

SearchScope::~SearchScope() {
  const auto used = given_ - *scope_left;
  if (outer_) *outer_ -= std::min(*outer_, used);
  scope_left = outer_;
}

SearchBudget::SearchBudget(size_t subject_size) : steps(search_step_budget(subject_size)) {
  const auto now = Clock::now();
  jit_until = after(now, search_jit_time(subject_size));
  until = after(now, search_time(subject_size));
}

std::expected<std::optional<CapturesWithOffsets>, MatchError>
Pcre2Code::captures_with_offsets_until(std::string_view subject, size_t start_offset,
                                       Pcre2MatchContext& ctx, Clock::time_point until) const {
  if (start_offset > subject.size()) return std::optional<CapturesWithOffsets>{};
  if (code_ == nullptr || ctx.match_data_ == nullptr || counted_ == nullptr) {
    return captures_with_offsets_at(subject, start_offset, ctx);
  }
  Counted& c = *counted_;
  std::call_once(c.attempts_once, [&c] {
    const std::string text = with_start_callout(c.pattern);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    c.attempts = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), c.options,
                               &error_code, &error_offset, nullptr);
    if (c.attempts != nullptr && c.jit) {
      c.attempts_jit = pcre2_jit_compile(c.attempts, PCRE2_JIT_COMPLETE) == 0;
    }
  });
  // Should the copy not compile, the expression runs as it is, under PCRE2's limits alone.
  if (c.attempts == nullptr) return captures_with_offsets_at(subject, start_offset, ctx);
  const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
  StartClock clock{until};
  pcre2_set_callout(ctx.match_context_, check_start, &clock);
  const int rc =
      c.attempts_jit
          ? pcre2_jit_match(c.attempts, data, subject.size(), start_offset, PCRE2_NO_UTF_CHECK,
                            ctx.match_data_, ctx.match_context_)
          : pcre2_match(c.attempts, data, subject.size(), start_offset,
                        PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, ctx.match_data_, ctx.match_context_);
  pcre2_set_callout(ctx.match_context_, nullptr, nullptr);
  if (rc == kTimedOut) return std::unexpected(MatchError::match_limit());
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<CapturesWithOffsets>{};
  if (rc < 0) return std::unexpected(MatchError::from_code(rc));
  return std::optional<CapturesWithOffsets>(offsets_of(rc, subject, ctx));
}

std::optional<std::expected<int, MatchError>> Pcre2Code::run_timed(std::string_view subject,
                                                                   Pcre2MatchContext& ctx,
                                                                   SearchBudget& budget) const {
  if (code_ == nullptr || ctx.match_data_ == nullptr || counted_ == nullptr || !counted_->jit) {
    return std::nullopt;
  }
  Counted& c = *counted_;
  std::call_once(c.timed_once, [&c] {
    // \G holds at the offset a search starts from, so only a search from the start tells.
    c.timed_rerun = c.pattern.find("\\G") == std::string::npos;
    auto compile = [&](const std::string& text, uint32_t extra) -> pcre2_code* {
      int error_code = 0;
      PCRE2_SIZE error_offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                       c.options | extra, &error_code, &error_offset, nullptr);
      if (code != nullptr && pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) != 0) {
        pcre2_code_free(code);
        code = nullptr;
      }
      return code;
    };
    // Without any group where that compiles: PCRE2 copies every group into the block of each
    // callout, which for an expression of many groups costs more than most attempts. A group
    // left over (a named one) could take the number that a reference meant for another.
    if (c.timed_rerun) {
      c.timed = compile(with_start_callout(without_markers(c.pattern)), PCRE2_NO_AUTO_CAPTURE);
      uint32_t groups = 0;
      if (c.timed != nullptr) pcre2_pattern_info(c.timed, PCRE2_INFO_CAPTURECOUNT, &groups);
      if (groups > 0) {
        pcre2_code_free(c.timed);
        c.timed = nullptr;
      }
    }
    if (c.timed == nullptr) c.timed = compile(with_start_callout(c.pattern), 0);
  });
  if (c.timed == nullptr || Clock::now() >= budget.jit_until) return std::nullopt;
  const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
  StartClock clock{budget.jit_until};
  // The timed copy may lack the groups: the search wants room for the whole match only, and
  // the attempt that matched runs again alone over the expression itself for its groups.
  pcre2_match_data* search_data = ctx.match_data_;
  if (c.timed_rerun) {
    if (pcre2_match_data* one = whole_match_only()) search_data = one;
  }
  pcre2_set_callout(ctx.match_context_, check_start, &clock);
  int rc = pcre2_jit_match(c.timed, data, subject.size(), 0, PCRE2_NO_UTF_CHECK, search_data,
                           ctx.match_context_);
  pcre2_set_callout(ctx.match_context_, nullptr, nullptr);
  if (rc >= 0 && search_data != ctx.match_data_) {
    rc = pcre2_match(code_, data, subject.size(), clock.start,
                     PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, ctx.match_data_,
                     ctx.match_context_);
    // The same attempt; should it end otherwise all the same, the counted copy answers.
    if (rc < 0) return std::nullopt;
  }
  if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) return rc;
  if (rc == kTimedOut) {
    // Later searches of the same text go to the counted copy at once.
    budget.jit_until = Clock::time_point::min();
    return std::nullopt;
  }
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) return std::nullopt;
  return std::unexpected(MatchError::from_code(rc));
}

std::expected<int, MatchError> Pcre2Code::run_counted(std::string_view subject,
                                                      Pcre2MatchContext& ctx,
                                                      SearchBudget& budget) const {
  if (code_ == nullptr || ctx.match_data_ == nullptr || counted_ == nullptr) {
    return run(subject, 0, ctx, true);
  }
  Counted& c = *counted_;
  std::call_once(c.once, [&c] {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    c.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(c.pattern.data()), c.pattern.size(),
                           c.options | PCRE2_AUTO_CALLOUT, &error_code, &error_offset, nullptr);
    if (c.code != nullptr && c.jit) c.code_jit = pcre2_jit_compile(c.code, PCRE2_JIT_COMPLETE) == 0;
  });
  // The same expression compiled once already; should the copy fail all the same, the
  // interpreter still runs under PCRE2's own limits.
  if (c.code == nullptr) return run(subject, 0, ctx, true);
  if (budget.steps == 0 || Clock::now() >= budget.until) {
    budget.steps = 0;
    return std::unexpected(MatchError::match_limit());
  }
  StepCounter counter(&budget);
  pcre2_set_callout(ctx.match_context_, count_step, &counter);
  const auto* data = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = PCRE2_ERROR_JIT_STACKLIMIT;
  if (pcre2_jit_stack* stack = c.code_jit ? counted_stack() : nullptr) {
    pcre2_jit_stack_assign(ctx.match_context_, nullptr, stack);
    rc = pcre2_jit_match(c.code, data, subject.size(), 0, PCRE2_NO_UTF_CHECK, ctx.match_data_,
                         ctx.match_context_);
    pcre2_jit_stack_assign(ctx.match_context_, nullptr, ctx.jit_stack_);
  }
  // The interpreter is bounded by the depth limit instead of the JIT stack; it starts over
  // with the steps that are left.
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(c.code, data, subject.size(), 0, PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT,
                     ctx.match_data_, ctx.match_context_);
  }
  pcre2_set_callout(ctx.match_context_, nullptr, nullptr);
  if (rc >= 0 || rc == PCRE2_ERROR_NOMATCH) return rc;
  return std::unexpected(MatchError::from_code(rc));
}

std::expected<std::optional<GroupMatch>, MatchError> Pcre2Code::search(std::string_view subject,
                                                                       Pcre2MatchContext& ctx,
                                                                       SearchBudget* budget) const {
  std::optional<SearchBudget> own;
  if (budget == nullptr) budget = &own.emplace(subject.size());
  // A scope's time is what its searches spend, whatever else its thread does in between.
  std::optional<Clock::time_point> started;
  const auto waited_before = budget->waited;
  if (scope_left) {
    started = Clock::now();
    const auto cap = after(*started, *scope_left);
    budget->jit_until = std::min(budget->jit_until, cap);
    budget->until = std::min(budget->until, cap);
  }
  auto found = bounded_search(subject, ctx, *budget);
  if (started) {
    const auto spent =
        std::max(std::chrono::nanoseconds{0},
                 std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - *started) -
                     (budget->waited - waited_before));
    *scope_left -= std::min(*scope_left, spent);
  }
  return found;
}

std::expected<std::optional<GroupMatch>, MatchError> Pcre2Code::bounded_search(
    std::string_view subject, Pcre2MatchContext& ctx, SearchBudget& budget) const {
  if (auto rc = run_timed(subject, ctx, budget)) {
    if (!*rc) return std::unexpected(rc->error());
    return groups_of(**rc, ctx);
  }
  auto rc = run_counted(subject, ctx, budget);
  if (!rc) return std::unexpected(rc.error());
  return groups_of(*rc, ctx);
}

std::expected<std::optional<GroupMatch>, MatchError> Pcre2Code::groups_of(
    int rc, Pcre2MatchContext& ctx) const {
  if (rc < 0) return std::optional<GroupMatch>{};
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(ctx.match_data_);
  GroupMatch m{ov[0], ov[1], {}};
  uint32_t top = std::min(capture_count(), limits::kMaxReportedGroup);
  // Pairs at or above a positive result code belong to groups that did not take part.
  if (rc > 0) top = std::min<uint32_t>(top, static_cast<uint32_t>(rc) - 1);
  for (uint32_t g = 1; g <= top; ++g) {
    if (ov[2 * g] != PCRE2_UNSET) m.groups.push_back(g);
  }
  return std::optional<GroupMatch>(std::move(m));
}

namespace {

// A replace loop copies byte ranges of its subject; when a match boundary splits a character
// of a well-formed subject, the output is repaired instead of handing on broken text.
std::string finish_text(std::string out, std::string_view subject) {
  if (!utils::utf8_valid(out) && utils::utf8_valid(subject)) return utils::utf8_lossy(out);
  return out;
}

// `owned`, when given, holds the subject's bytes and is handed back when nothing matched.
template <typename Emit>
std::string replace_loop(const Pcre2Code& code, std::string_view subject, Pcre2MatchContext& ctx,
                         Emit&& emit, std::string* owned = nullptr) {
  if (subject.empty()) return {};
  std::string out;
  size_t last = 0;
  size_t offset = 0;
  bool changed = false;
  // Whether every cut made in the subject falls on a character start and every inserted text
  // is well-formed. Then the output is well-formed whenever the subject is, so no repair can be
  // due and neither text needs to be read whole again.
  bool clean_cuts = true;
  auto char_start = [&](size_t i) {
    return i >= subject.size() || (static_cast<unsigned char>(subject[i]) & 0xC0) != 0x80;
  };
  while (offset < subject.size()) {
    auto r = code.captures_with_offsets_at(subject, offset, ctx);
    if (!r || !*r) break;
    auto& m = **r;
    if (m.offsets.empty() || !m.offsets[0]) break;
    if (!changed) out.reserve(subject.size());
    const auto [s, e] = *m.offsets[0];
    if (s > last) out.append(subject.substr(last, s - last));
    const size_t inserted_at = out.size();
    emit(out, m.captures);
    if (clean_cuts) {
      clean_cuts = char_start(s) && char_start(e) &&
                   utils::utf8_valid(std::string_view(out).substr(inserted_at));
    }
    changed = true;
    last = std::max(last, e);
    offset = e == s ? e + 1 : e;
  }
  if (!changed) return owned != nullptr ? std::move(*owned) : std::string(subject);
  if (last < subject.size()) out.append(subject.substr(last));
  if (clean_cuts) return out;
  return finish_text(std::move(out), subject);
}

}  // namespace

std::string Pcre2Code::replace_all(std::string_view subject, Pcre2MatchContext& ctx,
                                   const ReplaceCallback& replacement) const {
  return replace_loop(*this, subject, ctx,
                      [&](std::string& out, const CaptureList& caps) { out += replacement(caps); });
}

std::string Pcre2Code::replace_all_str_fast(std::string_view subject, Pcre2MatchContext& ctx,
                                            std::string_view replacement) const {
  return replace_loop(*this, subject, ctx,
                      [&](std::string& out, const CaptureList&) { out.append(replacement); });
}

std::string Pcre2Code::replace_all_owned(std::string subject, Pcre2MatchContext& ctx,
                                         const ReplaceCallback& replacement) const {
  const std::string_view view = subject;
  return replace_loop(
      *this, view, ctx,
      [&](std::string& out, const CaptureList& caps) { out += replacement(caps); }, &subject);
}

std::string Pcre2Code::replace_all_str_owned(std::string subject, Pcre2MatchContext& ctx,
                                             std::string_view replacement) const {
  const std::string_view view = subject;
  return replace_loop(
      *this, view, ctx, [&](std::string& out, const CaptureList&) { out.append(replacement); },
      &subject);
}

// ---- Pcre2MatchContext -----------------------------------------------------------------------

std::expected<Pcre2MatchContext, Pcre2AllocationError> Pcre2MatchContext::try_new(
    uint32_t match_limit, uint32_t depth_limit) {
  Pcre2MatchContext ctx;
  ctx.match_context_ = pcre2_match_context_create(nullptr);
  if (ctx.match_context_ == nullptr) {
    return std::unexpected(Pcre2AllocationError::MatchContextAllocationFailed);
  }
  ctx.jit_stack_ = pcre2_jit_stack_create(limits::kJitStackInitial, limits::kJitStackMax, nullptr);
  ctx.match_data_ = pcre2_match_data_create(limits::kMatchDataPairs, nullptr);
  if (ctx.match_data_ == nullptr) {
    return std::unexpected(Pcre2AllocationError::MatchDataAllocationFailed);
  }
  pcre2_set_match_limit(ctx.match_context_, match_limit);
  pcre2_set_depth_limit(ctx.match_context_, depth_limit);
  if (ctx.jit_stack_ != nullptr)
    pcre2_jit_stack_assign(ctx.match_context_, nullptr, ctx.jit_stack_);
  ctx.match_limit_ = match_limit;
  ctx.depth_limit_ = depth_limit;
  return ctx;
}

Pcre2MatchContext Pcre2MatchContext::with_limits(uint32_t match_limit, uint32_t depth_limit) {
  auto ctx = try_new(match_limit, depth_limit);
  if (!ctx) {
    throw Pcre2Panic(fmt::format("PCRE2 allocation failed - system may be out of memory: {}",
                                 to_string(ctx.error())));
  }
  return std::move(*ctx);
}

Pcre2MatchContext Pcre2MatchContext::for_deobfuscation() {
  return with_limits(limits::kDeobfuscationMatchLimit, limits::kDeobfuscationDepthLimit);
}

Pcre2MatchContext::Pcre2MatchContext(Pcre2MatchContext&& other) noexcept
    : match_context_(other.match_context_),
      jit_stack_(other.jit_stack_),
      match_data_(other.match_data_),
      match_limit_(other.match_limit_),
      depth_limit_(other.depth_limit_) {
  other.match_context_ = nullptr;
  other.jit_stack_ = nullptr;
  other.match_data_ = nullptr;
}

Pcre2MatchContext& Pcre2MatchContext::operator=(Pcre2MatchContext&& other) noexcept {
  if (this != &other) {
    release();
    match_context_ = other.match_context_;
    jit_stack_ = other.jit_stack_;
    match_data_ = other.match_data_;
    match_limit_ = other.match_limit_;
    depth_limit_ = other.depth_limit_;
    other.match_context_ = nullptr;
    other.jit_stack_ = nullptr;
    other.match_data_ = nullptr;
  }
  return *this;
}

Pcre2MatchContext::~Pcre2MatchContext() { release(); }

void Pcre2MatchContext::release() noexcept {
  if (match_data_ != nullptr) pcre2_match_data_free(match_data_);
  if (jit_stack_ != nullptr) pcre2_jit_stack_free(jit_stack_);
  if (match_context_ != nullptr) pcre2_match_context_free(match_context_);
  match_data_ = nullptr;
  jit_stack_ = nullptr;
  match_context_ = nullptr;
}

// ---- version ---------------------------------------------------------------------------------

Pcre2VersionInfo pcre2_version_info() {
  Pcre2VersionInfo info;
  std::array<char, 64> version{};
  pcre2_config(PCRE2_CONFIG_VERSION, version.data());
  version.back() = 0;
  info.version = utils::utf8_lossy(version.data());
  uint32_t jit = 0;
  pcre2_config(PCRE2_CONFIG_JIT, &jit);
  info.jit_available = jit != 0;
  if (info.jit_available) {
    std::array<char, 128> target{};
    pcre2_config(PCRE2_CONFIG_JITTARGET, target.data());
    target.back() = 0;
    info.jit_target = utils::utf8_lossy(target.data());
  }
  return info;
}

}  // namespace pcre2_utils
