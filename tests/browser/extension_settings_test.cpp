// The reader of "/extensions/settings" (simdjson) against another DOM reader
// (nlohmann) as the reference for what counts as JSON and what the members hold.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "browser/extension_settings.h"
#include "browser_fixtures.h"

namespace quillaven {
namespace {

using nlohmann::json;
using test::ext_id;
using test::OJson;

std::string text_or_empty(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What a DOM reader makes of the same text.
std::optional<ExtensionSettings> reference(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // nlohmann skips a BOM; JSON has none
  if (!json::accept(text)) return std::nullopt;
  const json doc = json::parse(text);
  ExtensionSettings out;
  if (!doc.is_object() || !doc.contains("extensions") || !doc["extensions"].is_object()) return out;
  const json& extensions = doc["extensions"];
  if (!extensions.contains("settings") || !extensions["settings"].is_object()) return out;
  for (const auto& [key, value] : extensions["settings"].items()) {
    ExtensionSetting s;
    if (value.is_object()) {
      s.path = text_or_empty(value, "path");
      if (value.contains("manifest") && value["manifest"].is_object()) {
        s.has_manifest = true;
        s.name = text_or_empty(value["manifest"], "name");
        s.description = text_or_empty(value["manifest"], "description");
      }
    }
    out[key] = s;
  }
  return out;
}

std::string show(const std::optional<ExtensionSettings>& s) {
  if (!s) return "not JSON";
  std::string out;
  for (const auto& [k, v] : *s)
    out += k + "{" + v.path + "|" + (v.has_manifest ? "m" : "-") + "|" + v.name + "|" + v.description + "} ";
  return out;
}

// A document with what Chrome really writes: escapes, non-ASCII text, numbers of
// every form, nesting, members before and after the settings.
std::string rich_document() {
  return R"({"account_info":[],"browser":{"window_placement":{"bottom":1047,"left":-8,"maximized":true,)"
         R"("work_area_top":2.5e1}},"extensions":{"alerts":{"initialized":true},"settings":{)"
         R"("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":{"manifest":{"name":"A \u003Cb\u003E \"q\" \\ \/ \t","description":)"
         R"("强制型专注工具 \ud83d\ude00 é","permissions":["tabs",{"x":null}]},"path":"aaaa/1.0_0","state":1},)"
         R"("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb":{"path":"/Users/me/quillaven/extension","location":4},)"
         R"("not-an-id":7,"cccccccccccccccccccccccccccccccc":{"manifest":null,"path":12}},)"
         R"("ui":{"developer_mode":false}},"profile":{"content_settings":{"exceptions":{"site_engagement":{)"
         R"("https://a.example:443,*":{"last_modified":"13345678901234567","setting":{"rawScore":-0.0,)"
         R"("points":1E+2,"n":0,"m":-12.75e-3}}}}}}})";
}

TEST(ExtensionSettings, ReadsTheMembersOfExtensionsSettings) {
  const auto s = read_extension_settings(rich_document());
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 4u);
  const ExtensionSetting& a = s->at(ext_id('a'));
  EXPECT_EQ(a.name, "A <b> \"q\" \\ / \t");
  EXPECT_EQ(a.description, "强制型专注工具 \xF0\x9F\x98\x80 é");
  EXPECT_EQ(a.path, "aaaa/1.0_0");
  EXPECT_TRUE(a.has_manifest);
  EXPECT_EQ(s->at(ext_id('b')), (ExtensionSetting{"/Users/me/quillaven/extension", false, "", ""}));
  EXPECT_EQ(s->at(ext_id('c')), ExtensionSetting{});
  EXPECT_EQ(s->at("not-an-id"), ExtensionSetting{});
  EXPECT_EQ(show(s), show(reference(rich_document())));
}

TEST(ExtensionSettings, AgreesWithADomReaderOnTrickyDocuments) {
  const std::vector<std::string> cases = {
      // Repeated keys keep the last value, at every level.
      R"({"extensions":{"settings":{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa":{}}},"extensions":{"settings":{}}})",
      R"({"extensions":{"settings":{"a":{"path":"x"}},"settings":{"b":{"path":"y"}}}})",
      R"({"extensions":{"settings":{"a":{"path":"x"},"a":{"state":1}}}})",
      R"({"extensions":{"settings":{"a":{"path":"x","path":3}}}})",
      R"({"extensions":{"settings":{"a":{"manifest":{"name":"N"},"manifest":7}}}})",
      R"({"extensions":{"settings":{"a":{"manifest":{"name":"N","name":"M","description":"D","description":null}}}}})",
      R"({"extensions":{"settings":{"a":{"manifest":{"name":"N"},"manifest":{"description":"D"}}}}})",
      // Wrong shapes on the way.
      R"({"extensions":{"settings":[{"path":"x"}]}})",
      R"({"extensions":{"settings":"x"}})",
      R"({"extensions":[{"settings":{"a":{}}}]})",
      R"([{"extensions":{"settings":{"a":{}}}}])",
      R"({"x":{"extensions":{"settings":{"a":{}}}}})",
      R"({"extensions":{"x":{"settings":{"a":{}}}}})",
      R"({"extensions":{"settings":{"a":{"x":{"path":"nested"},"manifest":{"x":{"name":"nested"}}}}}})",
      R"({"extensions":{"settings":{}}})",
      R"({})",
      R"("just text")",
      R"(  7  )",
      "\t\r\n{\"extensions\" : { \"settings\" : { \"a\" : { \"path\" : \"p\" } } } }\n",
      // Escaped keys are compared decoded.
      R"({"ext\u0065nsions":{"s\u0065ttings":{"\u0061":{"p\u0061th":"\u00e9"}}}})",
      // Not JSON.
      "", "   ", "{", "}", "{}x", "{} {}", "{,}", R"({"a":1,})", "[1,]", "[,1]", R"({"a" 1})", R"({a:1})",
      "[01]", "[1.]", "[.5]", "[-]", "[1e]", "[1e+]", "[+1]", "[0x10]", "[tru]", "[nulll]", "[True]",
      "[\"a\tb\"]", "[\"\\x\"]", "[\"\\u12\"]", "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"\\ud800\\u0041\"]",
      "[\"\xff\"]", "[\"\xc0\xaf\"]", "[\"\xed\xa0\x80\"]", "[\"\xf4\x90\x80\x80\"]", "[\"\xe6\xb3\"]",
      "\xEF\xBB\xBF{}", std::string("[\"\0\"]", 5), "{\"a\":1}\xc3\xa9", "[\"unterminated]", "[[[[]]]", "[]]",
      // Edge but valid.
      "[\"\\u0000\"]", "[-0,0.0e0,1E-400,1.7976931348623157e308]", "[1E400]", "[-1e309]",
      "[" + std::string(309, '9') + "]", "[" + std::string(308, '9') + ".0]", "[" + std::string(309, '9') + ".0]", "[\"\\ud83d\\ude00\"]",
      "[18446744073709551615,-9223372036854775808]",
      "[\"\xf0\x9f\x98\x80\xe2\x82\xac\xc3\xa9\"]", "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(show(read_extension_settings(text)), show(reference(text))) << text;
  }
  // The DOM reader stops at a NUL byte; JSON allows no such byte after a document.
  EXPECT_FALSE(read_extension_settings(std::string("{}\0", 3)));
  // Where the readers part: an integer written without fraction or exponent that
  // does not fit 64 bits is refused (the other reader takes it as a double).
  // Chrome writes every number beyond 32 bits with a fraction or as a string.
  const std::vector<std::string> wide = {"[18446744073709551616]", "[-9223372036854775809]",
                                        "[123456789012345678901234567890]", "[" + std::string(308, '9') + "]"};
  for (const std::string& text : wide) {
    EXPECT_TRUE(reference(text)) << text;
    EXPECT_FALSE(read_extension_settings(text)) << text;
  }
}

