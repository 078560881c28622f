#include "enforce/app_identity.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include <plist/plist.h>

#include "sys/file_stamp.h"
#include "sys/files.h"
#include "sys/process_table.h"
#include "sys/text.h"

namespace quillaven {

namespace fs = std::filesystem;

namespace {

// Real Info.plist files are a few kilobytes.
constexpr std::size_t kInfoPlistLimit = 1 << 20;
// Bundles remembered per thread; past that the memory starts again (a
// machine runs far fewer apps).
constexpr std::size_t kKnownBundlesKept = 1024;

struct KnownBundle {
  FileStamp stamp;
  std::optional<std::string> identifier;
};

std::unordered_map<std::string, KnownBundle>& known_bundles() {
  thread_local std::unordered_map<std::string, KnownBundle> known;
  return known;
}

// CFBundleIdentifier of a whole property list text. plist_from_bin and
// plist_from_xml keep their arguments across libplist's versions (2.2 on
// Debian, 2.6 on Homebrew), where plist_from_memory does not.
std::optional<std::string> identifier_in(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(text.size());
  plist_t root = nullptr;
  if (plist_is_binary(text.data(), length)) {
    plist_from_bin(text.data(), length, &root);
  } else {
    plist_from_xml(text.data(), length, &root);
  }
  if (!root) return std::nullopt;
  const std::unique_ptr<void, void (*)(plist_t)> owned(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  const plist_t item = plist_dict_get_item(root, "CFBundleIdentifier");
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  std::uint64_t size = 0;
  const char* value = plist_get_string_ptr(item, &size);
  if (!value || size == 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

}  // namespace

std::optional<std::string> bundle_identifier(const fs::path& bundle) {
  const fs::path info = bundle / "Contents" / "Info.plist";
  const std::optional<FileStamp> stamp = file_stamp(info);
  auto& known = known_bundles();
  if (!stamp) {
    known.erase(info.native());
    return std::nullopt;
  }
  if (const auto it = known.find(info.native()); it != known.end() && it->second.stamp == *stamp)
    return it->second.identifier;
  std::string text;
  std::optional<std::string> identifier;
  if (read_regular_file(info, text, kInfoPlistLimit)) identifier = identifier_in(text);
  // A file changed within its clock's tick may change again unseen: read anew.
  if (!stamp->changed_lately()) {
    if (known.size() >= kKnownBundlesKept) known.clear();
    known[info.native()] = KnownBundle{*stamp, identifier};
  }
  return identifier;
}

std::vector<std::string> enclosing_bundle_identifiers(std::string_view executable) {
  std::vector<std::string> identifiers;
  // Innermost first: from the end of the path towards its start.
  for (std::size_t end = executable.size(); end > 0;) {
    const std::size_t slash = executable.rfind('/', end - 1);
    if (slash == std::string_view::npos) break;
    const std::string_view folder = executable.substr(slash + 1, end - slash - 1);
    // ".app" alone is a hidden name, not a bundle.
    if (end < executable.size() && folder.size() > 4 && folder.ends_with(".app")) {
      if (auto id = bundle_identifier(fs::path(std::string(executable.substr(0, end)))))
        identifiers.push_back(std::move(*id));
    }
    end = slash;
  }
  return identifiers;
}

std::vector<std::string> process_bundle_identifiers(std::uint32_t pid) {
  const std::optional<std::string> executable = process_executable(pid);
  if (!executable || executable->find(".app/") == std::string::npos) return {};
  return enclosing_bundle_identifiers(*executable);
}

std::optional<std::string> matching_identifier(const std::vector<std::string>& wanted,
                                               const std::vector<std::string>& found) {
  for (const std::string& w : wanted)
    for (const std::string& f : found)
      if (equal_ignoring_ascii_case(w, f)) return w;
  return std::nullopt;
}

}  // namespace quillaven
