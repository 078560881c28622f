/*
 * Checks how the extension's identifier is found in Chrome's preference files, at two levels.
 * quillaven_extension_id_from_preferences judges the "extensions.settings" entries of one
 * document. find_quillaven_extension_id walks the profile folders under chrome_dir of the home
 * folder, reads Secure Preferences before Preferences, and prefers the store identifier over any
 * look-alike. Fixtures build documents from entries keyed by identifier, and TempHome gives each
 * case a home folder of its own. The later tests read preference_files_parsed(), a running count,
 * to check that unchanged files give remembered answers without a new parse, also when several
 * threads search at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "browser/extension_discovery.h"
#include "browser_fixtures.h"

namespace quillaven {
namespace {

namespace fs = std::filesystem;
using test::chrome_dir;
using test::ext_id;
using test::OJson;
using test::preferences;
using test::ScopedCwd;
using test::ScopedEnv;
using test::store_entry;
using test::TempDir;
using test::TempHome;
using test::unpacked_entry;
using test::write_file;

// kA sorts before the store identifier, as asserted further down. The keys of 31 or 33 letters,
// the key ending in q and the one with an upper-case letter are all refused, while kP is accepted.
const std::string kA = ext_id('a'), kB = ext_id('b'), kC = ext_id('c'), kP = ext_id('p');

// One preference document and the identifier it should yield, or nullopt when no entry qualifies;
// what labels a failing case.
struct PreferencesCase {
  const char* what;
  std::string text;
  std::optional<std::string> expected;
};

TEST(ExtensionDiscovery, QualifyingMarksInOnePreferenceFile) {
  const std::string store(store_extension_id());
  // The cases pin the rules. The manifest name must equal Quillaven or Quillaven MVP exactly. The
  // description must hold "focus tool" in that case, or the Chinese text. An unpacked path must
  // contain the lower-case mark anywhere, and the store identifier qualifies even with a null
  // entry. Among several qualifying keys the smallest wins: kC, kP and kB give kB. White space
  // after the document is allowed, but other trailing text or a cut-off document yields nothing.
  const std::vector<PreferencesCase> cases = {
      {"unpacked: the path mark alone, no manifest",
       preferences({{kB, unpacked_entry("/Users/me/code/quillaven/extension")}}), kB},
      {"name Quillaven MVP", preferences({{kC, store_entry("Quillaven MVP")}}), kC},
      {"name Quillaven", preferences({{kC, store_entry("Quillaven")}}), kC},
      {"name in other case", preferences({{kC, store_entry("quillaven")}}), std::nullopt},
      {"name with trailing blanks", preferences({{kC, store_entry("Quillaven  ")}}), std::nullopt},
      {"name with trailing blanks, description qualifies",
       preferences({{kC, store_entry("Quillaven ", "your focus tool")}}), kC},
      {"name as prefix only", preferences({{kC, store_entry("Quillaven MVP 2")}}), std::nullopt},
      {"description contains focus tool",
       preferences({{kC, store_entry("Blocker", "A strict focus tool for deep work.")}}), kC},
      {"description Focus Tool (other case)", preferences({{kC, store_entry("Blocker", "Focus Tool")}}), std::nullopt},
      {"description in Chinese", preferences({{kC, store_entry("专注", "一个强制型专注工具。")}}), kC},
      {"path mark is case-sensitive", preferences({{kB, unpacked_entry("x/Quillaven/Extension")}}), std::nullopt},
      {"path mark in a relative path", preferences({{kB, unpacked_entry("src/quillaven/extension-2")}}), kB},
      {"store identifier, whatever the entry says", preferences({{store, OJson(nullptr)}}), store},
      {"31 letters", preferences({{std::string(31, 'a'), store_entry("Quillaven")}}), std::nullopt},
      {"33 letters", preferences({{std::string(33, 'a'), store_entry("Quillaven")}}), std::nullopt},
      {"a letter after p", preferences({{std::string(31, 'a') + "q", store_entry("Quillaven")}}), std::nullopt},
      {"an upper-case letter", preferences({{std::string(31, 'a') + "A", store_entry("Quillaven")}}), std::nullopt},
      {"p is the last letter allowed", preferences({{kP, store_entry("Quillaven")}}), kP},
      {"the smaller key wins wherever it stands",
       preferences({{kC, store_entry("Quillaven")}, {kP, store_entry("x", "focus tool")}, {kB, store_entry("Quillaven MVP")}}),
       kB},
      {"non-qualifying entries are passed over",
       preferences({{kA, store_entry("Other", "Another extension")}, {kC, store_entry("Quillaven")}}), kC},
      {"a manifest name that is no text", R"({"extensions":{"settings":{")" + kA + R"(":{"manifest":{"name":1}}}}})",
       std::nullopt},
      {"settings empty", preferences({}), std::nullopt},
      {"settings not an object", R"({"extensions":{"settings":[]}})", std::nullopt},
      {"no extensions", R"({"profile":{}})", std::nullopt},
      {"white space after the document", preferences({{kC, store_entry("Quillaven")}}) + " \n", kC},
      {"text after the document", preferences({{kC, store_entry("Quillaven")}}) + "{}", std::nullopt},
      {"half-written", preferences({{kC, store_entry("Quillaven")}, {kP, store_entry("x")}}).substr(0, 150), std::nullopt},
      {"not JSON", "Quillaven", std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case stands alone; the message names the case that failed.
    EXPECT_EQ(quillaven_extension_id_from_preferences(c.text), c.expected) << c.what;
  }
}

// Current Chrome keeps no manifest in the settings of an unpacked extension, so
// its manifest.json is read from the folder it was loaded from.
TEST(ExtensionDiscovery, UnpackedExtensionManifestIsReadFromItsFolder) {
  // Every case gets its own subfolder of this temporary folder, so no manifest from an earlier
  // case is seen.
  TempDir dir;
  struct Case {
    const char* what;
    std::optional<std::string> manifest_json;  // nullopt: no file
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"name", R"({"manifest_version":3,"name":"Quillaven","version":"1"})", kA},
      {"description", R"({"name":"QV dev","description":"强制型专注工具"})", kA},
      {"byte order mark and comments",
       "\xEF\xBB\xBF// built by hand\n{\"name\": /* dev */ \"Quillaven MVP\"}", kA},
      {"nothing that qualifies", R"({"name":"Other","description":"Focus Tool"})", std::nullopt},
      {"no manifest.json", std::nullopt, std::nullopt},
      {"not JSON", R"({"name":"Quillaven")", std::nullopt},
      {"not an object", R"(["Quillaven"])", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    // n numbers the folders ext0, ext1 and so on, one per case.
    const fs::path folder = dir.path / ("ext" + std::to_string(n++));
    fs::create_directories(folder);
    // For the nullopt case the folder stays empty, so a missing manifest.json gives no answer.
    if (c.manifest_json) write_file(folder / "manifest.json", *c.manifest_json);
    // The entry carries only the path, so the folder's manifest.json alone decides.
    EXPECT_EQ(quillaven_extension_id_from_preferences(preferences({{kA, unpacked_entry(folder.string())}})),
              c.expected)
        << c.what;
  }

  // This folder's manifest qualifies, so each nullopt below shows a rule that keeps it from being
  // read or counted.
  const fs::path folder = dir.path / "named";
  write_file(folder / "manifest.json", R"({"name":"Quillaven"})");
  // A manifest in the settings is what counts when there is one.
  OJson with_manifest = unpacked_entry(folder.string());
  // The settings manifest says Other, and it outweighs the qualifying manifest.json in the folder.
  with_manifest["manifest"] = {{"name", "Other"}};
  EXPECT_EQ(quillaven_extension_id_from_preferences(preferences({{kA, with_manifest}})), std::nullopt);
  // A relative path is not a folder to read from.
  const ScopedCwd cwd(dir.path);
  EXPECT_EQ(quillaven_extension_id_from_preferences(preferences({{kA, unpacked_entry("named")}})), std::nullopt);
  // A folder that is no folder, and a manifest.json that is a folder.
  EXPECT_EQ(quillaven_extension_id_from_preferences(
                preferences({{kA, unpacked_entry((folder / "manifest.json").string())}})),
            std::nullopt);
  // A NUL in the path must not cut it short to the file itself.
  EXPECT_EQ(quillaven_extension_id_from_preferences(
                preferences({{kA, unpacked_entry((folder / "manifest.json").string() + std::string(1, '\0'))}})),
            std::nullopt);
  // A folder called manifest.json, where a file is expected.
  fs::create_directories(dir.path / "odd" / "manifest.json");
  EXPECT_EQ(quillaven_extension_id_from_preferences(preferences({{kA, unpacked_entry((dir.path / "odd").string())}})),
            std::nullopt);
}

