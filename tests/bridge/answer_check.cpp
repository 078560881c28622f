/*
 * Parses one raw bridge answer for tests. It splits at the first blank line and reads the
 * three-digit status, which must be in the table of allowed reasons. It then rebuilds the exact
 * header block the bridge sends, with the Content-Length taken from the bytes after the blank
 * line. An unknown status, any header difference or a body that is not JSON gives nullopt, with
 * the cause written to why when the caller passed a pointer.
 */
#include "answer_check.h"

#include <map>

#include <nlohmann/json.hpp>

namespace quillaven::test {

namespace {

// Stores the message only when the caller asked for one, so each error path returns in one
// statement.
std::optional<ParsedAnswer> fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return std::nullopt;
}

}  // namespace

std::optional<ParsedAnswer> parse_answer(std::string_view raw, std::string* why) {
  static const std::map<int, std::string> reasons{
      {200, "OK"},        {204, "No Content"}, {400, "Bad Request"},
      {403, "Forbidden"}, {404, "Not Found"},  {413, "Content Too Large"}};
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return fail(why, "no end of header block");
  // The head keeps the last header line's CRLF (head_end + 2), so it can be compared byte for byte
  // with expected, whose every line ends in CRLF.
  const std::string_view head = raw.substr(0, head_end + 2);
  ParsedAnswer a;
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 13) return fail(why, "bad status line");
  a.status = std::stoi(std::string(head.substr(9, 3)));
  const auto it = reasons.find(a.status);
  if (it == reasons.end()) return fail(why, "unexpected status");
  a.reason = it->second;
  a.body = std::string(raw.substr(head_end + 4));
  // Content-Length comes from the bytes actually present: a body "{}" expects "Content-Length: 2",
  // so extra or missing body bytes make the header comparison fail.
  const std::string expected = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason +
                               "\r\n"
                               "Access-Control-Allow-Origin: *\r\n"
                               "Access-Control-Allow-Methods: GET,POST,OPTIONS\r\n"
                               "Access-Control-Allow-Headers: Content-Type\r\n"
                               "Content-Type: application/json; charset=utf-8\r\n"
                               "Connection: close\r\n"
                               "Content-Length: " +
                               std::to_string(a.body.size()) + "\r\n";
  if (head != expected) return fail(why, "header block differs: " + std::string(head));
  if (!nlohmann::json::accept(a.body)) return fail(why, "body is not JSON: " + a.body);
  return a;
}

}  // namespace quillaven::test
