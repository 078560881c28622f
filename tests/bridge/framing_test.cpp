// Request framing and answer bytes, without sockets.
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "bridge/framing.h"

namespace quillaven {
namespace {

constexpr auto npos = std::string_view::npos;

TEST(Framing, RequestLine) {
  struct Case {
    std::string_view text, line;
  } cases[] = {
      {"", ""},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "GET /status HTTP/1.1"},
      {"GET /status HTTP/1.1\nHost: x\n\n", "GET /status HTTP/1.1"},
      {"GET /status HTTP/1.1\r", "GET /status HTTP/1.1\r"},  // no line feed: kept whole
      {"\r\nGET /status HTTP/1.1\r\n", ""},
      {"A\r\r\n", "A\r"},  // only one carriage return is removed
  };
  for (const auto& c : cases) EXPECT_EQ(request_line(c.text), c.line) << c.text;
}

// What a complete read makes of a request: whole only with its blank line and
// every declared body byte; the body is exactly those bytes.
TEST(Framing, FrameOfACompleteRead) {
  const std::string head = "POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string big(kMaxRequestBytes, 'x');
  struct Case {
    std::string text;
    Framing state;
    std::string body;  // when whole
  } cases[] = {
      {"", Framing::partial, ""},
      {"GET /status HTTP/1.1\r\n", Framing::partial, ""},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r", Framing::partial, ""},
      {"GET /status HTTP/1.1\r\n\r\n", Framing::whole, ""},
      {"GET /status HTTP/1.1\n\n", Framing::whole, ""},
      {"\r\n", Framing::whole, ""},
      // Without Content-Length there is no body, whatever follows.
      {"POST /stop HTTP/1.1\r\n\r\n{\"x\":1}", Framing::whole, ""},
      {head + "Content-Length: 7\r\n\r\n{\"x\":1}", Framing::whole, "{\"x\":1}"},
      {head + "content-LENGTH:\t 7 \r\n\r\n{\"x\":1}trailing", Framing::whole, "{\"x\":1}"},
      // A blank line inside the body is body.
      {head + "Content-Length: 13\r\n\r\n{\r\n\r\n\"x\":1\r\n}", Framing::whole, "{\r\n\r\n\"x\":1\r\n}"},
      {head + "Content-Length: 2\n\n{}", Framing::whole, "{}"},  // bare line feeds
      {head + "Content-Length: 8\r\n\r\n{\"x\":1}", Framing::partial, ""},  // a byte short
      {head + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc", Framing::whole, "abc"},
      {head + "Content-Length: 3, 3\r\n\r\nabc", Framing::whole, "abc"},
      {head + "Content-Length: 3\r\nContent-Length: 9\r\n\r\nabc", Framing::bad_length, ""},
      {head + "Content-Length: 3, 4\r\n\r\nabc", Framing::bad_length, ""},
      {head + "Content-Length: 12abc\r\n\r\n", Framing::bad_length, ""},
      {head + "Content-Length: -1\r\n\r\n", Framing::bad_length, ""},
      {head + "Content-Length: +1\r\n\r\nx", Framing::bad_length, ""},
      {head + "Content-Length:\r\n\r\n", Framing::bad_length, ""},
      {head + "Content-Length: 0x10\r\n\r\n", Framing::bad_length, ""},
      {head + "\r\nContent-Length: 9\r\n\r\n", Framing::whole, ""},  // after the blank line: body, not header
      {head + "Content-Length: 99999999999999999999999999\r\n\r\n", Framing::too_large, ""},
      {head + "Content-Length: " + std::to_string(kMaxRequestBytes) + "\r\n\r\n", Framing::too_large, ""},
      {"GET /status HTTP/1.1\r\nX: " + big, Framing::too_large, ""},  // no end of head within the bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(nlohmann::json(c.text.substr(0, 120)).dump());
    const RequestFrame frame = frame_request(c.text);
    EXPECT_EQ(frame.state, c.state);
    if (c.state == Framing::whole) {
      EXPECT_EQ(request_body(c.text, frame), c.body);
    }
  }
  // The largest request that fits is whole; bytes after its body are not part of it.
  const std::string fits_head =
      head + "Content-Length: " + std::to_string(kMaxRequestBytes - head.size() - 27) + "\r\n\r\n";
  ASSERT_EQ(fits_head.size(), head.size() + 27);
  const std::string fits = fits_head + std::string(kMaxRequestBytes - fits_head.size(), 'b');
  EXPECT_EQ(frame_request(fits).state, Framing::whole);
  EXPECT_EQ(frame_request(fits + "b").size, kMaxRequestBytes);
}

// Bytes arriving one by one are framed as one read of them all is, the
// request's size known from the end of its head on.
TEST(Framing, FrameOfTrickledBytes) {
  const std::string request = "POST /session HTTP/1.1\r\nContent-Length: 6\r\n\r\n{\r\n\r\n}";
  RequestFrame frame;
  for (std::size_t len = 1; len < request.size(); ++len) {
    ASSERT_EQ(advance_frame(frame, std::string_view(request).substr(0, len)), Framing::partial) << len;
    if (len >= request.size() - 6) {
      EXPECT_EQ(frame.size, request.size());
    }
  }
  EXPECT_EQ(advance_frame(frame, request), Framing::whole);
  EXPECT_EQ(request_body(request, frame), "{\r\n\r\n}");
  EXPECT_EQ(request_head(request, frame), request.substr(0, request.size() - 6));
  EXPECT_EQ(request_line(request_head(request, frame)), "POST /session HTTP/1.1");
}

// The reader resumes its search for the blank line two bytes before the end
// of what it had; that must find the same end as one search of everything.
TEST(Framing, HeadEndFoundAlsoWhenBytesTrickleIn) {
  std::mt19937 rng(4517);
  const std::string_view pieces[] = {"\r", "\n", "\r\n", "a", "GET /status HTTP/1.1", ": ", "\r\n\r\n"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += pieces[rng() % std::size(pieces)];
    const std::size_t whole = find_head_end(text);
    std::size_t incremental = npos;
    for (std::size_t len = 1; len <= text.size() && incremental == npos; ++len)
      incremental = find_head_end(std::string_view(text).substr(0, len), len >= 3 ? len - 3 : 0);
    // Resuming at len-3 where the previous length was len-1 is the reader's "old length minus two".
    EXPECT_EQ(incremental, whole) << nlohmann::json(text).dump();
  }
}

TEST(Framing, SenderCheck) {
  const std::string line = "POST /session HTTP/1.1\r\n";
  struct Case {
    std::string headers;
    SenderCheck result;
  } cases[] = {
      {"", SenderCheck::allowed},
      {"Host: 127.0.0.1:4517\r\n", SenderCheck::allowed},
      {"Host: 127.0.0.1\r\n", SenderCheck::allowed},
      {"Host: localhost:4517\r\n", SenderCheck::allowed},
      {"host: LocalHost\r\n", SenderCheck::allowed},
      {"Host: 127.0.0.1:4517\r\nOrigin: chrome-extension://ndoeghaecnfpkhlmcajkdmlfmkmjbibp\r\n",
       SenderCheck::allowed},
      {"Origin: http://localhost:3000\r\n", SenderCheck::forbidden_origin},
      {"ORIGIN: https://evil.example\r\n", SenderCheck::forbidden_origin},
      {"Origin: null\r\n", SenderCheck::forbidden_origin},
      {"Origin:\r\n", SenderCheck::forbidden_origin},
      {"Origin: Chrome-Extension://abc\r\n", SenderCheck::forbidden_origin},
      {"Origin: chrome-extension://abc\r\nOrigin: http://evil.example\r\n", SenderCheck::forbidden_origin},
      {"Host: evil.example:4517\r\n", SenderCheck::forbidden_host},
      {"Host: 127.0.0.1.evil.example\r\n", SenderCheck::forbidden_host},
      {"Host: localhost.\r\n", SenderCheck::forbidden_host},
      {"Host: 127.0.0.1:\r\n", SenderCheck::forbidden_host},
      {"Host: 127.0.0.1:4517:1\r\n", SenderCheck::forbidden_host},
      {"Host: [::1]:4517\r\n", SenderCheck::forbidden_host},
      {"Host:\r\n", SenderCheck::forbidden_host},
      {"Host: evil.example\r\nOrigin: http://evil.example\r\n", SenderCheck::forbidden_origin},
      // Only the header block counts: the same words in the body are data.
      {"\r\nOrigin: http://evil.example\r\nHost: evil.example\r\n", SenderCheck::allowed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_sender(line + c.headers + "\r\n"), c.result) << c.headers;
    // Bare line feeds separate header lines just as well.
    std::string lf = line + c.headers + "\r\n";
    for (std::size_t p; (p = lf.find("\r\n")) != npos;) lf.replace(p, 2, "\n");
    EXPECT_EQ(check_sender(lf), c.result) << c.headers;
  }
  // A blank request line ends the header block before it starts.
  EXPECT_EQ(check_sender("\r\nOrigin: http://evil.example\r\n\r\n"), SenderCheck::allowed);
}

TEST(Framing, AnswerBytes) {
  EXPECT_EQ(build_response(204, "{}"),
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: GET,POST,OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Content-Length: 2\r\n"
            "\r\n"
            "{}");
  EXPECT_EQ(build_response(403, error_body("forbidden_origin")),
            "HTTP/1.1 403 Forbidden\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: GET,POST,OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Connection: close\r\n"
            "Content-Length: 39\r\n"
            "\r\n"
            R"({"ok":false,"error":"forbidden_origin"})");
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(400), "Bad Request");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(413), "Content Too Large");
}

TEST(Framing, ErrorBodyIsJsonWhateverTheMessageHolds) {
  for (const std::string& message : {std::string("plain"), std::string("a \"quoted\" \\ back\\slash"),
                                    std::string("ctl \x01\t\n"), std::string("bad utf-8 \xC3(")}) {
    const std::string body = error_body(message);
    ASSERT_TRUE(nlohmann::json::accept(body)) << body;
    const auto j = nlohmann::ordered_json::parse(body);
    EXPECT_EQ(j.dump(), body) << "two members, compact, ok first";
    EXPECT_EQ(j.at("ok"), false);
    EXPECT_TRUE(j.at("error").is_string());
  }
  EXPECT_EQ(error_body("a\"b\\c"), R"({"ok":false,"error":"a\"b\\c"})");
}

}  // namespace
}  // namespace quillaven
