// How long finding the extension takes when the status page asks (once a second)
// with Chrome preference files of realistic size: 1 MB and 2 MB "Preferences"
// beside a "Secure Preferences" that holds other extensions.
//
// HOME points at a temporary folder for the whole run; it is removed at exit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>  // mkdtemp (macOS declares it only here)

#include <nlohmann/json.hpp>

#include "browser/extension_discovery.h"
#include "browser/extension_settings.h"
#include "sys/text.h"

namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

std::string hex(std::mt19937& rng, int n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < n; ++i) s += digits[rng() % 16];
  return s;
}

std::string letters_id(std::mt19937& rng) {
  std::string s;
  for (int i = 0; i < 32; ++i) s += static_cast<char>('a' + rng() % 16);
  return s;
}

// An installed store extension as Chrome keeps it: manifest copied in, with a
// public key, permissions and content scripts.
OJson store_extension(std::mt19937& rng, int n) {
  OJson manifest{{"background", {{"service_worker", "background.js"}}},
                 {"content_scripts", OJson::array({{{"js", {"content.js", "vendor.js"}},
                                                    {"matches", {"<all_urls>"}},
                                                    {"run_at", "document_idle"}}})},
                 {"current_locale", "en_US"},
                 {"default_locale", "en"},
                 {"description", "Extension number " + std::to_string(n) + " <with> tools for the web"},
                 {"icons", {{"128", "icons/128.png"}, {"16", "icons/16.png"}, {"48", "icons/48.png"}}},
                 {"key", hex(rng, 392)},
                 {"manifest_version", 3},
                 {"name", "Helper " + std::to_string(n)},
                 {"permissions", {"storage", "tabs", "alarms", "scripting", "contextMenus"}},
                 {"update_url", "https://clients2.google.com/service/update2/crx"},
                 {"version", "4.2." + std::to_string(n)}};
  return OJson{{"active_permissions", {{"api", {"alarms", "contextMenus", "scripting", "storage", "tabs"}},
                                       {"explicit_host", {"<all_urls>"}},
                                       {"manifest_permissions", OJson::array()},
                                       {"scriptable_host", {"<all_urls>"}}}},
               {"commands", OJson::object()},
               {"content_settings", OJson::array()},
               {"creation_flags", 9},
               {"first_install_time", "1334" + std::to_string(1000000000000 + n)},
               {"from_webstore", true},
               {"granted_permissions", {{"api", {"storage", "tabs"}}, {"explicit_host", {"<all_urls>"}}}},
               {"incognito_content_settings", OJson::array()},
               {"incognito_preferences", OJson::object()},
               {"last_update_time", "13350000000000000"},
               {"location", 1},
               {"manifest", manifest},
               {"path", letters_id(rng) + "/4.2." + std::to_string(n) + "_0"},
               {"preferences", OJson::object()},
               {"regular_only_preferences", OJson::object()},
               {"state", 1},
               {"was_installed_by_default", false},
               {"was_installed_by_oem", false}};
}

// A preference file of about `size` bytes: extension settings plus the bulk of a
// long-used profile (site engagement, per-site content settings, MACs).
std::string preference_file(std::size_t size, int extensions, bool with_quillaven, unsigned seed) {
  std::mt19937 rng(seed);
  OJson settings = OJson::object();
  for (int i = 0; i < extensions; ++i) settings[letters_id(rng)] = store_extension(rng, i);
  if (with_quillaven) {
    // Its key sorts after every other, so every entry is looked at first.
    OJson entry = store_extension(rng, 99);
    entry["manifest"]["name"] = "Quillaven";
    entry["manifest"]["description"] = "强制型专注工具 — a focus tool that enforces what you commit to";
    settings[std::string(32, 'p')] = entry;
  }
  OJson doc{{"account_tracker_service_last_update", "13350000000000000"},
            {"browser", {{"has_seen_welcome_page", true},
                         {"window_placement", {{"bottom", 1080}, {"left", 0}, {"maximized", false},
                                               {"right", 1728}, {"top", 25}, {"work_area_bottom", 1117}}}}},
            {"extensions", {{"alerts", {{"initialized", true}}}, {"chrome_url_overrides", OJson::object()},
                            {"last_chrome_version", "124.0.6367.91"}, {"settings", settings}}},
            {"intl", {{"selected_languages", "en-US,en,zh-CN"}}}};
  OJson engagement = OJson::object();
  OJson per_site = OJson::object();
  OJson macs = OJson::object();
  static const char* const words[] = {"news", "mail", "docs", "video", "shop", "wiki", "博客", "视频"};
  std::size_t approx = doc.dump().size();
  for (int i = 0; approx < size; ++i) {
    const std::string site = "https://" + std::string(words[rng() % 8]) + std::to_string(i) + ".example.com:443,*";
    engagement[site] = {{"expiration", "13360000000000000"},
                        {"last_modified", "1335" + std::to_string(1000000000000 + i)},
                        {"lifetime", "7776000000000"},
                        {"setting", {{"lastEngagementTime", 1.3350000000000001e16 + i},
                                     {"lastShortcutLaunchTime", 0.0},
                                     {"pointsAddedToday", (rng() % 1500) / 100.0},
                                     {"rawScore", (rng() % 10000) / 77.0}}}};
    per_site[site] = {{"last_modified", "13350000000000000"}, {"setting", 1}};
    if (i % 4 == 0) macs["site." + std::to_string(i)] = hex(rng, 64);
    approx += 2 * site.size() + 320 + (i % 4 == 0 ? 80 : 0);
  }
  doc["profile"] = {{"content_settings", {{"exceptions", {{"site_engagement", engagement},
                                                          {"notifications", per_site}}}}},
                    {"exit_type", "Normal"},
                    {"name", "Person 1"}};
  doc["protection"] = {{"macs", macs}};
  // Chrome writes "<" escaped.
  std::string text = doc.dump();
  std::string escaped;
  escaped.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '<') {
      escaped += "\\u003C";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  // At rest, as a profile is while Chrome does not write it: a file changed in
  // the last moments is read again at every search.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24));
}

