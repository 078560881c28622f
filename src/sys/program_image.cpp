/*
 * Resolves paths to their real form and checks that the code at an address was loaded from an
 * expected file. check_image_file asks dladdr which file maps the address, then compares the
 * device and inode numbers from stat for that file and for the expected path, so two different
 * paths to one file still match. Failures come back as text built from system_error_text.
 */
#include "sys/program_image.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/stat.h>

#include "sys/process.h"

namespace quillaven {

namespace fs = std::filesystem;

std::optional<fs::path> real_path(const fs::path& path, std::string* error) {
  // With a null buffer realpath allocates the result itself, so it is copied into the path and
  // then released with free.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) {
    if (error) *error = system_error_text(errno);
    return std::nullopt;
  }
  fs::path result(resolved);
  std::free(resolved);
  return result;
}

std::optional<std::string> check_image_file(const void* address, const fs::path& expected) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || !info.dli_fname || !*info.dli_fname)
    return "no loaded file holds the code expected from " + expected.string();
  struct stat loaded {};
  struct stat wanted {};
  if (::stat(info.dli_fname, &loaded) != 0)
    return std::string(info.dli_fname) + " was loaded, and cannot be examined: " + system_error_text(errno);
  if (::stat(expected.c_str(), &wanted) != 0)
    return expected.string() + " cannot be examined: " + system_error_text(errno);
  // Device and inode together identify a file; comparing paths instead would count a symbolic link
  // or a relative name as a different file.
  if (loaded.st_dev != wanted.st_dev || loaded.st_ino != wanted.st_ino)
    return std::string(info.dli_fname) + " was loaded in place of " + expected.string() +
           " (DYLD_LIBRARY_PATH or DYLD_FALLBACK_LIBRARY_PATH names a folder that holds a module of that name)";
  return std::nullopt;
}

}  // namespace quillaven
