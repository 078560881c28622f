// Who a process is beyond its name: the application bundles that hold its
// executable and the identifiers their Info.plist files give. The executable's
// path is the one the system records (sys/process_table.h), never the command
// line, which a process writes itself: a renamed copy of an app is still that
// app, and a process that merely claims a bundle's path is not.
//
// Each Info.plist is read (with libplist: XML or binary) once while its file
// is unchanged: every scanning thread keeps what it read, keyed by the file's
// path and stamp (sys/file_stamp.h), so a pass over known bundles costs a
// stat per bundle. Waits for nothing but those small reads; nothing is locked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillaven {

// The CFBundleIdentifier that `bundle`/Contents/Info.plist gives; nullopt
// when the file is missing, not a regular file, larger than 1 MiB, no
// property list, or has no text under that key.
std::optional<std::string> bundle_identifier(const std::filesystem::path& bundle);

// The identifiers of every bundle (a folder named "*.app") that encloses the
// executable at `executable`, the innermost first: a helper inside
// Slack.app/Contents/Frameworks/Slack Helper.app gives the helper's and
// Slack's. Bundles without an identifier are left out.
std::vector<std::string> enclosing_bundle_identifiers(std::string_view executable);

// The same for the executable the system says the process runs; empty when
// the process is gone or its executable cannot be told.
std::vector<std::string> process_bundle_identifiers(std::uint32_t pid);

// The first of `wanted` (a rule's bundleIds, as written there) that equals
// one of `found`, ASCII case ignored; nullopt when none does.
std::optional<std::string> matching_identifier(const std::vector<std::string>& wanted,
                                               const std::vector<std::string>& found);

}  // namespace quillaven