// A throw-away HOME with one Chrome user-data folder per scenario.
struct BenchHome {
  fs::path root;
  BenchHome() {
    std::string tmpl = (fs::temp_directory_path() / "quillaven-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
    const std::string secure = preference_file(120 * 1024, 18, false, 1);
    for (const std::size_t size : {std::size_t{1} << 20, std::size_t{2} << 20}) {
      for (const bool installed : {true, false}) {
        const fs::path chrome = home(size, installed) / "Library/Application Support/Google/Chrome";
        write(chrome / "Local State", "{\"profile\":{\"last_used\":\"Default\"}}");
        fs::create_directories(chrome / "Crashpad");
        fs::create_directories(chrome / "Safe Browsing");
        write(chrome / "Default" / "Secure Preferences", secure);
        write(chrome / "Default" / "Preferences", preference_file(size, 6, installed, 2));
      }
    }
  }
  ~BenchHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path home(std::size_t size, bool installed) const {
    return root / (std::to_string(size >> 20) + (installed ? "MB-installed" : "MB-missing"));
  }
};

const BenchHome& bench_home() {
  static const BenchHome home;
  return home;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The whole search as the status page runs it every second while the profiles
// stay the same: list the folder, look at each file's stamp, reuse its answer.
void BM_FindExtensionId(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const bool installed = state.range(1) != 0;
  const fs::path home = bench_home().home(size, installed);
  setenv("HOME", home.c_str(), 1);
  const std::size_t bytes = fs::file_size(home / "Library/Application Support/Google/Chrome/Default/Preferences") +
                            fs::file_size(home / "Library/Application Support/Google/Chrome/Default/Secure Preferences");
  for (auto _ : state) {
    const auto id = quillaven::find_quillaven_extension_id();
    if (id.has_value() != installed) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(installed ? "installed" : "missing");
}
BENCHMARK(BM_FindExtensionId)->ArgsProduct({{1, 2}, {1, 0}})->Unit(benchmark::kMillisecond);

// The search right after Chrome rewrote "Preferences": that file is read,
// checked and scanned again ("Secure Preferences" keeps its answer).
void BM_FindExtensionIdAfterAChange(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  const fs::path home = bench_home().home(size, true);
  setenv("HOME", home.c_str(), 1);
  const fs::path prefs = home / "Library/Application Support/Google/Chrome/Default/Preferences";
  auto stamp = fs::last_write_time(prefs);
  for (auto _ : state) {
    state.PauseTiming();
    stamp += std::chrono::seconds(1);
    fs::last_write_time(prefs, stamp);
    state.ResumeTiming();
    const auto id = quillaven::find_quillaven_extension_id();
    if (!id) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(id);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(prefs)));
}
BENCHMARK(BM_FindExtensionIdAfterAChange)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The search of unchanged profiles, each call on a thread of its own, as the
// window runs its native commands. The time is the CPU time of that thread: on a busy
// machine its wall time mostly measures waiting to be scheduled.
void BM_FindExtensionIdOnFreshThread(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) << 20;
  setenv("HOME", bench_home().home(size, true).c_str(), 1);
  for (auto _ : state) {
    std::optional<std::string> id;
    double seconds = 0;
    std::thread([&] {
      id = quillaven::find_quillaven_extension_id();
      timespec t{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
      seconds = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    }).join();
    if (!id) state.SkipWithError("wrong answer");
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_FindExtensionIdOnFreshThread)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The parts of one call on the 1 MB file, text already in memory.
std::string one_megabyte() {
  return read_all(bench_home().home(std::size_t{1} << 20, true) / "Library/Application Support/Google/Chrome/Default/Preferences");
}

void BM_ValidUtf8Check(benchmark::State& state) {
  const std::string text = one_megabyte();
  for (auto _ : state) benchmark::DoNotOptimize(quillaven::is_valid_utf8(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ValidUtf8Check)->Unit(benchmark::kMillisecond);

void BM_ExtensionIdFromPreferences(benchmark::State& state) {
  const std::string text = one_megabyte();
  for (auto _ : state) benchmark::DoNotOptimize(quillaven::quillaven_extension_id_from_preferences(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtensionIdFromPreferences)->Unit(benchmark::kMillisecond);

// For comparison: the same text parsed by the JSON reader of the agent's own
// records (nlohmann).
void BM_DomParseForComparison(benchmark::State& state) {
  const std::string text = one_megabyte();
  for (auto _ : state) {
    const nlohmann::json doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc.size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DomParseForComparison)->Unit(benchmark::kMillisecond);

}  // namespace
