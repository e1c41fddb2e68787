// Builds signature database files in the tesmira format from plain sections, a name table and
// metadata: the inverse of signatures::loader's readers (lines joined by LF, raw DEFLATE,
// Base64, ROT13, character reversal). Every expression in a fixture is written by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct TesmiraDb {
  // Expression texts per slot (0 _DBShe ... 11 _CronDB), as they appear in the file.
  std::array<std::vector<std::string>, 12> sections;
  // (key, name) pairs of the name table, written to lines 15 (hex keys) and 14 (names).
  std::vector<std::pair<uint64_t, std::string>> names;
  std::string version = "test-1";
  std::string build_date = "2026-01-01";
  // Number of lines written: 12..15 leave out the name table, 16 the metadata.
  int lines = 17;
  // Raw text for a line, replacing what would be generated (malformed-input fixtures).
  std::map<int, std::string> line_overrides;
};

// The loader keys names by the CRC-32 (zlib) of an expression as it reads it, that is after
// its fixed rewrites; fixture expressions that those rewrites leave alone key by their text.
uint32_t expression_crc32(const std::string& expression);

// Adds a name keyed by the expression's CRC-32.
void add_name(TesmiraDb& db, const std::string& expression, const std::string& name);

// Section line: Base64 of the expressions, each followed by LF; "" for no expressions.
std::string encode_section(const std::vector<std::string>& expressions);

std::string metadata_line(const std::string& version, const std::string& build_date);

// The database's inner text (its lines joined by LF).
std::string inner_text(const TesmiraDb& db);
// Wraps an inner text into the outer layers (raw DEFLATE, Base64, ROT13, reversal).
std::string encode_file(const std::string& inner);
std::string build_file(const TesmiraDb& db);

bool write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

std::string base64_encode(const std::string& bytes);
std::string raw_deflate(const std::string& bytes);
std::string rot13(std::string s);

}  // namespace test_support
