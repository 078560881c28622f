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

TEST(Framing, RequestBody) {
  struct Case {
    std::string_view text, body;
  } cases[] = {
      {"POST /session HTTP/1.1\r\n", ""},
      {"POST /session HTTP/1.1\r\nA: b\r\n\r\n{\"x\":1}", "{\"x\":1}"},
      {"POST /session HTTP/1.1\r\n\r\nfirst\r\n\r\nsecond", "first"},  // cut at the next blank line
      {"POST /session HTTP/1.1\n\n{\"x\":1}", ""},                     // bare line feeds: no body
      {"POST /session HTTP/1.1\r\n\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(request_body(c.text), c.body) << c.text;
}

TEST(Framing, ExpectedRequestSize) {
  const std::string head = "POST /session HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    std::string text;
    std::optional<std::size_t> size;
  } cases[] = {
      {"", std::nullopt},
      {"GET /status HTTP/1.1\r\n", std::nullopt},
      {"GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r", std::nullopt},
      {"GET /status HTTP/1.1\r\n\r\n", 24},
      {"GET /status HTTP/1.1\n\n", 22},
      {"GET /status HTTP/1.1\r\n\n", 23},
      {"\r\n", 2},
      {"\n", 1},
      {head + "Content-Length: 5\r\n\r\n", head.size() + 21 + 5},
      {head + "content-LENGTH:\t 12 \r\n\r\n", head.size() + 24 + 12},
      {head + "Content-Length: 12abc\r\n\r\n", head.size() + 25},  // not a number: no body awaited
      {head + "Content-Length: -1\r\n\r\n", head.size() + 22},
      {head + "Content-Length: 3\r\nContent-Length: 9\r\n\r\n", head.size() + 40 + 3},  // the first counts
      {head + "\r\nContent-Length: 9\r\n\r\n", head.size() + 2},  // after the blank line: body, not header
      {head + "Content-Length: 99999999999999999999999999\r\n\r\n", std::numeric_limits<std::size_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(expected_request_size(c.text), c.size) << c.text;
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
            "Content-Length: 2\r\n"
            "\r\n"
            "{}");
  EXPECT_EQ(build_response(403, error_body("forbidden_origin")),
            "HTTP/1.1 403 Forbidden\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: GET,POST,OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 39\r\n"
            "\r\n"
            R"({"ok":false,"error":"forbidden_origin"})");
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(400), "Bad Request");
  EXPECT_EQ(reason_phrase(404), "Not Found");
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
