// The status page as the window's own address scheme serves it: every
// embedded file under its path, and the document for any other path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/embedded_files.h"

namespace quillaven {

inline constexpr const char* kPageScheme = "app";
inline constexpr const char* kPageUrl = "app://localhost/index.html";
inline constexpr std::string_view kDocumentPath = "/index.html";

struct PageResponse {
  std::string path;       // the embedded file that answers
  std::string mime_type;
  std::string body;       // decompressed
};

// The path of an address such as app://localhost/assets/x.js?v=1#top:
// no scheme, host, query or fragment; "/" when nothing follows the host.
std::string page_path_from_url(std::string_view url);

// "scheme://host[:port]" of an absolute address; empty when it has none.
std::string url_origin(std::string_view url);

// Content type by file extension; unknown extensions are octet streams.
std::string_view mime_type_for(std::string_view path);

// Decompressed content; nullopt when the stored stream is damaged.
std::optional<std::string> decompress(const EmbeddedFile& file);

// The embedded file at path, or the document for a path that is not embedded.
// nullopt only when the embedded bytes are damaged.
std::optional<PageResponse> serve_page_path(std::string_view path);

// The window icon: a PNG picture.
std::optional<std::string> icon_png();

// Decompresses every embedded file once; the error names the first that fails.
std::optional<std::string> check_embedded_files();

}  // namespace quillaven
