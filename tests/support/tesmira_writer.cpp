/*
 * Turns a database description into file bytes in two stages: inner_text lays out the numbered
 * lines, and encode_file wraps them in the outer layers. Sections, names, keys and metadata are
 * Base64-encoded line by line first, so their own line feeds cannot disturb the line numbering.
 * The small encoders are also exported for other fixtures.
 */
#include "tests/support/tesmira_writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "tests/support/zlib_streams.hpp"
#include "utils/base64.hpp"
#include "utils/hash.hpp"

namespace test_support {
namespace {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

uint32_t expression_crc32(const std::string& expression) { return utils::crc32(expression); }

void add_name(TesmiraDb& db, const std::string& expression, const std::string& name) {
  db.names.emplace_back(expression_crc32(expression), name);
}

std::string base64_encode(const std::string& bytes) { return utils::base64::encode(bytes); }

std::string raw_deflate(const std::string& bytes) { return deflate_bytes(bytes, {.level = 6}); }

// Applying it twice restores the text; digits and the Base64 signs stay as they are.
std::string rot13(std::string s) {
  for (char& c : s) {
    if ((c >= 'a' && c <= 'm') || (c >= 'A' && c <= 'M')) {
      c = static_cast<char>(c + 13);
    } else if ((c >= 'n' && c <= 'z') || (c >= 'N' && c <= 'Z')) {
      c = static_cast<char>(c - 13);
    }
  }
  return s;
}

std::string encode_section(const std::vector<std::string>& expressions) {
  if (expressions.empty()) return "";
  std::string text;
  for (const auto& e : expressions) {
    text += e;
    text += '\n';
  }
  return base64_encode(text);
}

std::string metadata_line(const std::string& version, const std::string& build_date) {
  return base64_encode("{\"version\":" + json_string(version) +
                       ",\"build_date\":" + json_string(build_date) + "}");
}

std::string inner_text(const TesmiraDb& db) {
  std::vector<std::string> lines;
  for (const auto& s : db.sections) lines.push_back(encode_section(s));
  lines.emplace_back("");  // 12 and 13: present in the format, never read
  lines.emplace_back("");
  std::vector<std::string> names, keys;
  // Both lists are filled in one pass, so entry n of the keys belongs to entry n of the names.
  // Keys have no leading zeros: 0x0a1b is written as "a1b".
  for (const auto& [key, name] : db.names) {
    keys.push_back(fmt::format("{:x}", key));
    names.push_back(name);
  }
  lines.push_back(base64_encode(join_lines(names)));
  lines.push_back(base64_encode(join_lines(keys)));
  lines.push_back(metadata_line(db.version, db.build_date));
  // Overrides come after the generated lines and before the cut to `db.lines`. An index past the
  // end adds empty lines up to it, a negative one is skipped, and an override at or beyond
  // `db.lines` is dropped again.
  for (const auto& [index, text] : db.line_overrides) {
    if (index >= 0) {
      if (static_cast<size_t>(index) >= lines.size()) lines.resize(static_cast<size_t>(index) + 1);
      lines[static_cast<size_t>(index)] = text;
    }
  }
  // With 12 just the sections remain; a value above the current count pads with empty lines, and a
  // negative one counts as 0.
  lines.resize(static_cast<size_t>(std::max(db.lines, 0)));
  return join_lines(lines);
}

std::string encode_file(const std::string& inner) {
  std::string outer = rot13(base64_encode(raw_deflate(inner)));
  // Reversal is the outermost layer, so a reader has to undo it first.
  std::reverse(outer.begin(), outer.end());  // Base64 is ASCII: bytes are characters
  return outer;
}

std::string build_file(const TesmiraDb& db) { return encode_file(inner_text(db)); }

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, the same as an empty file.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace test_support
