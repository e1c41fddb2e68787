#include "scanner_content/base64_expand.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "deobfuscator_helpers/decode_ops.hpp"
#include "scanner_content/base64_expand_measure.hpp"
#include "scanner_content/content_limits.hpp"
#include "utils/base64.hpp"

namespace scanner::base64_expand {
namespace {

namespace lim = scanner::content_limits;

enum class Wrap { None, RawDeflate, Zlib };

struct Shape {
  std::string_view opening;
  size_t closing_parens;
  Wrap wrap;
};

constexpr std::array<Shape, 3> kShapes = {{
    {"eval(base64_decode(", 2, Wrap::None},
    {"eval(gzinflate(base64_decode(", 3, Wrap::RawDeflate},
    {"eval(gzuncompress(base64_decode(", 3, Wrap::Zlib},
}};

constexpr std::string_view kEval = "eval(";

bool is_base64_char(char c) noexcept { return utils::base64::is_symbol(c) || c == '='; }

// Inflates a raw-deflate or zlib stream; nothing on a corrupt or truncated stream, an
// empty result or one past the payload bound. Inflates straight into `scratch` (one byte
// more than the bound, made on first use and reused), so a payload is copied once.
std::optional<std::string> inflate_bounded(std::string_view in, Wrap wrap, std::string& scratch) {
  z_stream zs{};
  if (inflateInit2(&zs, wrap == Wrap::RawDeflate ? -MAX_WBITS : MAX_WBITS) != Z_OK) {
    return std::nullopt;
  }
  struct Guard {
    z_stream* s;
    ~Guard() { inflateEnd(s); }
  } guard{&zs};
  if (scratch.size() != lim::kBase64MaxInflated + 1) scratch.resize(lim::kBase64MaxInflated + 1);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(scratch.data());
  zs.avail_out = static_cast<uInt>(scratch.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    const uInt room = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Also a truncated stream: no progress with all input consumed is Z_BUF_ERROR.
    if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
    if (zs.total_out > lim::kBase64MaxInflated) return std::nullopt;
    if (rc == Z_OK && zs.avail_out == room && zs.avail_in == 0) return std::nullopt;  // truncated
  }
  if (zs.total_out == 0) return std::nullopt;
  return scratch.substr(0, zs.total_out);
}

// A recognised call: where it starts and ends (past its optional semicolon), its shape and its
// base64 literal.
struct Call {
  size_t at = 0;
  size_t end = 0;
  const Shape* shape = nullptr;
  std::string_view literal;
};

// Examines the call starting at `pos` with `shape`: its form only, nothing is decoded.
std::optional<Call> parse_call(std::string_view text, size_t pos, const Shape& shape) {
  size_t p = pos + shape.opening.size();
  if (p >= text.size()) return std::nullopt;
  char quote = text[p];
  if (quote != '\'' && quote != '"') return std::nullopt;
  size_t lit_start = p + 1;
  size_t lit_end = text.find(quote, lit_start);
  if (lit_end == std::string_view::npos) return std::nullopt;
  std::string_view literal = text.substr(lit_start, lit_end - lit_start);
  if (literal.size() < lim::kBase64MinLiteral) return std::nullopt;
  for (char c : literal) {
    if (!is_base64_char(c)) return std::nullopt;
  }
  size_t q = lit_end + 1;
  for (size_t k = 0; k < shape.closing_parens; ++k, ++q) {
    if (q >= text.size() || text[q] != ')') return std::nullopt;
  }
  if (q < text.size() && text[q] == ';') ++q;
  return Call{pos, q, &shape, literal};
}

std::optional<std::string> decode_literal(const Call& call) {
  namespace dops = deobfuscator::helpers::decode_ops;
  return dops::decode_base64_bytes(dops::bytes_to_latin1(call.literal));
}

// The payload of a well-formed call; nothing when its literal does not decode or its
// stream does not inflate within the bound.
std::optional<std::string> decode_payload(const Call& call, std::string& scratch) {
  auto decoded = decode_literal(call);
  if (!decoded) return std::nullopt;
  if (call.shape->wrap == Wrap::None) return decoded;
  return inflate_bounded(*decoded, call.shape->wrap, scratch);
}

const Shape* shape_at(std::string_view text, size_t pos) noexcept {
  for (const auto& s : kShapes) {
    if (text.substr(pos, s.opening.size()) == s.opening) return &s;
  }
  return nullptr;
}

// What decoding gave for each (shape, literal) seen so far in one expansion: the payload's
// size, or nothing when it failed. A payload depends on these bytes alone, and a call left in
// place comes back in every later pass, as padding repeats the same call many times: each is
// decoded once. Bounded by the bytes of its keys.
class Outcomes {
 public:
  static std::string key(const Call& c) {
    std::string k(1, static_cast<char>(c.shape->wrap));
    k.append(c.literal);
    return k;
  }
  const std::optional<size_t>* find(const std::string& k) const {
    const auto it = map_.find(k);
    return it == map_.end() ? nullptr : &it->second;
  }
  void remember(std::string k, std::optional<size_t> size) {
    if (key_bytes_ + k.size() > lim::kBase64MaxOutput || map_.contains(k)) return;
    key_bytes_ += k.size();
    map_.emplace(std::move(k), size);
  }