// One Chrome user-data folder: files by path relative to it.
struct ProfileTreeCase {
  const char* what;
  // Pairs of a path relative to the Chrome folder and the text written there.
  std::vector<std::pair<std::string, std::string>> files;
  std::optional<std::string> expected;
};

// Within a profile Secure Preferences is read before Preferences. A file that is not UTF-8 or is
// cut short is passed over for the next one.
TEST(ExtensionDiscovery, SearchesTheChromeProfilesOfTheHomeFolder) {
  const std::string found_b = preferences({{kB, store_entry("Quillaven")}});
  const std::string found_c = preferences({{kC, store_entry("x", "focus tool")}});
  const std::string none = preferences({{kA, store_entry("Other")}});
  std::string not_utf8 = preferences({{kA, store_entry("Quillaven", "@@")}});
  // The placeholder becomes a lone 0xff byte inside the description, which is invalid UTF-8. The
  // expected kC shows that the whole Secure Preferences file is dropped, not just that string.
  not_utf8.replace(not_utf8.find("@@"), 2, "\xff");
  // The Local State and top-level Preferences case shows that only subfolders of the Chrome folder
  // count as profiles.
  const std::vector<ProfileTreeCase> cases = {
      {"only in Preferences", {{"Default/Secure Preferences", none}, {"Default/Preferences", found_b}}, kB},
      {"only in Secure Preferences", {{"Default/Secure Preferences", found_b}}, kB},
      {"Secure Preferences first, though its identifier sorts later",
       {{"Default/Secure Preferences", found_c}, {"Default/Preferences", found_b}}, kC},
      {"Secure Preferences not UTF-8",
       {{"Default/Secure Preferences", not_utf8},
        {"Default/Preferences", found_c}},
       kC},
      {"non-UTF-8 text outside any string",
       {{"Default/Secure Preferences", found_b + "\xc3"}, {"Default/Preferences", found_c}}, kC},
      {"Secure Preferences half-written",
       {{"Default/Secure Preferences", found_b.substr(0, found_b.size() - 1)}, {"Default/Preferences", found_c}}, kC},
      {"a profile folder of any name", {{"Profile 7/Preferences", found_b}}, kB},
      {"a profile that is a file", {{"Local State", found_b}, {"Preferences", found_b}}, std::nullopt},
      {"Preferences that is a folder", {{"Default/Preferences/x", found_b}}, std::nullopt},
      {"no preference files", {{"Default/Bookmarks", found_b}}, std::nullopt},
      {"nothing qualifies", {{"Default/Preferences", none}, {"Profile 1/Preferences", none}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so files from earlier cases are gone.
    TempHome home;
    // Parent folders are made along with each file, as the nested paths need.
    for (const auto& [rel, text] : c.files) write_file(chrome_dir(home.path()) / rel, text);
    EXPECT_EQ(find_quillaven_extension_id(), c.expected) << c.what;
  }
}

// A look-alike (another extension whose description mentions a focus tool, or
// that even calls itself Quillaven) must not win over the published extension,
// wherever the two stand: its identifier sorting first, the other preference
// file of the profile, another profile.
TEST(ExtensionDiscovery, TheStoreIdentifierGoesBeforeALookAlike) {
  const std::string store(store_extension_id());
  // kA must sort first, or the store identifier could win by the smallest-key rule alone and the
  // checks below would prove nothing.
  ASSERT_LT(kA, store);
  const OJson look_alike = store_entry("Deep Work Blocker", "A strict focus tool for deep work.");
  const OJson real = store_entry("Quillaven", "强制型专注工具");
  const std::string both = preferences({{kA, look_alike}, {store, real}});
  const std::string both_reversed = preferences({{store, real}, {kA, look_alike}});
  const std::string only_look_alike = preferences({{kA, look_alike}});
  const std::string only_store = preferences({{store, real}});

  EXPECT_EQ(quillaven_extension_id_from_preferences(both), store);
  EXPECT_EQ(quillaven_extension_id_from_preferences(both_reversed), store);
  // The store entry is null, yet it still beats a kA entry named Quillaven.
  EXPECT_EQ(quillaven_extension_id_from_preferences(preferences({{kA, store_entry("Quillaven")}, {store, OJson(nullptr)}})),
            store);
  // Without the store identifier, the description alone makes the look-alike qualify.
  EXPECT_EQ(quillaven_extension_id_from_preferences(only_look_alike), kA);

  // The store identifier wins across the two files of a profile and across profiles, in either
  // order. So a qualifying look-alike read first does not end the search.
  const std::vector<ProfileTreeCase> cases = {
      {"both in one file", {{"Default/Preferences", both}}, store},
      {"look-alike in Secure Preferences, the store identifier in Preferences",
       {{"Default/Secure Preferences", only_look_alike}, {"Default/Preferences", only_store}}, store},
      {"look-alike and the store identifier in two profiles",
       {{"Default/Preferences", only_look_alike}, {"Profile 1/Preferences", only_store}}, store},
      {"the same, the other way round",
       {{"Default/Preferences", only_store}, {"Profile 1/Preferences", only_look_alike}}, store},
      {"no store identifier: the look-alike is all there is", {{"Default/Preferences", only_look_alike}}, kA},
  };
  for (const auto& c : cases) {
    TempHome home;
    for (const auto& [rel, text] : c.files) write_file(chrome_dir(home.path()) / rel, text);
    EXPECT_EQ(find_quillaven_extension_id(), c.expected) << c.what;
  }
}

// An empty home has no Chrome folder, and a plain file at the macOS Chrome path is not taken for
// one, so both searches find nothing.
TEST(ExtensionDiscovery, NothingWithoutAChromeFolder) {
  TempHome home;
  EXPECT_EQ(find_quillaven_extension_id(), std::nullopt);
  write_file(home.path() / "Library" / "Application Support" / "Google" / "Chrome",
             preferences({{kB, store_entry("Quillaven")}}));
  EXPECT_EQ(find_quillaven_extension_id(), std::nullopt);
}

// With HOME unset, the Chrome folder is looked for below the working folder.
TEST(ExtensionDiscovery, WithoutHomeTheWorkingFolderIsTheBase) {
  TempDir cwd_dir;
  write_file(chrome_dir(cwd_dir.path) / "Default" / "Preferences", preferences({{kB, store_entry("Quillaven")}}));
  const ScopedCwd cwd(cwd_dir.path);
  // ScopedEnv with nullopt removes HOME for this scope; the ScopedCwd above has already moved the
  // working folder to cwd_dir.
  const ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(find_quillaven_extension_id(), kB);
}

// A profile reached through a folder link counts, and so does a Preferences file that is a link.
// Once the link's target is removed, the dangling link yields nothing.
TEST(ExtensionDiscovery, SymbolicLinksAreFollowed) {
  TempHome home;
  TempDir elsewhere;
  write_file(elsewhere.path / "real" / "Preferences", preferences({{kB, store_entry("Quillaven")}}));
  fs::create_directories(chrome_dir(home.path()));
  fs::create_directory_symlink(elsewhere.path / "real", chrome_dir(home.path()) / "Default");
  EXPECT_EQ(find_quillaven_extension_id(), kB);
  fs::remove(chrome_dir(home.path()) / "Default");
  fs::create_directories(chrome_dir(home.path()) / "Default");
  fs::create_symlink(elsewhere.path / "real" / "Preferences", chrome_dir(home.path()) / "Default" / "Preferences");
  EXPECT_EQ(find_quillaven_extension_id(), kB);
  fs::remove(elsewhere.path / "real" / "Preferences");  // now dangling
  EXPECT_EQ(find_quillaven_extension_id(), std::nullopt);
}

TEST(ExtensionDiscovery, TheProfileListedFirstDecides) {
  TempHome home;
  const fs::path chrome = chrome_dir(home.path());
  // Identifiers descend from p: Default gets p, Profile 1 o, Profile 2 n, Guest Profile m and
  // System Profile l.
  const std::vector<std::string> profiles = {"Default", "Profile 1", "Profile 2", "Guest Profile", "System Profile"};
  // Each profile names a different qualifying identifier.
  for (std::size_t i = 0; i < profiles.size(); ++i)
    write_file(chrome / profiles[i] / "Preferences", preferences({{ext_id(static_cast<char>('p' - i)), store_entry("Quillaven")}}));
  // The test asks fs::directory_iterator for the listing order rather than assuming one, since
  // that order is what the search is expected to follow.
  std::vector<std::string> listed;
  for (const auto& entry : fs::directory_iterator(chrome)) listed.push_back(entry.path().filename().string());
  const auto first = std::find(profiles.begin(), profiles.end(), listed.front()) - profiles.begin();
  // If Profile 2 is listed first, first is 2 and the answer must be ext_id('n'), even though
  // System Profile's l sorts smaller.
  EXPECT_EQ(find_quillaven_extension_id(), ext_id(static_cast<char>('p' - first)));
}

// The files are written just now and not aged, so each call reads them again. A half-written
// document then gives nothing rather than the previous answer.
TEST(ExtensionDiscovery, EachCallReadsTheFilesAfresh) {
  TempHome home;
  const fs::path prefs = chrome_dir(home.path()) / "Default" / "Preferences";
  EXPECT_EQ(find_quillaven_extension_id(), std::nullopt);
  write_file(prefs, preferences({{kB, store_entry("Quillaven")}}));
  EXPECT_EQ(find_quillaven_extension_id(), kB);
  write_file(prefs, preferences({{kC, store_entry("Quillaven")}}));
  EXPECT_EQ(find_quillaven_extension_id(), kC);
  write_file(prefs, "{\"extensions\":");
  EXPECT_EQ(find_quillaven_extension_id(), std::nullopt);
}

// The status page asks every second: a preference file that has not changed
// gives its remembered answer, read and parsed once. What is counted is
// preference_files_parsed(); what is checked besides is that every answer is
// that of a fresh search.
struct RememberedSearch {
  // A home of its own, so the counts below see only files this test writes.
  TempHome home;
  fs::path chrome = chrome_dir(home.path());
  // The count when the helper was made; the first search() measures from it.
  std::uint64_t parsed = preference_files_parsed();

  // Files are written with a content time long past, as a profile at rest has
  // (a file changed within the last moments is read again at every call).
  void put(const std::string& rel, const std::string& text) const {
    // Aged after writing, so the file looks settled and its answer may be remembered.
    write_file(chrome / rel, text);
    age(chrome / rel);
  }
  static void age(const fs::path& path) {
    // Sets the content time thirty days back.
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  }
  // The answer and how many files it read.
  std::pair<std::optional<std::string>, std::uint64_t> search() {
    auto id = find_quillaven_extension_id();
    // std::exchange stores the new count and hands back the old one, so each call reports only the
    // files parsed since the previous call.
    const std::uint64_t before = std::exchange(parsed, preference_files_parsed());
    return {id, parsed - before};
  }
};

TEST(ExtensionDiscovery, RemembersAnswersWhileTheFilesStayTheSame) {
  using Answer = std::pair<std::optional<std::string>, std::uint64_t>;
  RememberedSearch s;
  const std::string store(store_extension_id());
  const std::string none = preferences({{kA, store_entry("Other")}});
  const std::string found_b = preferences({{kB, store_entry("Quillaven")}});
  const std::string found_c = preferences({{kC, store_entry("Quillaven")}});
  // Equal sizes, so the rewrite below differs from the old file in neither size nor content time.
  ASSERT_EQ(found_b.size(), found_c.size());
  s.put("Default/Preferences", none);
  s.put("Default/Secure Preferences", none);
  s.put("Profile 1/Preferences", found_b);

  // Three files are parsed the first time: both files of Default and the Preferences of Profile 1.
  EXPECT_EQ(s.search(), Answer(kB, 3));
  EXPECT_EQ(s.search(), Answer(kB, 0)) << "nothing changed: nothing read";

  // Rewritten in place with the same size and the same content time: only the
  // time of the change tells it apart.
  const fs::path profile_1 = s.chrome / "Profile 1" / "Preferences";
  const auto modified = fs::last_write_time(profile_1);
  write_file(profile_1, found_c);
  // Putting the content time back leaves only the change time to show the rewrite, and one file is
  // read again.
  fs::last_write_time(profile_1, modified);
  EXPECT_EQ(s.search(), Answer(kC, 1));
  EXPECT_EQ(s.search(), Answer(kC, 0));

  // Replaced by a rename (another inode), same size and time.
  write_file(s.chrome / "new", found_b);
  fs::last_write_time(s.chrome / "new", modified);
  // The rename gives Profile 1 a new file with the same size and time; only that file is parsed.
  fs::rename(s.chrome / "new", profile_1);
  EXPECT_EQ(s.search(), Answer(kB, 1));

  // A new profile, then its removal.
  s.put("Profile 2/Preferences", preferences({{store, store_entry("Quillaven")}}));
  // Only the new profile's file is parsed, and its store identifier wins over kB.
  const auto [with_store, read] = s.search();
  EXPECT_EQ(with_store, store);
  EXPECT_EQ(read, 1u);
  fs::remove_all(s.chrome / "Profile 2");
  // Removing Profile 2 brings back kB with nothing parsed, from the answer remembered for Profile
  // 1.
  EXPECT_EQ(s.search(), Answer(kB, 0));
  fs::remove(profile_1);
  // A removed file costs no parse and leaves no answer.
  EXPECT_EQ(s.search(), Answer(std::nullopt, 0));

  // A file changed a moment ago is read at every call.
  write_file(profile_1, found_c);
  // Written just now and not aged, the file is parsed at this call and again at the next.
  EXPECT_EQ(s.search(), Answer(kC, 1));
  EXPECT_EQ(s.search(), Answer(kC, 1));
  RememberedSearch::age(profile_1);
  // The ageing is itself a change, so the file is parsed once more. From the next call on, its
  // answer is remembered.
  EXPECT_EQ(s.search(), Answer(kC, 1));
  EXPECT_EQ(s.search(), Answer(kC, 0));
}

// An unpacked extension's answer also rests on its manifest.json.
TEST(ExtensionDiscovery, RemembersAnUnpackedExtensionWhileItsManifestStaysTheSame) {
  using Answer = std::pair<std::optional<std::string>, std::uint64_t>;
  // The preference entry names only the folder, so the answer hangs on the manifest.json there.
  RememberedSearch s;
  TempDir extension;
  const fs::path manifest = extension.path / "manifest.json";
  s.put("Default/Preferences", preferences({{kA, unpacked_entry(extension.path.string())}}));
  // No manifest.json yet: nothing qualifies, and the preference file is parsed once.
  EXPECT_EQ(s.search(), Answer(std::nullopt, 1));
  EXPECT_EQ(s.search(), Answer(std::nullopt, 0));
  for (const char* name : {"Quillaven", "Other", "Quillaven MVP"}) {
    write_file(manifest, std::string(R"({"name":")") + name + "\"}");
    RememberedSearch::age(manifest);
    // Other does not qualify; the other two names give kA.
    const std::optional<std::string> expected = std::string(name) == "Other" ? std::nullopt : std::optional(kA);
    // Each new manifest moves the count by one. After that, the answer is remembered while the
    // aged manifest stays the same.
    EXPECT_EQ(s.search(), Answer(expected, 1)) << name;
    EXPECT_EQ(s.search(), Answer(expected, 0)) << name;
  }
  fs::remove(manifest);
  // Removing the manifest is a change too and moves the count by one more.
  EXPECT_EQ(s.search(), Answer(std::nullopt, 1));
}

// The window asks from a thread of each command; several may overlap.
TEST(ExtensionDiscovery, SearchesFromSeveralThreadsAgree) {
  // Four threads make 50 calls each, 200 in all, and every call must return kB from Profile 1.
  RememberedSearch s;
  s.put("Default/Preferences", preferences({{kA, store_entry("Other")}}));
  s.put("Profile 1/Preferences", preferences({{kB, store_entry("Quillaven")}}));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (find_quillaven_extension_id() != kB) wrong.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  // Only two files exist, so across all 200 calls the count may grow by two.
  EXPECT_EQ(preference_files_parsed() - s.parsed, 2u) << "each file read once, whichever thread came first";
}

}  // namespace
}  // namespace quillaven
