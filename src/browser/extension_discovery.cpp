#include "browser/extension_discovery.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>
#include <vector>

#include "browser/extension_settings.h"
#include "core/store.h"
#include "sys/file_stamp.h"
#include "sys/files.h"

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

// The other files one preference file's answer was drawn from: the
// manifest.json of each unpacked extension consulted, or its absence.
struct Consulted {
  std::vector<std::pair<fs::path, std::optional<FileStamp>>> files;
  bool record = false;
  void add(const fs::path& path) {
    if (record) files.emplace_back(path, file_stamp(path));
  }
};

struct ManifestTexts {
  std::string name;
  std::string description;
};

// Name and description from the manifest.json of an unpacked extension's folder.
// Chrome keeps no copy of the manifest in the settings of such an extension, only
// its `path`. Chrome itself tolerates a byte order mark and comments in this
// file, so they are tolerated here too. Anything unreadable gives empty texts.
ManifestTexts manifest_from_folder(const std::string& folder, Consulted& consulted) {
  ManifestTexts texts;
  std::string text;
  // A NUL would cut the path short and point at some other file.
  if (folder.find('\0') != std::string::npos) return texts;
  const fs::path manifest_path = fs::path(folder) / "manifest.json";
  // Stamped before it is read: a change in between shows at the next look.
  consulted.add(manifest_path);
  if (!read_regular_file(manifest_path, text)) return texts;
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

bool qualifies(std::string_view key, const ExtensionSetting& setting, Consulted& consulted) {
  if (key == kStoreExtensionId) return true;
  if (marks_name_or_description(setting.name, setting.description)) return true;
  if (setting.path.find("/quillaven/extension") != std::string::npos) return true;
  // The marks only ever add up to "qualifies", so the file read for an unpacked
  // extension comes last, when nothing else has decided.
  if (!setting.has_manifest && fs::path(setting.path).is_absolute()) {
    const ManifestTexts texts = manifest_from_folder(setting.path, consulted);
    return marks_name_or_description(texts.name, texts.description);
  }
  return false;
}

std::optional<std::string> id_from_preferences(std::string_view text, Consulted& consulted) {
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
    if (is_extension_id(key) && qualifies(key, setting, consulted)) return key;
  }
  return std::nullopt;
}

// The answer of one preference file, kept while the file and what it was
// drawn from stay as they were.
struct KnownAnswer {
  FileStamp stamp;
  std::optional<std::string> id;  // also nullopt when the file was unreadable
  Consulted consulted;
  bool keep = false;  // false: read again next time
};

bool still_valid(const KnownAnswer& known, const FileStamp& stamp) {
  if (!known.keep || known.stamp != stamp) return false;
  for (const auto& [path, was] : known.consulted.files) {
    if (file_stamp(path) != was) return false;
  }
  return true;
}

// The answers of the last search by file path. The status page asks every
// second, and the files are large and seldom change. One search at a time:
// the answers are shared by every thread that asks.
struct DiscoveryMemory {
  std::mutex mutex;
  std::map<fs::path, KnownAnswer> answers;
};

DiscoveryMemory& memory() {
  static DiscoveryMemory* const instance = new DiscoveryMemory;  // never destroyed: threads may ask at exit
  return *instance;
}

std::atomic<std::uint64_t> files_parsed{0};

// The answer of the preference file at `path`: the remembered one while it is
// still valid, else read afresh and remembered in `next`. nullopt outer: no
// readable file there.
std::optional<std::optional<std::string>> answer_of(const fs::path& path, std::map<fs::path, KnownAnswer>& last,
                                                    std::map<fs::path, KnownAnswer>& next, std::string& text) {
  const std::optional<FileStamp> stamp = file_stamp(path);
  if (!stamp) return std::nullopt;
  if (const auto it = last.find(path); it != last.end() && still_valid(it->second, *stamp)) {
    auto& kept = next[path] = std::move(it->second);
    return kept.id;
  }
  KnownAnswer fresh;
  fresh.stamp = *stamp;
  fresh.consulted.record = true;
  const bool readable = read_regular_file(path, text);
  if (readable) {
    files_parsed.fetch_add(1, std::memory_order_relaxed);
    fresh.id = id_from_preferences(text, fresh.consulted);
  }
  bool settled = !(stamp && stamp->changed_lately());
  for (const auto& [consulted_path, consulted_stamp] : fresh.consulted.files) {
    if (consulted_stamp && consulted_stamp->changed_lately()) settled = false;
  }
  fresh.keep = settled;
  auto& kept = next[path] = std::move(fresh);
  if (!readable) return std::nullopt;
  return kept.id;
}

}  // namespace

std::string_view store_extension_id() { return kStoreExtensionId; }

std::optional<std::string> quillaven_extension_id_from_preferences(std::string_view text) {
  Consulted unrecorded;
  return id_from_preferences(text, unrecorded);
}

std::uint64_t preference_files_parsed() { return files_parsed.load(std::memory_order_relaxed); }

std::optional<std::string> find_quillaven_extension_id() {
  DiscoveryMemory& remembered = memory();
  std::lock_guard lock(remembered.mutex);
  // Only the files this search looks at are remembered: a removed profile (or
  // another home) leaves nothing behind.
  std::map<fs::path, KnownAnswer> next;
  struct Commit {
    std::map<fs::path, KnownAnswer>& answers;
    std::map<fs::path, KnownAnswer>& next;
    ~Commit() { answers.swap(next); }
  } commit{remembered.answers, next};

  const fs::path chrome = home_dir() / "Library" / "Application Support" / "Google" / "Chrome";
  std::error_code ec;
  fs::directory_iterator it(chrome, ec);
  if (ec) return std::nullopt;
  std::string text;
  // The store identifier in any profile wins at once. Otherwise the first
  // candidate in listing order decides (no sorting, no entry left out by name),
  // once the remaining profiles have shown no store identifier either. The
  // folder is listed on every call, so a new or removed profile counts at once.
  std::optional<std::string> first_candidate;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    for (const char* file : {"Secure Preferences", "Preferences"}) {
      // Text that is not UTF-8 is no JSON document: the JSON reader checks both
      // in its one pass over the file.
      auto answer = answer_of(it->path() / file, remembered.answers, next, text);
      if (!answer) continue;
      auto& id = *answer;
      if (id == kStoreExtensionId) return id;
      if (id && !first_candidate) first_candidate = std::move(id);
    }
  }
  return first_candidate;
}

}  // namespace quillaven