 private:
  std::unordered_map<std::string, std::optional<size_t>> map_;
  size_t key_bytes_ = 0;
};

// Decoded payloads of one pass by key, kept while they fit the output bound in total (so a
// pass holds at most that beside its output), so that a call taken is not decoded a second
// time.
class KeptPayloads {
 public:
  const std::string* find(const std::string& k) const {
    const auto it = map_.find(k);
    return it == map_.end() ? nullptr : &it->second;
  }
  void keep(const std::string& k, std::string payload) {
    if (bytes_ + payload.size() > lim::kBase64MaxOutput) return;
    bytes_ += payload.size();
    map_.emplace(k, std::move(payload));
  }

 private:
  std::unordered_map<std::string, std::string> map_;
  size_t bytes_ = 0;
};

// A call of one pass with its payload's size.
struct Sized {
  Call call;
  std::string key;
  size_t size = 0;
  bool inflated = false;  // the size is what inflating gave, not what the codes read
  bool failed = false;
};

// Every call of the text whose payload has a size, in text order. Compressed payloads are
// sized from their codes where that can be told (measure_deflate), else inflated and kept.
std::vector<Sized> sized_calls(std::string_view text, Outcomes& outcomes, KeptPayloads& kept,
                               std::string& scratch) {
  std::vector<Sized> calls;
  size_t search = 0;
  while (true) {
    // Every opening begins with "eval(", so the earliest opening is the first "eval(" at
    // which one of the shapes starts.
    size_t at = text.find(kEval, search);
    const Shape* shape = nullptr;
    while (at != std::string_view::npos && (shape = shape_at(text, at)) == nullptr) {
      at = text.find(kEval, at + 1);
    }
    if (at == std::string_view::npos) break;
    std::optional<size_t> size;
    bool inflated = true;
    std::optional<Call> call = parse_call(text, at, *shape);
    std::string key;
    if (call) {
      key = Outcomes::key(*call);
      if (const auto* known = outcomes.find(key)) {
        size = *known;
      } else if (call->shape->wrap != Wrap::None) {
        const auto decoded = decode_literal(*call);
        const Measure m = decoded ? measure_deflate(*decoded, call->shape->wrap == Wrap::Zlib,
                                                    lim::kBase64MaxInflated)
                                  : Measure{Measure::Verdict::Fails, 0};
        if (m.verdict == Measure::Verdict::Size) {
          size = m.size;
          inflated = false;
        } else if (m.verdict == Measure::Verdict::Unknown) {
          auto payload = inflate_bounded(*decoded, call->shape->wrap, scratch);
          if (payload) size = payload->size();
          outcomes.remember(key, size);
          if (payload) kept.keep(key, std::move(*payload));
        } else {
          outcomes.remember(key, std::nullopt);
        }
      } else {
        auto payload = decode_literal(*call);
        if (payload) size = payload->size();
        outcomes.remember(key, size);
        if (payload) kept.keep(key, std::move(*payload));
      }
    }
    if (size) {
      search = call->end;
      calls.push_back(Sized{*call, std::move(key), *size, inflated, false});
    } else {
      search = at + kEval.size();
    }
  }
  return calls;
}

// The calls a pass takes (`take`) and the size of its output (`total`); false when it takes
// none. Every call is taken that fits the output bound, the smallest payloads first, so that
// calls padded out to their own bound cannot push a small payload out of the pass. A taken call
// sized on its codes' word is inflated then; when its stream fails or differs, the choice is
// made again with what inflating found.
bool choose_calls(std::vector<Sized>& calls, size_t text_size, Outcomes& outcomes,
                  KeptPayloads& kept, std::string& scratch, std::vector<bool>& take,
                  size_t& total) {
  std::vector<size_t> order(calls.size());
  take.assign(calls.size(), false);
  total = 0;
  bool any = false;
  for (bool settled = false; !settled;) {
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return calls[a].size < calls[b].size; });
    std::fill(take.begin(), take.end(), false);
    total = text_size;
    any = false;
    for (const size_t i : order) {
      if (calls[i].failed) continue;
      const Call& c = calls[i].call;
      const size_t grown = total - (c.end - c.at) + calls[i].size;
      if (grown > lim::kBase64MaxOutput) continue;
      total = grown;
      take[i] = true;
      any = true;
    }
    // Inflate what is taken on the codes' word; what the inflater says wins.
    settled = true;
    for (size_t i = 0; i < calls.size(); ++i) {
      Sized& c = calls[i];
      if (!take[i] || c.inflated) continue;
      c.inflated = true;
      std::optional<size_t> size;
      if (const std::string* done = kept.find(c.key)) {
        size = done->size();
      } else if (auto payload = decode_payload(c.call, scratch)) {
        size = payload->size();
        kept.keep(c.key, std::move(*payload));
      }
      outcomes.remember(c.key, size);
      if (!size || *size != c.size) {
        c.failed = !size;
        if (size) c.size = *size;
        settled = false;
      }
    }
  }
  return any;
}

