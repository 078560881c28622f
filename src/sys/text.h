// UTF-8 text helpers: lossy decoding, validation, and the Unicode rules for
// lower-casing and white space (from ICU, not tables of our own).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillaven {

bool is_valid_utf8(std::string_view bytes);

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

}  // namespace quillaven
