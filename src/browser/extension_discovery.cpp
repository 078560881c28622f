#include "browser/extension_discovery.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "browser/extension_settings.h"
#include "core/store.h"

#ifndef QUILLAVEN_STORE_EXTENSION_ID
#error "QUILLAVEN_STORE_EXTENSION_ID comes from the build (CMake cache variable)"
#endif
#ifndef QUILLAVEN_STORE_PAGE_URL
#error "QUILLAVEN_STORE_PAGE_URL comes from the build (CMake cache variable)"
#endif

namespace quillaven {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreExtensionId = QUILLAVEN_STORE_EXTENSION_ID;

// Chrome's extension identifiers: 32 letters "a" to "p" (a hash written in base 16
// with the digits shifted to letters).
constexpr bool is_extension_id(std::string_view key) {
  if (key.size() != 32) return false;
  for (const char c : key) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

static_assert(is_extension_id(kStoreExtensionId),
              "QUILLAVEN_STORE_EXTENSION_ID must be 32 letters a to p");
static_assert(std::string_view(QUILLAVEN_STORE_PAGE_URL).ends_with("/" QUILLAVEN_STORE_EXTENSION_ID),
              "QUILLAVEN_STORE_PAGE_URL must end with the store identifier");

// Reads a whole regular file (symbolic links followed). Anything else -- missing,
// a folder, a pipe that would block, unreadable -- gives false. Checking the kind
// on the open descriptor leaves no gap for the file to change in between.
bool read_regular_file(const fs::path& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    out.clear();
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    for (;;) {
      if (done == out.size()) out.resize(out.size() + 65536);  // grew since fstat
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ok = false;
        break;
      }
    }
    out.resize(done);
  }
  ::close(fd);
  return ok;
}

struct ManifestTexts {
  std::string name;
  std::string description;
};

// Name and description from the manifest.json of an unpacked extension's folder.
// Chrome keeps no copy of the manifest in the settings of such an extension, only
// its `path`. Chrome itself tolerates a byte order mark and comments in this
// file, so they are tolerated here too. Anything unreadable gives empty texts.
ManifestTexts manifest_from_folder(const std::string& folder) {
  ManifestTexts texts;
  std::string text;
  // A NUL would cut the path short and point at some other file.
  if (folder.find('\0') != std::string::npos) return texts;
  if (!read_regular_file(fs::path(folder) / "manifest.json", text)) return texts;
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const nlohmann::json manifest =
      nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
  if (!manifest.is_object()) return texts;
  if (const auto it = manifest.find("name"); it != manifest.end() && it->is_string())
    texts.name = it->get<std::string>();
  if (const auto it = manifest.find("description"); it != manifest.end() && it->is_string())
    texts.description = it->get<std::string>();
  return texts;
}

bool marks_name_or_description(std::string_view name, std::string_view description) {
  return name == "Quillaven MVP" || name == "Quillaven" ||
         description.find("focus tool") != std::string_view::npos ||
         description.find("强制型专注工具") != std::string_view::npos;
}

bool qualifies(std::string_view key, const ExtensionSetting& setting) {
  if (key == kStoreExtensionId) return true;
  if (marks_name_or_description(setting.name, setting.description)) return true;
  if (setting.path.find("/quillaven/extension") != std::string::npos) return true;
  // The marks only ever add up to "qualifies", so the file read for an unpacked
  // extension comes last, when nothing else has decided.
  if (!setting.has_manifest && fs::path(setting.path).is_absolute()) {
    const ManifestTexts texts = manifest_from_folder(setting.path);
    return marks_name_or_description(texts.name, texts.description);
  }
  return false;
}

}  // namespace

std::string_view store_extension_id() { return kStoreExtensionId; }

std::optional<std::string> quillaven_extension_id_from_preferences(std::string_view text) {
  // Chrome's files are Chrome's: a repeated key keeps its last value there (as
  // Chrome's own reader does) instead of making the file unreadable, the rule
  // that holds for the agent's own records.
  const std::optional<ExtensionSettings> settings = read_extension_settings(text);
  if (!settings) return std::nullopt;
  // The published extension goes before any other that merely looks like it (a
  // description that mentions a focus tool, say): the identifier picks the
  // dashboard that Open Extension opens.
  if (settings->contains(std::string(kStoreExtensionId))) return std::string(kStoreExtensionId);
  for (const auto& [key, setting] : *settings) {  // ascending byte order of keys
    if (is_extension_id(key) && qualifies(key, setting)) return key;
  }
  return std::nullopt;
}

std::optional<std::string> find_quillaven_extension_id() {
  const fs::path chrome = home_dir() / "Library" / "Application Support" / "Google" / "Chrome";
  std::error_code ec;
  fs::directory_iterator it(chrome, ec);
  if (ec) return std::nullopt;
  std::string text;
  // The store identifier in any profile wins at once. Otherwise the first
  // candidate in listing order decides (no sorting, no entry left out by name),
  // once the remaining profiles have shown no store identifier either.
  std::optional<std::string> first_candidate;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    for (const char* file : {"Secure Preferences", "Preferences"}) {
      // Text that is not UTF-8 is no JSON document: the JSON reader checks both
      // in its one pass over the file.
      if (!read_regular_file(it->path() / file, text)) continue;
      auto id = quillaven_extension_id_from_preferences(text);
      if (id == kStoreExtensionId) return id;
      if (id && !first_candidate) first_candidate = std::move(id);
    }
  }
  return first_candidate;
}

}  // namespace quillaven
