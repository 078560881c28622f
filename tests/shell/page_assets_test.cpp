// The embedded page and icon, as the app:// scheme serves them.
#include <gtest/gtest.h>

#include <string>

#include "shell/page_assets.h"
#include "support/testkit.h"

namespace quillaven::test {
namespace {

// A path ends at the first ? or #, whichever comes first: /a/b#x?y keeps /a/b. No path, or only a
// fragment, yields /; a bare path passes through.
TEST(PageAssets, PathsComeFromTheAddressWithoutQueryOrFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"app://localhost/index.html", "/index.html"},
      {"app://localhost/assets/index-abc.js?v=2", "/assets/index-abc.js"},
      {"app://localhost/#top", "/"},
      {"app://localhost", "/"},
      {"app://localhost/a/b#x?y", "/a/b"},
      {"/assets/x.css", "/assets/x.css"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(page_path_from_url(url), path) << url;
}

// The port stays part of the origin; a value with no // authority, such as about:blank or a bare
// path, has an empty origin.
TEST(PageAssets, OriginsAreSchemeAndAuthority) {
  const std::pair<const char*, const char*> cases[] = {
      {"app://localhost/index.html", "app://localhost"},
      {"http://127.0.0.1:1420", "http://127.0.0.1:1420"},
      {"http://127.0.0.1:1420/?x#y", "http://127.0.0.1:1420"},
      {"https://example.com#frag", "https://example.com"},
      {"about:blank", ""},
      {"/index.html", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(url_origin(url), origin) << url;
}

// The extension match ignores case (.PNG gives image/png); no extension falls back to
// application/octet-stream.
TEST(PageAssets, ContentTypesFollowTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html"},          {"/assets/index-DUMJYGEt.js", "text/javascript"},
      {"/assets/index-CZtztw2-.css", "text/css"}, {"/icon.PNG", "image/png"},
      {"/x.svg", "image/svg+xml"},           {"/data.json", "application/json"},
      {"/font.woff2", "font/woff2"},         {"/noextension", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

// check_embedded_files returns a message only on a problem. Each file must come back under its own
// path, at its uncompressed original_size, with the type its extension gives.
TEST(PageAssets, EveryEmbeddedFileIsServedUnderItsPath) {
  ASSERT_FALSE(check_embedded_files().has_value()) << *check_embedded_files();
  ASSERT_FALSE(embedded_page_files().empty());
  for (const EmbeddedFile& f : embedded_page_files()) {
    const auto response = serve_page_path(f.path);
    ASSERT_TRUE(response) << f.path;
    EXPECT_EQ(response->path, f.path);
    EXPECT_EQ(response->body.size(), f.original_size);
    EXPECT_EQ(response->mime_type, mime_type_for(f.path));
    // Stored compressed: no plain copy of the page in the executable.
    EXPECT_NE(std::string_view(reinterpret_cast<const char*>(f.data), f.size), response->body) << f.path;
  }
}

TEST(PageAssets, TheEmbeddedPageIsTheBuiltPage) {
  const fs::path dist = source_dir() / "dist";
  if (!fs::exists(dist / "index.html")) GTEST_SKIP() << "dist/ not built: the placeholder is embedded";
  // The page may have been rebuilt since this executable was; compare what is embedded.
  for (const EmbeddedFile& f : embedded_page_files()) {
    // substr(1) drops the leading slash, since appending an absolute path would replace dist
    // entirely.
    const fs::path file = dist / std::string(f.path.substr(1));
    if (!fs::exists(file)) GTEST_SKIP() << "dist/ was rebuilt since the build";
    EXPECT_EQ(serve_page_path(f.path)->body, read_text(file)) << f.path;
  }
}

// Unknown paths, a case mismatch, a path without the leading slash and the empty path all receive
// index.html as text/html.
TEST(PageAssets, AnyOtherPathIsAnsweredWithTheDocument) {
  const auto document = serve_page_path("/index.html");
  ASSERT_TRUE(document);
  EXPECT_NE(document->body.find("<title>Quillaven</title>"), std::string::npos);
  for (const char* path : {"/", "/assets/missing.js", "/no/such/page", "index.html", "/INDEX.HTML", ""}) {
    const auto response = serve_page_path(path);
    ASSERT_TRUE(response) << path;
    EXPECT_EQ(response->path, "/index.html") << path;
    EXPECT_EQ(response->mime_type, "text/html") << path;
    EXPECT_EQ(response->body, document->body) << path;
  }
}

TEST(PageAssets, TheIconIsA512SquareRgbaPng) {
  const auto png = icon_png();
  ASSERT_TRUE(png);
  // The 8-byte signature, a 4-byte length, IHDR, its 13 data bytes and a 4-byte checksum take 33
  // bytes, so every offset read below exists.
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // Reads a big-endian 32-bit number; width and height follow the IHDR tag at offsets 16 and 20.
  const auto u32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t((*png)[at])) << 24) | (std::uint32_t(std::uint8_t((*png)[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t((*png)[at + 2])) << 8) | std::uint32_t(std::uint8_t((*png)[at + 3]));
  };
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ(u32(16), 512u);
  EXPECT_EQ(u32(20), 512u);
  EXPECT_EQ((*png)[24], 8);  // bits per channel
  EXPECT_EQ((*png)[25], 6);  // colour type: RGBA
  // The embedded icon must equal icons/icon.png byte for byte.
  EXPECT_EQ(*png, read_text(source_dir() / "icons" / "icon.png"));
}

}  // namespace
}  // namespace quillaven::test
