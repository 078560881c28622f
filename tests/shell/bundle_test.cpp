// The application bundle's identity, as the build lays it out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/plist.h"
#include "support/testkit.h"

namespace quillaven::test {
namespace {

TEST(Bundle, InfoPlistCarriesTheIdentity) {
  // program_path() is the running executable inside Contents/MacOS, so two parent_path steps reach
  // Contents: for example, .../Quillaven.app/Contents/MacOS/quillaven-desktop becomes
  // .../Quillaven.app/Contents.
  const fs::path contents = program_path().parent_path().parent_path();
  const std::string plist = read_text(contents / "Info.plist");
  ASSERT_FALSE(plist.empty());
  const std::pair<const char*, const char*> entries[] = {
      {"CFBundleName", "Quillaven"},
      {"CFBundleShortVersionString", "0.1.0"},
      {"CFBundleIdentifier", "com.quillaven.agent"},
      {"CFBundleExecutable", "quillaven-desktop"},
      {"CFBundleGetInfoString", "Quillaven Desktop Agent"},
      {"CFBundleIconFile", "icon"},
      {"CFBundlePackageType", "APPL"},
  };
  for (const auto& [key, value] : entries) {
    // The text search pins the exact layout: the key element, a newline, two spaces, then the
    // string element. A reformatted file fails here even when a parser would still read it.
    const std::string entry = "<key>" + std::string(key) + "</key>\n  <string>" + value + "</string>";
    EXPECT_NE(plist.find(entry), std::string::npos) << entry;
  }
  // As a real property-list parser reads it.
  const auto values = parse_plist(contents / "Info.plist");
  ASSERT_TRUE(values);
  for (const auto& [key, value] : entries) {
    const auto found = values->find(key);
    ASSERT_NE(found, values->end()) << key;
    // Each key must map to exactly one value, the expected string.
    EXPECT_EQ(found->second, std::vector<std::string>{value}) << key;
  }
  EXPECT_EQ(values->at("NSHighResolutionCapable"), std::vector<std::string>{"true"});
  EXPECT_EQ(program_path().filename(), "quillaven-desktop");
  // The bundled icon must match the source icon byte for byte.
  EXPECT_EQ(read_text(contents / "Resources" / "icon.png"), read_text(source_dir() / "icons" / "icon.png"));
}

}  // namespace
}  // namespace quillaven::test
