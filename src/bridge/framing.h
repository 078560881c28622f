// The bridge's message framing: where a request ends, its request line and
// body, the few header fields the bridge looks at, and the bytes of an answer.
// Pure functions on text, so that they can be tested and fuzzed without sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillaven {

// The largest request the bridge takes, head and body together.
inline constexpr std::size_t kMaxRequestBytes = 1048576;

// What the bytes received so far make of a request. One request per
// connection: it is routed only when whole, that is when its head has ended
// with a blank line and every byte its Content-Length declares has arrived.
enum class Framing {
  partial,     // more is due; should the stream end now, the request is incomplete
  whole,       // head and body are all there
  too_large,   // it cannot fit into kMaxRequestBytes
  bad_length,  // Content-Length is not a decimal number, or its fields disagree
};

// Where a request stands, kept between calls while its bytes arrive.
struct RequestFrame {
  Framing state = Framing::partial;
  std::size_t head_size = 0;  // the head with its blank line, once it ended
  std::size_t size = 0;       // head and body, once the head ended
  std::size_t searched = 0;   // bytes already searched for the blank line
};

// Updates frame for the bytes received so far: the same buffer each time,
// grown at its end. Each byte is searched once, however the bytes trickle in.
Framing advance_frame(RequestFrame& frame, std::string_view received);

// The frame of bytes that are all there is (the stream ended after them).
RequestFrame frame_request(std::string_view received);

// The head (request line and header fields, with the blank line) and the body
// (exactly the declared bytes) of a whole request.
std::string_view request_head(std::string_view received, const RequestFrame& frame);
std::string_view request_body(std::string_view received, const RequestFrame& frame);

// Position just after the first blank line (an empty line or a lone "\r",
// lines ended by "\n"), i.e. where the header block ends; npos while no blank
// line has arrived. Scanning may start at `from` (bytes before it were already
// searched), which keeps repeated calls on a growing buffer linear.
std::size_t find_head_end(std::string_view received, std::size_t from = 0);

// The body length a header block declares: 0 without Content-Length; nullopt
// when a value is not a plain decimal number or the values of several fields
// (or of a comma-separated list) differ. Numbers larger than fit are clamped
// to SIZE_MAX.
std::optional<std::size_t> declared_body_length(std::string_view head);

// The text up to the first line feed, without a carriage return before it.
std::string_view request_line(std::string_view text);

// Who may talk to the bridge. A page of any web site can reach a loopback
// port, so requests that carry a web origin or a foreign host name are refused
// before any route runs; local tools send neither header and pass. Only the
// header block of the text counts.
enum class SenderCheck { allowed, forbidden_origin, forbidden_host };
SenderCheck check_sender(std::string_view text);

// True for "127.0.0.1" or "localhost" (any case), optionally with ":port".
bool is_loopback_host(std::string_view host);

std::string_view reason_phrase(std::uint16_t status);

// One complete answer: status line, the fixed header block, the body. The
// connection is closed after every answer, and the answer says so.
std::string build_response(std::uint16_t status, std::string_view body);

// {"ok":false,"error":<message>} with the message escaped as a JSON string.
std::string error_body(std::string_view message);

}  // namespace quillaven
