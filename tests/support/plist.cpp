#include "support/plist.h"

#include <sstream>
#include <string_view>

#include "sys/process.h"

namespace quillaven::test {

namespace {

std::string decode_entities(std::string text) {
  const std::pair<std::string_view, std::string_view> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : entities) {
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + character.size()))
      text.replace(at, entity.size(), character);
  }
  return text;
}

// The text between <tag> and </tag> on a line of plistutil's own layout.
std::optional<std::string> element(std::string_view line, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  const size_t start = line.find(open), end = line.rfind(close);
  if (start == std::string_view::npos || end == std::string_view::npos || end < start + open.size()) return std::nullopt;
  return decode_entities(std::string(line.substr(start + open.size(), end - start - open.size())));
}

}  // namespace

std::optional<PlistValues> parse_plist(const fs::path& file) {
  // XML to binary makes the parser read every element; binary to XML gives
  // its own regular layout (one element per line, only &, < and > escaped).
  TempDir work;
  const fs::path binary = work.path / "list.bin";
  ProcessOptions quiet;
  quiet.capture_stdout = true;
  quiet.capture_stderr = true;
  // plistutil exits 0 even when it cannot parse: what it wrote tells.
  const ProcessResult to_binary = run_process({"plistutil", "-i", file.string(), "-o", binary.string(), "-f", "bin"}, quiet);
  std::error_code ec;
  if (!to_binary.success() || !fs::is_regular_file(binary, ec) || fs::file_size(binary, ec) == 0) return std::nullopt;
  const ProcessResult to_xml = run_process({"plistutil", "-i", binary.string(), "-f", "xml"}, quiet);
  if (!to_xml.success()) return std::nullopt;

  PlistValues values;
  std::istringstream lines(to_xml.output);
  std::string line, key;
  int depth = 0;  // 1 inside the top dictionary, 2 inside one of its arrays
  while (std::getline(lines, line)) {
    if (line == "<dict>" || line.find("<array>") != std::string::npos || line.find("<dict>") != std::string::npos) {
      ++depth;
      if (depth == 2 && line.find("<array>") != std::string::npos) values[key];
      continue;
    }
    if (line.find("</array>") != std::string::npos || line.find("</dict>") != std::string::npos) {
      --depth;
      continue;
    }
    if (const auto k = element(line, "key"); k && depth == 1) {
      key = *k;
    } else if (const auto v = element(line, "string"); v && (depth == 1 || depth == 2)) {
      values[key].push_back(*v);
    } else if (line.find("<string/>") != std::string::npos) {
      values[key].push_back("");
    } else if (line.find("<true/>") != std::string::npos || line.find("<false/>") != std::string::npos) {
      values[key].push_back(line.find("<true/>") != std::string::npos ? "true" : "false");
    }
  }
  return values;
}

}  // namespace quillaven::test