// The text is read in blocks of 64 bytes: a byte that matters must be seen
// wherever it falls, also across the end of a block.
TEST(ExtensionSettings, SpecialBytesAtEveryOffsetOfALongString) {
  const std::vector<std::string> specials = {"\\\"", "\\\\", "\\u00e9", "\"", "\t", "\x1f", "\x7f", "\x20",
                                             "\xc3\xa9", "\xe2\x82\xac", "\xff", "\xc3", "\x80"};
  for (std::size_t at = 0; at <= 40; ++at) {
    for (const std::string& special : specials) {
      std::string text = std::string(40, 'x');
      text.insert(at, special);
      const std::string doc = R"({"extensions":{"settings":{"a":{"path":")" + text + R"("}}}})";
      ASSERT_EQ(show(read_extension_settings(doc)), show(reference(doc))) << doc;
    }
  }
}

TEST(ExtensionSettings, EveryHalfWrittenDocumentIsRejected) {
  const std::string doc = rich_document();
  ASSERT_TRUE(read_extension_settings(doc));
  for (std::size_t n = 0; n < doc.size(); ++n) {
    // Chrome caught mid-write: every cut leaves the outer object open.
    EXPECT_FALSE(read_extension_settings(std::string_view(doc).substr(0, n))) << n;
  }
}

TEST(ExtensionSettings, AgreesWithADomReaderOnRandomDamage) {
  const std::string base = rich_document();
  const std::string alphabet = "{}[]\",:\\ 0-1e.tfnu\xe5\xbc\xba\xff";
  std::mt19937 rng(20240601);
  for (int round = 0; round < 4000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: text[at] = c; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, c); break;
      }
    }
    ASSERT_EQ(show(read_extension_settings(text)), show(reference(text))) << text;
  }
}

// The reader allows 1024 levels of nesting, far more than Chrome writes; a
// deeper document counts as unreadable and never exhausts the stack.
TEST(ExtensionSettings, NestingUpToTheLimitIsReadDeeperIsRefused) {
  const auto nested = [](std::size_t depth) {
    return "{\"extensions\":{\"settings\":{\"a\":{\"path\":\"p\",\"x\":" + std::string(depth, '[') +
           std::string(depth, ']') + "}}}}";
  };
  const auto s = read_extension_settings(nested(1020));  // 1024 levels with the four objects
  ASSERT_TRUE(s);
  EXPECT_EQ(s->at("a").path, "p");
  EXPECT_FALSE(read_extension_settings(nested(1021)));
  EXPECT_FALSE(read_extension_settings(nested(200000)));
  EXPECT_FALSE(read_extension_settings(std::string(200000, '[')));
}

// Each lookup runs on a thread of its own and the parser's buffers are handed
// from call to call: calls at the same time must never share one.
TEST(ExtensionSettings, CallsAtTheSameTimeEachReadTheirOwnText) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      // Texts of different sizes, so that buffers grow while others use theirs.
      const std::string mine = std::string(static_cast<std::size_t>(t) * 20000, ' ') +
                               R"({"extensions":{"settings":{"a":{"path":")" + std::to_string(t) + R"("}}}})";
      for (int i = 0; i < 300; ++i) {
        const auto s = read_extension_settings(i % 3 ? mine : "{\"half\":");
        if (i % 3 ? !s || s->at("a").path != std::to_string(t) : s.has_value()) ++wrong[static_cast<std::size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace quillaven
