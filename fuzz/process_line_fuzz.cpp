// libFuzzer target: any bytes as the output of `ps -axo pid=,ucomm=,command=`.
// The scanner's reading of it must agree with a plain, slow reading written
// from the rules (split at code points, no fast paths), and what it reads must
// go through the match keys and matching without harm: a rule labelled with a
// process's name matches that process.
// Built with -DQUILLAVEN_FUZZ=ON (clang).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enforce/scanner.h"
#include "sys/text.h"

namespace {

using namespace quillaven;

// Code point at a time over valid UTF-8.
bool white_at(std::string_view text, std::size_t& pos) {
  return is_unicode_white_space(next_code_point(text, pos));
}

std::string_view slow_trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!white_at(text, next)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view slow_trim(std::string_view text) {
  text = slow_trim_start(text);
  std::size_t end = 0, pos = 0;
  while (pos < text.size())
    if (!white_at(text, pos)) end = pos;
  return text.substr(0, end);
}

bool slow_split(std::string_view text, std::string_view& head, std::string_view& rest) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t here = pos;
    if (white_at(text, pos)) {
      head = text.substr(0, here);
      rest = text.substr(pos);
      return true;
    }
  }
  return false;
}

std::optional<ProcessInfo> slow_parse_line(std::string_view line) {
  line = slow_trim_start(line);
  std::string_view pid_text, after;
  if (!slow_split(line, pid_text, after)) return std::nullopt;
  if (!pid_text.empty() && pid_text.front() == '+') pid_text.remove_prefix(1);
  if (pid_text.empty()) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : pid_text) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    if (pid > 0xFFFFFFFFu) return std::nullopt;
  }
  ProcessInfo info;
  info.pid = static_cast<std::uint32_t>(pid);
  std::string_view name, rest;
  if (slow_split(after, name, rest)) {
    info.name = std::string(name);
    info.command = std::string(slow_trim(rest));
  } else {
    info.name = std::string(after);
  }
  return info;
}

std::vector<ProcessInfo> slow_parse_list(std::string_view output) {
  const std::string text = decode_utf8_lossy(output);
  std::vector<ProcessInfo> rows;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto row = slow_parse_line(line)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  // A single line as given, valid UTF-8 or not: no crash, and for valid text
  // the same row as the slow reading.
  const auto direct = parse_process_line(raw);
  if (is_valid_utf8(raw) && direct != slow_parse_line(raw)) std::abort();

  const std::vector<ProcessInfo> rows = parse_process_list(raw);
  if (rows != slow_parse_list(raw)) std::abort();

  std::vector<AppRule> rules;
  for (const ProcessInfo& p : rows) {
    if (!is_valid_utf8(p.name) || !is_valid_utf8(p.command)) std::abort();
    for (const std::string& token : command_tokens(p.command))
      if (!is_valid_utf8(token)) std::abort();
    if (!is_valid_utf8(normalize_name(p.name))) std::abort();
    if (rules.size() < 8) rules.push_back(AppRule{std::nullopt, p.name, {p.command}, {}});
  }

  const std::vector<RuleMatch> matches = match_processes(rows, rules);
  std::vector<bool> seen(rules.size() * rows.size(), false);
  for (const RuleMatch& m : matches) {
    if (m.rule >= rules.size() || m.process >= rows.size()) std::abort();
    if (seen[m.rule * rows.size() + m.process]) std::abort();  // at most once per pair
    seen[m.rule * rows.size() + m.process] = true;
  }
  // Rule r was labelled with row r's name: its key equals that row's name key.
  for (std::size_t r = 0; r < rules.size(); ++r)
    if (!seen[r * rows.size() + r]) std::abort();
  return 0;
}
