// Builds signature database files in the tesmira format from plain sections, a name table and
// metadata: the inverse of signatures::loader's readers (lines joined by LF, raw DEFLATE,
// Base64, ROT13, character reversal). Every expression in a fixture is written by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct TesmiraDb {
  // Expression texts per slot (0 _DBShe ... 11 _CronDB), as they appear in the file.
  std::array<std::vector<std::string>, 12> sections;
  // (key, name) pairs written to lines 15 and 14; keys as hexadecimal text by default.
  std::vector<std::pair<uint64_t, std::string>> names;
  std::string version = "test-1";
  std::string build_date = "2026-01-01";
  // Line count control: 12..15 omit the name table, 16 omits the metadata, 17 writes all.
  int lines = 17;
};

// The expression CRC-32 (zlib) the loader uses as name-table key.
uint32_t expression_crc32(const std::string& expression);

// Adds a name for `expression` keyed by its CRC-32.
void add_name(TesmiraDb& db, const std::string& expression, const std::string& name);

// Section line: Base64 of the expressions each followed by LF (empty line for no expressions).
std::string encode_section(const std::vector<std::string>& expressions);

// Inner text (the lines joined by LF) of the database.
std::string inner_text(const TesmiraDb& db);

// Wraps an inner text into the outer file layers.
std::string encode_file(const std::string& inner);

// The whole file.
std::string build_file(const TesmiraDb& db);

// Writes build_file(db) to `path`; false on I/O failure.
bool write_file(const std::string& path, const std::string& bytes);

std::string base64_encode(const std::string& bytes);
std::string raw_deflate(const std::string& bytes);

}  // namespace test_support
