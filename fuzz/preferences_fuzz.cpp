// Chrome preference files: any text gives an identifier or nothing, and an
// identifier is always 32 letters a to p.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "browser/extension_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto id = quillaven::quillaven_extension_id_from_preferences(text);
  if (id) {
    if (id->size() != 32) std::abort();
    for (char c : *id)
      if (c < 'a' || c > 'p') std::abort();
  }
  return 0;
}
