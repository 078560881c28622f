/*
 * Turns the bytes a connection has received into a request frame, and builds the bytes of the
 * answers. find_head_end finds the blank line that ends the header block, and declared_body_length
 * reads the Content-Length fields through for_each_field. advance_frame joins the two into a
 * RequestFrame that is kept between calls on the same growing buffer; frame_request is a single
 * such call on all the bytes. request_head and request_body cut the buffer by that frame,
 * check_sender walks the same fields for Origin and Host, and build_response and error_body write
 * the answer text.
 */
#include "bridge/framing.h"

#include <limits>

#include "core/records.h"

namespace quillaven {

namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Calls f(name, value) for each field line of the header block: the lines
// after the request line up to the first blank line (or the end of the text).
// Lines without a colon are skipped.
template <class F>
void for_each_field(std::string_view text, F&& f) {
  std::size_t pos = text.find('\n');
  // A text whose first line is empty has no fields at all, which matches find_head_end ending such
  // a head after its first line.
  if (pos == std::string_view::npos || request_line(text).empty()) return;
  ++pos;
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The blank line ends the fields, so no body byte is ever read as a header field.
    if (line.empty()) return;
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos)
      f(line.substr(0, colon), trim_ows(line.substr(colon + 1)));
    // Without a blank line, a last line that has no line feed is still passed to f.
    if (eol == std::string_view::npos) return;
    pos = eol + 1;
  }
}

}  // namespace

std::size_t find_head_end(std::string_view received, std::size_t from) {
  const std::size_t n = received.size();
  // A blank first line ends the (empty) header block at once.
  if (from == 0) {
    if (n >= 1 && received[0] == '\n') return 1;
    if (n >= 2 && received[0] == '\r' && received[1] == '\n') return 2;
  }
  // Each hit is a line feed followed by an empty or lone-"\r" line. For "GET / HTTP/1.1\r\n\r\n",
  // i is 15, bytes 16 and 17 are "\r\n", and the result is 18, the whole length.
  for (std::size_t i = received.find('\n', from); i != std::string_view::npos; i = received.find('\n', i + 1)) {
    if (i + 1 < n && received[i + 1] == '\n') return i + 2;
    if (i + 2 < n && received[i + 1] == '\r' && received[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

namespace {

// A decimal number, clamped to SIZE_MAX; nullopt unless all digits.
std::optional<std::size_t> parse_decimal(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  std::size_t n = 0;
  for (char c : s) {
    const auto digit = static_cast<std::size_t>(c - '0');
    // This tests n*10+digit > SIZE_MAX without overflowing. The clamped value then fails the room
    // check in advance_frame as too_large.
    if (n > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::numeric_limits<std::size_t>::max();
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace

std::optional<std::size_t> declared_body_length(std::string_view head) {
  std::optional<std::size_t> length;
  bool bad = false;
  for_each_field(head, [&](std::string_view name, std::string_view value) {
    if (bad || !ascii_iequal(name, "content-length")) return;
    // A field may repeat, or list its value more than once; all must agree.
    for (;;) {
      const std::size_t comma = value.find(',');
      const auto n = parse_decimal(trim_ows(value.substr(0, comma)));
      if (!n || (length && *length != *n)) {
        bad = true;
        return;
      }
      length = n;
      if (comma == std::string_view::npos) return;
      value.remove_prefix(comma + 1);
    }
  });
  if (bad) return std::nullopt;
  return length.value_or(0);
}

Framing advance_frame(RequestFrame& frame, std::string_view received) {
  // A settled frame never changes again, so repeated calls after whole or an error are harmless.
  if (frame.state != Framing::partial) return frame.state;
  if (frame.head_size == 0) {
    // The blank line may begin up to two bytes before the new ones.
    const std::size_t from = frame.searched >= 2 ? frame.searched - 2 : 0;
    const std::size_t head_end = find_head_end(received, from);
    // The next call rescans only the last two of these bytes.
    frame.searched = received.size();
    if (head_end == std::string_view::npos) {
      // No blank line within kMaxRequestBytes means the head alone can never fit.
      if (received.size() >= kMaxRequestBytes) frame.state = Framing::too_large;
      return frame.state;
    }
    if (head_end > kMaxRequestBytes) return frame.state = Framing::too_large;
    const auto body = declared_body_length(received.substr(0, head_end));
    if (!body) return frame.state = Framing::bad_length;
    // Written as a subtraction because head_end + *body could overflow with a clamped length;
    // head_end is at most kMaxRequestBytes here.
    if (*body > kMaxRequestBytes - head_end) return frame.state = Framing::too_large;
    frame.head_size = head_end;
    frame.size = head_end + *body;
  }
  // For example, a 100-byte head with Content-Length 20 is whole at 120 bytes or more. Bytes past
  // size are not part of the request.
  if (received.size() >= frame.size) frame.state = Framing::whole;
  return frame.state;
}

RequestFrame frame_request(std::string_view received) {
  RequestFrame frame;
  advance_frame(frame, received);
  return frame;
}

std::string_view request_head(std::string_view received, const RequestFrame& frame) {
  // head_size stays 0 until the head has ended, so the head is empty before then.
  return received.substr(0, frame.head_size);
}

std::string_view request_body(std::string_view received, const RequestFrame& frame) {
  if (frame.state != Framing::whole) return {};
  return received.substr(frame.head_size, frame.size - frame.head_size);
}

std::string_view request_line(std::string_view text) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return text;
  std::string_view line = text.substr(0, lf);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_loopback_host(std::string_view host) {
  const std::size_t colon = host.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    // A colon needs one to five digits after it. "localhost:" is refused, and so is a second
    // colon, because it is not a digit.
    if (!all_digits(port) || port.size() > 5) return false;
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || ascii_iequal(host, "localhost");
}

SenderCheck check_sender(std::string_view text) {
  bool bad_origin = false;
  bool bad_host = false;
  for_each_field(text, [&](std::string_view name, std::string_view value) {
    if (ascii_iequal(name, "origin")) {
      // Each Origin field must pass; an empty value fails. An origin failure outranks a host
      // failure in the result.
      if (!value.starts_with("chrome-extension://")) bad_origin = true;
    } else if (ascii_iequal(name, "host")) {
      if (!is_loopback_host(value)) bad_host = true;
    }
  });
  if (bad_origin) return SenderCheck::forbidden_origin;
  if (bad_host) return SenderCheck::forbidden_host;
  return SenderCheck::allowed;
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    default:
      // An unlisted status gets an empty phrase, and its status line ends in "NNN \r\n".
      return "";
  }
}

std::string build_response(std::uint16_t status, std::string_view body) {
  constexpr std::string_view fixed =
      "Access-Control-Allow-Origin: *\r\n"
      "Access-Control-Allow-Methods: GET,POST,OPTIONS\r\n"
      "Access-Control-Allow-Headers: Content-Type\r\n"
      "Content-Type: application/json; charset=utf-8\r\n"
      "Connection: close\r\n"
      "Content-Length: ";
  const std::string length = std::to_string(body.size());
  const std::string_view reason = reason_phrase(status);
  std::string out;
  out.reserve(16 + reason.size() + fixed.size() + length.size() + 4 + body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason;
  out += "\r\n";
  out += fixed;
  // Content-Length is the last field, so the head always ends in "Content-Length: n" followed by
  // the blank line.
  out += length;
  out += "\r\n\r\n";
  out += body;
  return out;
}

std::string error_body(std::string_view message) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = std::string(message);
  return dump_compact(j);
}

}  // namespace quillaven
