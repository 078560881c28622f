// Reading the bridge's answers back in tests: every answer must be the status
// line, the fixed header block (in its fixed order) and a body of exactly the
// declared length.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillaven::test {

struct ParsedAnswer {
  int status = 0;
  std::string reason;
  std::string body;
};

// nullopt (and why) unless raw is one well-formed bridge answer whose body is
// valid JSON.
std::optional<ParsedAnswer> parse_answer(std::string_view raw, std::string* why = nullptr);

}  // namespace quillaven::test
