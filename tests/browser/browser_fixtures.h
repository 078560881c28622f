// Helpers of the browser tests: Chrome preference documents and the profile tree.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/testkit.h"

namespace quillaven::test {

using OJson = nlohmann::ordered_json;

// A well-formed identifier made of one letter repeated.
inline std::string ext_id(char letter) { return std::string(32, letter); }

// A settings entry as Chrome writes it for a store extension (manifest copied in).
inline OJson store_entry(const std::string& name, const std::string& description = "") {
  return OJson{{"active_permissions", {{"api", {"storage", "tabs"}}}},
               {"from_webstore", true},
               {"manifest", {{"description", description}, {"manifest_version", 3}, {"name", name}, {"version", "1.0"}}},
               {"path", "x/1.0_0"},
               {"state", 1}};
}

// A settings entry of an unpacked extension as current Chrome writes it: no manifest.
inline OJson unpacked_entry(const std::string& path) {
  return OJson{{"location", 4}, {"path", path}, {"state", 1}};
}

// A preference document whose "/extensions/settings" holds the members in the
// order given, among some other content as Chrome keeps it.
inline std::string preferences(const std::vector<std::pair<std::string, OJson>>& members) {
  OJson settings = OJson::object();
  for (const auto& [key, value] : members) settings[key] = value;
  const OJson doc{{"browser", {{"window_placement", {{"bottom", 1000}, {"left", 10}, {"maximized", false}}}}},
                  {"extensions", {{"alerts", {{"initialized", true}}}, {"settings", settings}}},
                  {"profile", {{"name", "Person 1"}, {"exit_type", "Normal"}}}};
  return doc.dump();
}

inline std::filesystem::path chrome_dir(const std::filesystem::path& home) {
  return home / "Library" / "Application Support" / "Google" / "Chrome";
}

// Sets (or unsets, with nullopt) an environment variable for the object's life.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string var, const std::optional<std::string>& value) : name(std::move(var)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    if (old) {
      setenv(name.c_str(), old->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

// Changes the working folder for the object's life.
struct ScopedCwd {
  std::filesystem::path old;
  explicit ScopedCwd(const std::filesystem::path& dir) : old(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;
};

}  // namespace quillaven::test
