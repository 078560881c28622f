// Files compiled into the executable by tools/embed_assets.cpp, each stored
// Brotli-compressed under the path it is looked up by.
#pragma once

#include <cstddef>
#include <iterator>
#include <span>
#include <string_view>

namespace quillaven {

struct EmbeddedFile {
  std::string_view path;        // e.g. "/index.html"
  const unsigned char* data;    // Brotli stream
  std::size_t size;             // compressed size
  std::size_t original_size;    // size after decompression
};

// The built status page (dist/), or a placeholder document when the page was
// not built before the executable.
std::span<const EmbeddedFile> embedded_page_files();
// The application icon, under "/icon.png".
std::span<const EmbeddedFile> embedded_icon_files();

}  // namespace quillaven