// The text with each taken call replaced by its payload.
std::string splice_taken(std::string_view text, const std::vector<Sized>& calls,
                         const std::vector<bool>& take, size_t total, KeptPayloads& kept,
                         std::string& scratch) {
  std::string out;
  out.reserve(total);
  size_t pos = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!take[i]) continue;
    const Call& c = calls[i].call;
    const std::string* payload = kept.find(calls[i].key);
    std::optional<std::string> decoded;
    if (payload == nullptr) {
      decoded = decode_payload(c, scratch);
      if (!decoded) continue;  // cannot happen: the same bytes decoded a moment ago
      payload = &*decoded;
    }
    out.append(text.substr(pos, c.at - pos));
    out.append(*payload);
    pos = c.end;
    if (decoded) kept.keep(calls[i].key, std::move(*decoded));
  }
  out.append(text.substr(pos));
  return out;
}

// One pass over the text; nothing when it expands no call (the text stays as it is).
std::optional<std::string> run_pass(std::string_view text, Outcomes& outcomes,
                                    std::string& scratch) {
  KeptPayloads kept;
  std::vector<Sized> calls = sized_calls(text, outcomes, kept, scratch);
  if (calls.empty()) return std::nullopt;
  std::vector<bool> take;
  size_t total = 0;
  if (!choose_calls(calls, text.size(), outcomes, kept, scratch, take, total)) {
    return std::nullopt;
  }
  return splice_taken(text, calls, take, total, kept, scratch);
}

}  // namespace

std::string expand_inline_base64_evals(std::string_view text) {
  std::string current(text);
  if (text.find("base64_decode") == std::string_view::npos) return current;
  Outcomes outcomes;
  std::string scratch;
  for (int pass = 0; pass < lim::kBase64MaxPasses; ++pass) {
    if (current.find(kEval) == std::string::npos ||
        current.find("base64_decode") == std::string::npos) {
      break;
    }
    std::optional<std::string> next = run_pass(current, outcomes, scratch);
    if (!next || *next == current) break;
    current = std::move(*next);
  }
  return current;
}

}  // namespace scanner::base64_expand
