// Side-effect-free implementations of the PHP functions that obfuscated code uses to hide
// its payload: decoders, decompressors, string operations, number bases and hashes.
//
// Every argument and every result is a text (UTF-8). Each function reads its arguments as
// the byte view, the UTF-8 form or the text itself, and gives byte text or decoded text
// (see decode_ops.hpp). PHP arrays are texts whose elements are joined by U+0000.
//
// All functions are reentrant and keep no state of their own; they may run on any thread.
// Results that would grow past limits::kMaxResultSize, and decompressions past
// MAX_DECOMPRESS_SIZE, give no result instead of exhausting memory.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace deobfuscator::helpers::safe_exec {

// The canonical names, in table order.
inline constexpr std::array<std::string_view, 57> SAFE_FUNCS = {
    "base64_decode",
    "base64_encode",
    "urldecode",
    "rawurldecode",
    "htmlspecialchars_decode",
    "html_entity_decode",
    "convert_uudecode",
    "utf8_encode",
    "utf8_decode",
    "gzinflate",
    "gzdecode",
    "gzuncompress",
    "bzdecompress",
    "strrev",
    "str_rot13",
    "stripslashes",
    "stripcslashes",
    "str_replace",
    "str_repeat",
    "strtr",
    "substr",
    "str_pad",
    "chunk_split",
    "implode",
    "join",
    "preg_replace",
    "strtolower",
    "strtoupper",
    "ucfirst",
    "lcfirst",
    "strlen",
    "ord",
    "chr",
    "sprintf",
    "trim",
    "ltrim",
    "rtrim",
    "hex2bin",
    "bin2hex",
    "hexdec",
    "octdec",
    "dechex",
    "decoct",
    "base_convert",
    "intval",
    "pack",
    "unpack",
    "md5",
    "sha1",
    "crc32",
    "explode",
    "array_reverse",
    "array_map",
    "strstr",
    "stristr",
    "str_ireplace",
    "strcmp",
};

// The calling thread's output bound of one decompression, in bytes (100 MiB; constant).
std::size_t max_decompress_size() noexcept;

// ---- Dispatch ----

// Lower-cases (Unicode), trims Unicode white space, drops leading '@' and gives the
// matching SAFE_FUNCS entry, or nothing. " @@BASE64_Decode" gives "base64_decode".
std::optional<std::string_view> convert_to_safe_func(std::string_view name);

// Runs the safe function that `name` normalises to. Nothing when the name is not in the
// table, when there are too few arguments, or when the function fails.
std::optional<std::string> execute_wrapper_core(std::string_view name,
                                                std::span<const std::string> args);

// execute_wrapper_core for a safe name; any other name goes to the builtin library
// through php_vm::builtins::execute_via_vm (nothing while no library is installed).
std::optional<std::string> execute_wrapper(std::string_view name,
                                           std::span<const std::string> args);

// ---- Decoders (texts in, byte text out unless noted) ----

// Lenient base64: keeps only base64 characters, repairs the padding; nothing when the
// data still does not decode (logged at TRACE).
std::optional<std::string> base64_decode(std::string_view text);
// Hex digits only (others dropped); nothing for an odd number of digits.
std::optional<std::string> hex_to_bin(std::string_view text);
// Low 8 bits of each character as two lower-case hex digits.
std::string bin_to_hex(std::string_view text);
// Traditional uuencode body lines of the text's byte view; never fails.
std::string uudecode(std::string_view text);

// ---- Decompressors: raw `bytes` in, byte text out, nothing on any failure ----

// Raw DEFLATE. Also refuses input over 100 bytes of which the decoder used under 10 %.
std::optional<std::string> gzinflate_bounded(std::string_view bytes, std::size_t limit);
// zlib stream, at most `limit` bytes of output.
std::optional<std::string> gzuncompress_bounded(std::string_view bytes, std::size_t limit);
// zlib stream, bounded by max_decompress_size().
std::optional<std::string> gzuncompress(std::string_view bytes);
// gzip, first member only (header and trailer checked).
std::optional<std::string> gzdecode_bounded(std::string_view bytes, std::size_t limit);
// bzip2, first stream only, at most `limit` bytes of output.
std::optional<std::string> bzdecompress_bounded(std::string_view bytes, std::size_t limit);
// bzip2, first stream only, bounded by max_decompress_size().
std::optional<std::string> bzdecompress(std::string_view bytes);

// ---- Unescapers ----

// Backslash before a quote, backslash or "0" is resolved on the byte view; every other
// backslash stays. Byte text.
std::string php_stripslashes(std::string_view text);
// &amp; &lt; &gt; &quot; &#039; &apos; &nbsp; and numeric references.
std::string html_entity_decode(std::string_view text);

}  // namespace deobfuscator::helpers::safe_exec
