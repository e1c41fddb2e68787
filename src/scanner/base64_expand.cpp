#include "scanner/base64_expand.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "deobfuscator/helpers/decode_ops.hpp"
#include "scanner/content_limits.hpp"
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
// empty result or one past the payload bound.
std::optional<std::string> inflate_bounded(std::string_view in, Wrap wrap) {
  z_stream zs{};
  if (inflateInit2(&zs, wrap == Wrap::RawDeflate ? -MAX_WBITS : MAX_WBITS) != Z_OK) {
    return std::nullopt;
  }
  struct Guard {
    z_stream* s;
    ~Guard() { inflateEnd(s); }
  } guard{&zs};
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  std::array<char, 16384> buf{};
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) return std::nullopt;
    size_t produced = buf.size() - zs.avail_out;
    if (out.size() + produced > lim::kBase64MaxInflated) return std::nullopt;
    out.append(buf.data(), produced);
    if (rc == Z_OK && produced == 0 && zs.avail_in == 0) return std::nullopt;  // truncated
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Examines the call starting at `pos` with `shape`; on success returns the payload and
// sets `end` past the call (and its optional semicolon).
std::optional<std::string> try_expand(std::string_view text, size_t pos, const Shape& shape,
                                      size_t& end) {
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

  namespace dops = deobfuscator::helpers::decode_ops;
  auto decoded = dops::decode_base64_bytes(dops::bytes_to_latin1(literal));
  if (!decoded) return std::nullopt;
  std::optional<std::string> payload;
  if (shape.wrap == Wrap::None) {
    payload = std::move(*decoded);
  } else {
    payload = inflate_bounded(*decoded, shape.wrap);
    if (!payload) return std::nullopt;
  }
  end = q;
  return payload;
}

const Shape* shape_at(std::string_view text, size_t pos) noexcept {
  for (const auto& s : kShapes) {
    if (text.substr(pos, s.opening.size()) == s.opening) return &s;
  }
  return nullptr;
}

// One expandable call of a pass: where it starts and ends, and how long its payload is.
struct Call {
  size_t at = 0;
  size_t end = 0;
  size_t size = 0;
  const Shape* shape = nullptr;
};

// One pass over the text. Every call is expanded that fits the output bound, the smallest
// payloads first, so that calls padded out to their own bound cannot push a small payload
// out of the pass; the others stay as they are. Payloads are sized first and decoded again
// only for the calls taken, so a pass holds one payload at a time.
std::string run_pass(std::string_view text) {
  std::vector<Call> calls;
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
    size_t end = 0;
    if (auto payload = try_expand(text, at, *shape, end)) {
      calls.push_back(Call{at, end, payload->size(), shape});
      search = end;
    } else {
      search = at + kEval.size();
    }
  }
  if (calls.empty()) return std::string(text);

  std::vector<size_t> order(calls.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return calls[a].size < calls[b].size; });
  std::vector<bool> take(calls.size(), false);
  size_t total = text.size();
  for (const size_t i : order) {
    const size_t grown = total - (calls[i].end - calls[i].at) + calls[i].size;
    if (grown > lim::kBase64MaxOutput) continue;
    total = grown;
    take[i] = true;
  }

  std::string out;
  out.reserve(total);
  size_t pos = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!take[i]) continue;
    size_t end = 0;
    auto payload = try_expand(text, calls[i].at, *calls[i].shape, end);
    if (!payload) continue;  // cannot happen: the same bytes expanded a moment ago
    out.append(text.substr(pos, calls[i].at - pos));
    out.append(*payload);
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string expand_inline_base64_evals(std::string_view text) {
  std::string current(text);
  if (text.find("base64_decode") == std::string_view::npos) return current;
  for (int pass = 0; pass < lim::kBase64MaxPasses; ++pass) {
    if (current.find(kEval) == std::string::npos ||
        current.find("base64_decode") == std::string::npos) {
      break;
    }
    std::string next = run_pass(current);
    if (next == current) break;
    current = std::move(next);
  }
  return current;
}

}  // namespace scanner::base64_expand
