// UTF-8 text helpers: lossy decoding, validation, and the Unicode rules for
// lower-casing and white space (from ICU, not tables of our own).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillaven {

bool is_valid_utf8(std::string_view bytes);
bool is_ascii(std::string_view bytes);

// Equal when A-Z are taken for a-z; every other byte as it is (identifiers
// such as bundle identifiers, which are compared this way).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// Every invalid sequence becomes U+FFFD (one per maximal invalid subpart, as
// the WHATWG and Unicode recommend).
std::string decode_utf8_lossy(std::string_view bytes);

// Full Unicode lower-casing (the byte length may change). Input must be valid UTF-8.
std::string unicode_lower(std::string_view text);

// The Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// Decodes the code point at pos of valid UTF-8 and advances pos past it.
char32_t next_code_point(std::string_view text, size_t& pos);

std::string_view trim_unicode_white_space(std::string_view text);
std::string_view trim_start_unicode_white_space(std::string_view text);

// Splits at runs of Unicode white space; empty pieces are dropped.
std::vector<std::string_view> split_unicode_white_space(std::string_view text);
// The same, handing each piece to f instead of collecting them.
void for_each_white_space_piece(std::string_view text, const std::function<void(std::string_view)>& f);

// Splits at the first white-space code point into what stands before it and
// everything after it; false when there is none.
bool split_at_first_white_space(std::string_view text, std::string_view& head, std::string_view& rest);

}  // namespace quillaven
