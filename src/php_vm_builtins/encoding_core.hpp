// Byte-level cores of the number-base and text-encoding builtins (bases, hex, rot13, URL
// coding, uuencode, quoted-printable, dotted IPv4). PHP strings carry no encoding, so every
// function takes and gives raw bytes. Pure functions, any thread, none fails or throws
// (beyond allocation).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace php_vm::builtins::encoding {

// bindec / octdec / hexdec: ASCII blanks trimmed at both ends, then an optional sign and at
// least one digit of `base` and nothing else, in the signed 64-bit range; 0 for anything else.
std::int64_t base_text_to_int(std::string_view text, unsigned base);

// decbin / decoct / dechex: the number as an unsigned 64-bit value in `base` (2, 8 or 16),
// lower-case digits; 0 gives "0".
std::string int_to_base_text(std::int64_t number, unsigned base);

// base_convert; nothing when a base (compared as a 32-bit value) lies outside 2..36.
std::optional<std::string> base_convert(std::string_view text, std::int64_t from_base,
                                        std::int64_t to_base);

// Two lower-case hex digits per byte; and back (either case, even length), nothing otherwise.
std::string bin2hex(std::string_view bytes);
std::optional<std::string> hex2bin(std::string_view text);

// ASCII letters rotated by 13; every other byte unchanged.
std::string str_rot13(std::string_view bytes);

// Percent-encoding of every byte outside A-Z a-z 0-9 - . _ ~ (a space gives "%20").
std::string url_encode(std::string_view bytes);

// Uuencode lines of at most 45 bytes each, a zero six-bit value written as a space, and the
// closing " \n" line.
std::string uuencode(std::string_view bytes);
// Lenient uudecode of body lines (no begin/end handling); never fails.
std::string uudecode(std::string_view text);

// Quoted-printable with soft line breaks before column 76; and its lenient decoder.
std::string quoted_printable_encode(std::string_view bytes);
std::string quoted_printable_decode(std::string_view bytes);

// Four dotted decimal parts of at most 255 each (optional leading '+'); nothing otherwise.
std::optional<std::int64_t> ip2long(std::string_view text);
// The low 32 bits as four dotted octets.
std::string long2ip(std::int64_t number);

}  // namespace php_vm::builtins::encoding

namespace php_vm::builtins {

// Percent-decoding: '+' becomes a space, '%' and two hex digits the byte they spell; every
// other byte, a stray '%' included, is copied. Shared by urldecode, rawurldecode and parse_str.
std::string url_decode_bytes(std::string_view bytes);

}  // namespace php_vm::builtins
