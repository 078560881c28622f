/*
 * Validates and repairs UTF-8 with a decoder of its own, lower-cases through ICU case mapping, and
 * trims or splits text at Unicode white space. valid_sequence checks one sequence at a time
 * against the well-formed byte ranges, and both is_valid_utf8 and decode_utf8_lossy build on it.
 * The white-space functions all go through white_space_at, which answers ASCII from a table filled
 * once from ICU, decodes other bytes with next_code_point, and advances the position its callers
 * share.
 */
#include "sys/text.h"

#include <algorithm>
#include <array>
#include <memory>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

namespace quillaven {

namespace {

// Length of the valid UTF-8 sequence starting at i, or 0 and the number of
// bytes that make up the maximal invalid subpart.
size_t valid_sequence(std::string_view s, size_t i, size_t& invalid_len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // Lead bytes 0xC0, 0xC1, 0xF5 and above, and stray continuation bytes 0x80 to 0xBF all fall to
  // the last branch as one invalid byte.
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    // Only the second byte is narrowed: E0 from A0 and F0 from 90 reject overlong forms, ED up to
    // 9F rejects surrogates, and F4 up to 8F stays at or below U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    invalid_len = 1;
    return 0;
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      // A sequence cut off by the end counts the lead and the continuation bytes seen: "\xE2\x82"
      // at the end gives invalid_len 2 and a single U+FFFD.
      invalid_len = k;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[i + k]);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xBF;
    if (c < min || c > max) {
      // The offending byte is not counted, so it is examined again as the start of the next
      // sequence: "\xE2A" gives one U+FFFD and then keeps the A.
      invalid_len = k;
      return 0;
    }
  }
  return need;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t invalid = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = valid_sequence(bytes, i, invalid);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Copy the longest valid run in one go.
    size_t j = i, invalid = 0, n = 0;
    while (j < bytes.size() && (n = valid_sequence(bytes, j, invalid)) != 0) j += n;
    out.append(bytes.substr(i, j - i));
    if (j >= bytes.size()) break;
    // U+FFFD in UTF-8, then the maximal invalid subpart is skipped: "a\xFFb" becomes "a", U+FFFD,
    // "b".
    out.append("\xEF\xBF\xBD");
    i = j + invalid;
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  // Plain ASCII is by far the common case; Unicode lower-cases only A-Z there.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  // One case map per thread, opened once with the root locale.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &err));
  }();
  // Sixteen bytes of slack since lower-casing can lengthen the text; on overflow ICU reports the
  // length it needs in n, so the second attempt is sized exactly, and if that also fails the input
  // comes back unchanged.
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                           text.data(), static_cast<int32_t>(text.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    // Any other ICU failure returns the text as it was.
    if (U_FAILURE(err)) return std::string(text);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::string(text);
}

namespace {

// The White_Space property of the ASCII range, taken from ICU once: the process
// scanner classifies every character of a thousand command lines per pass,
// nearly all of them ASCII.
const std::array<bool, 128> kAsciiWhiteSpace = [] {
  std::array<bool, 128> t{};
  // Filled during static initialization, before any lookup.
  for (UChar32 c = 0; c < 128; ++c) t[static_cast<size_t>(c)] = u_isUWhiteSpace(c);
  return t;
}();

// Whether the code point at pos is white space; advances pos past it.
bool white_space_at(std::string_view text, size_t& pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    ++pos;
    return kAsciiWhiteSpace[b];
  }
  // Non-ASCII bytes are decoded whole; ill-formed ones become U+FFFD, which is not white space.
  return is_unicode_white_space(next_code_point(text, pos));
}

}  // namespace

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool is_ascii(std::string_view text) {
  unsigned char seen = 0;
  // Any byte with its high bit set leaves seen at 0x80 or more; the empty string is ASCII.
  for (char c : text) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

bool is_unicode_white_space(char32_t c) {
  if (c < 128) return kAsciiWhiteSpace[c];
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

char32_t next_code_point(std::string_view text, size_t& pos) {
  UChar32 c = 0;
  int32_t i = static_cast<int32_t>(pos);
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  pos = static_cast<size_t>(i);
  // U8_NEXT yields a negative value for ill-formed input and still advances i by at least one
  // byte.
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

std::string_view trim_start_unicode_white_space(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    // Only a copy of pos is advanced, so pos stays at the first code point that is not white
    // space.
    if (!white_space_at(text, next)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  text = trim_start_unicode_white_space(text);
  // An ASCII tail is trimmed from the back; anything else is walked from the
  // front, since UTF-8 is not decoded backwards here.
  while (!text.empty() && static_cast<unsigned char>(text.back()) < 0x80) {
    if (!kAsciiWhiteSpace[static_cast<unsigned char>(text.back())]) return text;
    text.remove_suffix(1);
  }
  // end marks the byte after the last non-white code point: "a" followed by U+3000 gives end 1, so
  // the result is "a".
  size_t end = 0, pos = 0;
  while (pos < text.size())
    if (!white_space_at(text, pos)) end = pos;
  return text.substr(0, end);
}

bool split_at_first_white_space(std::string_view text, std::string_view& head, std::string_view& rest) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t here = pos;
    if (white_space_at(text, pos)) {
      // head stops before the white-space code point and rest starts after it, so rest may still
      // begin with more white space.
      head = text.substr(0, here);
      rest = text.substr(pos);
      return true;
    }
  }
  return false;
}

void for_each_white_space_piece(std::string_view text, const std::function<void(std::string_view)>& f) {
  size_t start = 0, pos = 0;
  while (pos < text.size()) {
    const size_t here = pos;
    if (white_space_at(text, pos)) {
      // Consecutive white space would give empty pieces, which are skipped; start moves past each
      // white code point.
      if (here > start) f(text.substr(start, here - start));
      start = pos;
    }
  }
  // The text after the last white space, if any.
  if (text.size() > start) f(text.substr(start));
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  for_each_white_space_piece(text, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

}  // namespace quillaven
