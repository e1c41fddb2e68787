#include "deobfuscator_helpers/string_ops.hpp"

#include <cstring>

#include "deobfuscator_helpers/decode_ops.hpp"
#include "utils/hex.hpp"
#include "utils/text.hpp"

namespace deobfuscator::helpers::string_ops {
namespace {

bool is_octal(unsigned char c) { return c >= '0' && c <= '7'; }

// C-style unescaping over bytes. With `text_out`, a byte of 0x80 or above that an escape
// produces is written as the character U+0080..U+00FF while the input's own bytes are copied
// as they are, so UTF-8 text around the escapes is not encoded a second time.
std::string unescape_c(std::string_view in, bool text_out = false) {
  std::string out;
  out.reserve(in.size());
  const auto put = [&out, text_out](unsigned byte) {
    if (text_out && byte >= 0x80) {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    } else {
      out.push_back(static_cast<char>(byte));
    }
  };
  std::size_t i = 0;
  const std::size_t n = in.size();
  while (i < n) {
    const char ch = in[i];
    if (ch != '\\' || i + 1 >= n) {
      out.push_back(ch);
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(in[i + 1]);
    switch (c) {
      case 'a':
        out.push_back('\x07');
        i += 2;
        continue;
      case 'b':
        out.push_back('\x08');
        i += 2;
        continue;
      case 'f':
        out.push_back('\x0C');
        i += 2;
        continue;
      case 'n':
        out.push_back('\x0A');
        i += 2;
        continue;
      case 'r':
        out.push_back('\x0D');
        i += 2;
        continue;
      case 't':
        out.push_back('\x09');
        i += 2;
        continue;
      case 'v':
        out.push_back('\x0B');
        i += 2;
        continue;
      default:
        break;
    }
    if (c == 'x' || c == 'X') {
      const int h1 = i + 2 < n ? utils::hex::digit_value(in[i + 2]) : -1;
      if (h1 < 0) {
        out.push_back('x');
        i += 2;
        continue;
      }
      const int h2 = i + 3 < n ? utils::hex::digit_value(in[i + 3]) : -1;
      if (h2 < 0) {
        put(static_cast<unsigned>(h1));
        i += 3;
      } else {
        put(static_cast<unsigned>(h1 * 16 + h2));
        i += 4;
      }
      continue;
    }
    if (is_octal(c)) {
      // Up to three octal digits starting with c.
      std::size_t digits = 1;
      unsigned value = c - '0';
      while (digits < 3 && i + 1 + digits < n &&
             is_octal(static_cast<unsigned char>(in[i + 1 + digits]))) {
        value = value * 8 + (static_cast<unsigned char>(in[i + 1 + digits]) - '0');
        ++digits;
      }
      if (c == '0' && digits == 1) {
        out.push_back('\0');
        i += 2;
        continue;
      }
      if (value > 255) {
        // "\400".."\777": the first digit stays a character, the rest is ordinary text.
        out.push_back(static_cast<char>(c));
        i += 2;
        continue;
      }
      put(value);
      i += 1 + digits;
      continue;
    }
    out.push_back(static_cast<char>(c));
    i += 2;
  }
  return out;
}

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_quote(unsigned char c) { return c == '\'' || c == '"'; }

// Length of a quote, white space, "."/"+" run, white space, quote at `p`, or 0.
std::size_t joint_at(std::string_view s, std::size_t p) {
  const std::size_t n = s.size();
  if (p >= n || !is_quote(static_cast<unsigned char>(s[p]))) return 0;
  std::size_t i = p + 1;
  while (i < n && is_space(static_cast<unsigned char>(s[i]))) ++i;
  const std::size_t ops = i;
  while (i < n && (s[i] == '.' || s[i] == '+')) ++i;
  if (i == ops) return 0;
  while (i < n && is_space(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= n || !is_quote(static_cast<unsigned char>(s[i]))) return 0;
  return i + 1 - p;
}

// Offset of the first quote at or after `from`, or the size.
std::size_t next_quote(std::string_view in, std::size_t from) {
  return utils::find_either(in, from, '\'', '"');
}

// Offset of the first joint at or after `from`, or npos. Joints start at quotes, so only
// those are tried.
std::size_t first_joint(std::string_view in, std::size_t from) {
  for (std::size_t q = next_quote(in, from); q < in.size(); q = next_quote(in, q + 1)) {
    if (joint_at(in, q) > 0) return q;
  }
  return std::string_view::npos;
}

// One left-to-right pass removing non-overlapping joints; false (and `out` untouched) when
// nothing matched.
bool fold_pass(std::string_view in, std::string& out) {
  std::size_t i = first_joint(in, 0);
  if (i == std::string_view::npos) return false;
  out.clear();
  out.reserve(in.size());
  out.append(in.substr(0, i));
  while (i < in.size()) {
    const std::size_t len = joint_at(in, i);
    if (len > 0) {
      i += len;
      continue;
    }
    out.push_back(in[i++]);
    const std::size_t stop = next_quote(in, i);
    out.append(in.substr(i, stop - i));
    i = stop;
  }
  return true;
}

// fold_pass written over its own input: a joint is only ever removed, so what is written never
// gets ahead of what is still to be read.
bool fold_in_place(std::string& s) {
  const std::string_view in = s;
  std::size_t i = first_joint(in, 0);
  if (i == std::string_view::npos) return false;
  char* out = s.data();
  std::size_t w = i;
  while (i < in.size()) {
    const std::size_t len = joint_at(in, i);
    if (len > 0) {
      i += len;
      continue;
    }
    out[w++] = in[i++];
    const std::size_t stop = next_quote(in, i);
    std::memmove(out + w, in.data() + i, stop - i);
    w += stop - i;
    i = stop;
  }
  s.resize(w);
  return true;
}

}  // namespace

std::string stripcslashes(std::string_view text) { return utils::utf8_lossy(unescape_c(text)); }

std::string stripcslashes_latin1(std::string_view bytes) {
  return decode_ops::bytes_to_byte_text(unescape_c(bytes));
}

std::string stripcslashes_text(std::string_view text) { return unescape_c(text, true); }

std::string urldecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char ch = text[i];
    if (ch == '+') {
      out.push_back(' ');
      ++i;
      continue;
    }
    if (ch != '%') {
      out.push_back(ch);
      ++i;
      continue;
    }
    // Scanning is by characters: the two after "%" may be multi-byte.
    std::size_t j = i + 1;
    std::size_t char_ends[2] = {0, 0};
    int found = 0;
    while (found < 2 && j < n) {
      std::size_t k = j;
      if (static_cast<unsigned char>(text[k]) < 0x80 || utils::decode_utf8_at(text, k) < 0)
        k = j + 1;
      char_ends[found++] = k;
      j = k;
    }
    if (found == 2 && char_ends[0] == i + 2 && char_ends[1] == i + 3) {
      const int h1 = utils::hex::digit_value(text[i + 1]);
      const int h2 = utils::hex::digit_value(text[i + 2]);
      if (h1 >= 0 && h2 >= 0) {
        utils::append_utf8(out, static_cast<char32_t>(h1 * 16 + h2));
        i += 3;
        continue;
      }
    }
    // Malformed: "%" and up to two following characters are copied as they are.
    const std::size_t end = found == 0 ? i + 1 : char_ends[found - 1];
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string concat_strings_in_content(std::string_view text) {
  std::string current;
  if (!fold_pass(text, current)) return std::string(text);
  while (fold_in_place(current)) {
  }
  return current;
}

std::string concat_strings_in_content_owned(std::string text) {
  while (fold_in_place(text)) {
  }
  return text;
}

}  // namespace deobfuscator::helpers::string_ops
