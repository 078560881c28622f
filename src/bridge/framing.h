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

// The receive buffer of one connection: nothing past this many bytes is read.
inline constexpr std::size_t kMaxRequestBytes = 1048576;

// Position just after the first blank line (an empty line or a lone "\r",
// lines ended by "\n"), i.e. where the header block ends; npos while no blank
// line has arrived. Scanning may start at `from` (bytes before it were already
// searched), which keeps repeated calls on a growing buffer linear.
std::size_t find_head_end(std::string_view received, std::size_t from = 0);

// The value of the first Content-Length field of the header block, when it is
// a plain decimal number; larger numbers than fit are clamped to SIZE_MAX.
std::optional<std::size_t> declared_content_length(std::string_view head);

// How many bytes make up the request judging by what has arrived: nullopt
// while the header block is incomplete, else the header block plus the
// declared body length (uncapped; callers stop at kMaxRequestBytes).
std::optional<std::size_t> expected_request_size(std::string_view received);

// The text up to the first line feed, without a carriage return before it.
std::string_view request_line(std::string_view text);

// The text between the first "\r\n\r\n" and the next one (or the end);
// empty without any "\r\n\r\n".
std::string_view request_body(std::string_view text);

// Who may talk to the bridge. A page of any web site can reach a loopback
// port, so requests that carry a web origin or a foreign host name are refused
// before any route runs; local tools send neither header and pass.
enum class SenderCheck { allowed, forbidden_origin, forbidden_host };
SenderCheck check_sender(std::string_view text);

// True for "127.0.0.1" or "localhost" (any case), optionally with ":port".
bool is_loopback_host(std::string_view host);

std::string_view reason_phrase(std::uint16_t status);

// One complete answer: status line, the fixed header block, the body.
std::string build_response(std::uint16_t status, std::string_view body);

// {"ok":false,"error":<message>} with the message escaped as a JSON string.
std::string error_body(std::string_view message);

}  // namespace quillaven
