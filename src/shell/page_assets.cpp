/*
 * Serves the page's embedded files by path. A URL is first cut down to its path, and the path is
 * looked up in the embedded table; if it is missing, the document is served instead. The file is
 * then decompressed with Brotli and given a content type from its extension. check_embedded_files
 * runs the same decompression over both tables up front, so a damaged file shows up before
 * anything asks for it.
 */
#include "shell/page_assets.h"

#include <array>
#include <utility>

#include <brotli/decode.h>

namespace quillaven {

namespace {

// Linear scan by exact, case-sensitive path; the first entry that matches wins, nullptr when none
// does.
const EmbeddedFile* find_file(std::span<const EmbeddedFile> files, std::string_view path) {
  for (const EmbeddedFile& f : files) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

// Lowercases only ASCII letters of text, so suffix must already be lowercase: "/LOGO.PNG" ends
// with ".png".
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::string page_path_from_url(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
    const auto slash = url.find('/');
    url = slash == std::string_view::npos ? std::string_view() : url.substr(slash);
  }
  if (const auto end = url.find_first_of("?#"); end != std::string_view::npos) url = url.substr(0, end);
  if (url.empty()) return "/";
  return std::string(url);
}

std::string url_origin(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return {};
  const auto end = url.find_first_of("/?#", scheme + 3);
  return std::string(url.substr(0, end));
}

// The first extension in table order that the path ends with decides, ignoring letter case.
std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> types{{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain"},
  }};
  for (const auto& [ext, type] : types) {
    if (ends_with_ci(path, ext)) return type;
  }
  return "application/octet-stream";
}

// The buffer is sized to the recorded original size, so a stream that decodes to more fails, and
// one that decodes to fewer bytes fails the size check.
std::optional<std::string> decompress(const EmbeddedFile& file) {
  std::string out(file.original_size, '\0');
  std::size_t size = out.size();
  // An empty file compresses to a stream that still has to be valid.
  std::uint8_t scratch = 0;
  auto* dest = out.empty() ? &scratch : reinterpret_cast<std::uint8_t*>(out.data());
  if (BrotliDecoderDecompress(file.size, file.data, &size, dest) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != file.original_size) {
    return std::nullopt;
  }
  return out;
}

// A fallback answers with the document's own path and type: "/missing.png" gets text/html.
std::optional<PageResponse> serve_page_path(std::string_view path) {
  const auto files = embedded_page_files();
  const EmbeddedFile* file = find_file(files, path);
  if (!file) file = find_file(files, kDocumentPath);
  if (!file) return std::nullopt;
  auto body = decompress(*file);
  if (!body) return std::nullopt;
  return PageResponse{std::string(file->path), std::string(mime_type_for(file->path)), std::move(*body)};
}

std::optional<std::string> icon_png() {
  const EmbeddedFile* file = find_file(embedded_icon_files(), "/icon.png");
  if (!file) return std::nullopt;
  return decompress(*file);
}

// Checks for the document first, so a missing document is reported before any damaged file.
std::optional<std::string> check_embedded_files() {
  if (!find_file(embedded_page_files(), kDocumentPath)) return "the page has no " + std::string(kDocumentPath);
  for (const auto table : {embedded_page_files(), embedded_icon_files()}) {
    for (const EmbeddedFile& f : table) {
      if (!decompress(f)) return "embedded file " + std::string(f.path) + " is damaged";
    }
  }
  if (!icon_png()) return "the icon is not embedded";
  return std::nullopt;
}

}  // namespace quillaven
