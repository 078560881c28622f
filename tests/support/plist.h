// Property lists read with a real parser (libplist's plistutil), as launchd and
// Launch Services would read them: a file that it cannot parse gives nothing.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/testkit.h"

namespace quillaven::test {

// The top-level dictionary: each key's value as text ("true"/"false" for the
// booleans), an array's strings as several values. nullopt when plistutil
// cannot parse the file (or is missing: scripts/setup installs it).
using PlistValues = std::map<std::string, std::vector<std::string>>;
std::optional<PlistValues> parse_plist(const fs::path& file);

}  // namespace quillaven::test
