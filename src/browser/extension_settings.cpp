#include "browser/extension_settings.h"

#include <array>
#include <cmath>
#include <clocale>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace quillaven {

namespace {

// Where a value stands, as far as the extension settings are concerned. Only
// values on the way to "/extensions/settings/<id>/{path,manifest/name,
// manifest/description}" are looked at; everything else is checked and skipped.
enum class Role : std::uint8_t { Other, Root, Extensions, Settings, Entry, Manifest, Path, Name, Description };

// Bytes that end a run of plain string content: quote, backslash, control
// characters and the lead bytes of multi-byte UTF-8 sequences.
constexpr std::array<bool, 256> make_string_stops() {
  std::array<bool, 256> stops{};
  for (int c = 0; c < 0x20; ++c) stops[static_cast<std::size_t>(c)] = true;
  for (int c = 0x80; c < 0x100; ++c) stops[static_cast<std::size_t>(c)] = true;
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}
constexpr std::array<bool, 256> kStringStops = make_string_stops();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

struct Scanner {
  const char* p;
  const char* end;
  ExtensionSettings settings;
  ExtensionSetting* entry = nullptr;  // the member of "settings" being read
  std::string key;
  std::string numeral;

  void skip_white_space() {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }

  // Length of the well-formed UTF-8 sequence at p (lead byte >= 0x80), or 0.
  std::size_t utf8_sequence() const {
    const auto b = static_cast<unsigned char>(*p);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 3;
      if (b == 0xE0) lo = 0xA0;  // overlong
      if (b == 0xED) hi = 0x9F;  // surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 4;
      if (b == 0xF0) lo = 0x90;  // overlong
      if (b == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
      return 0;
    }
    if (static_cast<std::size_t>(end - p) < need) return 0;
    for (std::size_t k = 1; k < need; ++k) {
      const auto c = static_cast<unsigned char>(p[k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 0;
    }
    return need;
  }

  bool hex4(std::uint32_t& cp) {
    if (end - p < 4) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int v = hex_value(p[k]);
      if (v < 0) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(v);
    }
    p += 4;
    return true;
  }

  // Most of a preference file is string content: skip it eight bytes at a time
  // up to the word that holds a quote, a backslash, a control character or a
  // non-ASCII byte (the byte loop then finds which).
  void skip_plain_bytes() {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    while (end - p >= 8) {
      std::uint64_t x = 0;
      std::memcpy(&x, p, 8);
      const std::uint64_t quote = x ^ (ones * '"');
      const std::uint64_t backslash = x ^ (ones * '\\');
      const std::uint64_t stops = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                  ((x - ones * 0x20) & ~x) | x;
      if (stops & highs) return;
      p += 8;
    }
  }

  // p is at the opening quote. With out, the decoded text is stored there.
  bool string(std::string* out) {
    ++p;
    if (out) out->clear();
    const char* run = p;
    for (;;) {
      skip_plain_bytes();
      while (p < end && !kStringStops[static_cast<unsigned char>(*p)]) ++p;
      if (p >= end) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        if (out) out->append(run, p);
        ++p;
        return true;
      }
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence();
        if (n == 0) return false;
        p += n;
        continue;
      }
      if (c != '\\') return false;  // unescaped control character
      if (out) out->append(run, p);
      if (++p >= end) return false;
      const char e = *p++;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // low surrogate alone
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
            p += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) append_utf8(*out, cp);
          break;
        }
        default:
          return false;
      }
      if (plain && out) out->push_back(plain);
      run = p;
    }
  }

  bool number() {
    const char* start = p;
    if (*p == '-') ++p;
    if (p >= end) return false;
    const char* digits = p;
    if (*p == '0') {
      ++p;
    } else if (is_digit(*p)) {
      while (p < end && is_digit(*p)) ++p;
    } else {
      return false;
    }
    // Up to 308 whole digits always fit a double; only longer ones or an
    // exponent can overflow it.
    bool may_overflow = p - digits > 308;
    if (p < end && *p == '.') {
      ++p;
      if (p >= end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      may_overflow = true;
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p >= end || !is_digit(*p)) return false;
      while (p < end && is_digit(*p)) ++p;
    }
    // A number too large for a double is refused, as the JSON reader of the
    // agent's own records refuses it.
    if (may_overflow) {
      numeral.assign(start, p);
      // strtod reads the decimal point of the current locale.
      const char point = *std::localeconv()->decimal_point;
      for (char& c : numeral) {
        if (c == '.') c = point;
      }
      if (std::isinf(std::strtod(numeral.c_str(), nullptr))) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
    p += word.size();
    return true;
  }

  // The role of the value of member `key` of an object in role `parent`. A
  // member that comes again replaces what its earlier occurrence gave.
  Role member_role(Role parent) {
    switch (parent) {
      case Role::Root:
        if (key == "extensions") {
          settings.clear();
          return Role::Extensions;
        }
        break;
      case Role::Extensions:
        if (key == "settings") {
          settings.clear();
          return Role::Settings;
        }
        break;
      case Role::Settings: {
        ExtensionSetting& e = settings[key];
        e = ExtensionSetting{};
        entry = &e;
        return Role::Entry;
      }
      case Role::Entry:
        if (key == "path") {
          entry->path.clear();
          return Role::Path;
        }
        if (key == "manifest") {
          entry->has_manifest = false;
          entry->name.clear();
          entry->description.clear();
          return Role::Manifest;
        }
        break;
      case Role::Manifest:
        if (key == "name") {
          entry->name.clear();
          return Role::Name;
        }
        if (key == "description") {
          entry->description.clear();
          return Role::Description;
        }
        break;
      default:
        break;
    }
    return Role::Other;
  }

  std::string* text_target(Role role) {
    switch (role) {
      case Role::Path: return &entry->path;
      case Role::Name: return &entry->name;
      case Role::Description: return &entry->description;
      default: return nullptr;
    }
  }

  // An object in this role: does its content matter?
  Role object_role(Role role) {
    switch (role) {
      case Role::Root:
      case Role::Extensions:
      case Role::Settings:
      case Role::Entry:
        return role;
      case Role::Manifest:
        entry->has_manifest = true;
        return role;
      default:
        return Role::Other;
    }
  }

  bool run() {
    struct Frame {
      bool object;
      Role role;
    };
    // An explicit stack rather than recursion: nesting depth is bounded by
    // memory only, never by the thread's stack.
    std::vector<Frame> stack;
    stack.reserve(32);
    enum class Step { Value, Member, After };
    Step step = Step::Value;
    Role role = Role::Root;  // of the value about to be read

    for (;;) {
      switch (step) {
        case Step::Value:
          skip_white_space();
          if (p >= end) return false;
          switch (*p) {
            case '{':
              ++p;
              stack.push_back({true, object_role(role)});
              skip_white_space();
              if (p >= end) return false;
              if (*p == '}') {
                ++p;
                stack.pop_back();
                step = Step::After;
              } else {
                step = Step::Member;
              }
              break;
            case '[':
              ++p;
              stack.push_back({false, Role::Other});
              skip_white_space();
              if (p >= end) return false;
              if (*p == ']') {
                ++p;
                stack.pop_back();
                step = Step::After;
              } else {
                role = Role::Other;
              }
              break;
            case '"':
              if (!string(text_target(role))) return false;
              step = Step::After;
              break;
            case 't':
              if (!literal("true")) return false;
              step = Step::After;
              break;
            case 'f':
              if (!literal("false")) return false;
              step = Step::After;
              break;
            case 'n':
              if (!literal("null")) return false;
              step = Step::After;
              break;
            default:
              if (!number()) return false;
              step = Step::After;
              break;
          }
          break;

        case Step::Member: {  // at the key of an object member
          if (*p != '"') return false;
          const Role parent = stack.back().role;
          if (parent == Role::Other) {
            if (!string(nullptr)) return false;
            role = Role::Other;
          } else {
            if (!string(&key)) return false;
            role = member_role(parent);
          }
          skip_white_space();
          if (p >= end || *p != ':') return false;
          ++p;
          step = Step::Value;
          break;
        }

        case Step::After:
          skip_white_space();
          if (stack.empty()) return p == end;
          if (p >= end) return false;
          if (stack.back().object) {
            if (*p == ',') {
              ++p;
              skip_white_space();
              if (p >= end) return false;
              step = Step::Member;
            } else if (*p == '}') {
              ++p;
              stack.pop_back();
            } else {
              return false;
            }
          } else {
            if (*p == ',') {
              ++p;
              role = Role::Other;
              step = Step::Value;
            } else if (*p == ']') {
              ++p;
              stack.pop_back();
            } else {
              return false;
            }
          }
          break;
      }
    }
  }
};

}  // namespace

std::optional<ExtensionSettings> read_extension_settings(std::string_view text) {
  Scanner scanner{text.data(), text.data() + text.size(), {}, nullptr, {}, {}};
  if (!scanner.run()) return std::nullopt;
  return std::move(scanner.settings);
}

}  // namespace quillaven
