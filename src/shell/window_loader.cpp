// run_shell for builds with the window: loads the window module from the
// bundle's PlugIns folder, beside the executable's MacOS folder, and runs it.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <string>

#include "protect/launch_agent.h"
#include "shell/shell.h"
#include "shell/window_module.h"
#include "sys/program_image.h"

namespace quillaven {

namespace {

[[noreturn]] void cannot_load(const std::string& why) {
  std::fprintf(stderr, "error while running Quillaven: the window cannot be loaded: %s\n", why.c_str());
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace

int run_shell(SharedAgent agent, int argc, char** argv) {
  const ProgramLocation where = running_program_location();
  if (!where.executable) cannot_load(where.executable_error);
  // An absolute path, from the executable's real one. Linux's loader then
  // searches nothing that the environment names; macOS's dyld still looks in
  // the folders of DYLD_LIBRARY_PATH first, so what was loaded is checked.
  const std::filesystem::path module =
      where.executable->parent_path().parent_path() / "PlugIns" / QUILLAVEN_WINDOW_MODULE;
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) cannot_load(::dlerror());
  auto* entry = reinterpret_cast<decltype(&quillaven_window_main)>(::dlsym(handle, kWindowEntryName));
  if (!entry) cannot_load(module.string() + " has no " + kWindowEntryName);
  if (const auto wrong = check_image_file(reinterpret_cast<const void*>(entry), module)) cannot_load(*wrong);
  return entry(&agent, argc, argv);
}

}  // namespace quillaven
