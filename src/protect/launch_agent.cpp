#include "protect/launch_agent.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#ifdef __APPLE__
#include <cstdint>
#include <mach-o/dyld.h>
#endif

#include "core/store.h"
#include "sys/files.h"
#include "sys/process.h"
#include "sys/text.h"

#ifndef QUILLAVEN_BUILD_BUNDLE_PATH
#error "QUILLAVEN_BUILD_BUNDLE_PATH must name the bundle the build lays out"
#endif

namespace quillaven {

namespace fs = std::filesystem;

namespace {

std::string path_text(const fs::path& p) { return decode_utf8_lossy(p.native()); }

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::string service_target(const std::string& domain) { return domain + "/" + std::string(kHelperLabel); }

// launchd opens the job's output files itself: it appends to a file that is
// there and makes a missing one with its own file-creation mask (022: readable
// by everyone). The helper's output names the user's apps and tasks, so the files
// are made private here first, whatever this process's mask, and a file left
// by an earlier version is tightened. A symbolic link is not followed, and a
// FIFO is not waited on. Failures only leave the file as launchd will make it.
void make_private_log(const fs::path& path) {
  if (const int fd = open_private_append(path); fd >= 0) ::close(fd);
}

}  // namespace

ProgramLocation running_program_location() {
  ProgramLocation where;
  where.fallback_bundle = fs::path(QUILLAVEN_BUILD_BUNDLE_PATH);
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) == 0) {
    where.executable = fs::path(buf.data());
  } else {
    where.executable_error = system_error_text(ENAMETOOLONG);
  }
#elif defined(__linux__)
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    where.executable_error = ec.message();
  } else {
    where.executable = std::move(exe);
  }
#else
  where.executable_error = system_error_text(ENOSYS);
#endif
  return where;
}

std::optional<fs::path> resolve_app_bundle_path(const ProgramLocation& where) {
  if (where.executable) {
    fs::path dir = where.executable->parent_path();
    for (;;) {
      // extension() of ".app" alone is empty, as for any hidden name.
      if (dir.has_filename() && dir.filename().extension() == ".app") return dir;
      fs::path up = dir.parent_path();
      if (up == dir || up.empty()) break;
      dir = std::move(up);
    }
  }
  std::error_code ec;
  if (!where.fallback_bundle.empty() && fs::is_directory(where.fallback_bundle, ec)) return where.fallback_bundle;
  return std::nullopt;
}

std::optional<fs::path> resolve_app_bundle_path() { return resolve_app_bundle_path(running_program_location()); }

std::string escape_plist(std::string_view text) {
  std::string out(text);
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  replace_all(out, "\"", "&quot;");
  replace_all(out, "'", "&apos;");
  return out;
}

std::string launch_agent_plist(const fs::path& program, const fs::path& stdout_path, const fs::path& stderr_path) {
  const std::string label(kHelperLabel);
  const std::string flag(kHelperFlag);
  std::string t;
  t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  t += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  t += "<plist version=\"1.0\">\n";
  t += "<dict>\n";
  t += "  <key>Label</key>\n";
  t += "  <string>" + label + "</string>\n";
  t += "  <key>ProgramArguments</key>\n";
  t += "  <array>\n";
  t += "    <string>" + escape_plist(path_text(program)) + "</string>\n";
  t += "    <string>" + flag + "</string>\n";
  t += "  </array>\n";
  t += "  <key>RunAtLoad</key>\n";
  t += "  <true/>\n";
  t += "  <key>KeepAlive</key>\n";
  t += "  <true/>\n";
  t += "  <key>StandardOutPath</key>\n";
  t += "  <string>" + escape_plist(path_text(stdout_path)) + "</string>\n";
  t += "  <key>StandardErrorPath</key>\n";
  t += "  <string>" + escape_plist(path_text(stderr_path)) + "</string>\n";
  t += "</dict>\n";
  t += "</plist>\n";
  return t;
}

DomainResult launchctl_domain() {
  ProcessOptions options;
  options.capture_stdout = true;
  const ProcessResult id = run_process({"id", "-u"}, options);
  if (!id.started) return {"", id.error};
  // The exit status is not examined: whatever id printed is the user id.
  const std::string text = decode_utf8_lossy(id.output);
  const std::string_view uid = trim_unicode_white_space(text);
  if (uid.empty()) return {"", std::string("Could not get the current user ID.")};
  return {"gui/" + std::string(uid), std::nullopt};
}

std::optional<std::string> install_launch_agent(const ProgramLocation& where) {
  // The helper program: the bundle's executable when there is one, else this
  // very executable, unless that is a build output of a source tree.
  fs::path program;
  if (const auto bundle = resolve_app_bundle_path(where)) {
    const fs::path candidate = *bundle / "Contents" / "MacOS" / "quillaven-desktop";
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) program = candidate;
  }
  if (program.empty()) {
    if (!where.executable) return where.executable_error;
    for (const fs::path& part : *where.executable) {
      if (part == "target") return std::string(kTargetRefusal);
    }
    program = *where.executable;
  }

  const fs::path plist = launch_agent_file();
  std::error_code ec;
  fs::create_directories(plist.parent_path(), ec);
  if (ec) return ec.message();

  const fs::path logs = state_dir();
  if (auto err = replace_file(plist, launch_agent_plist(program, logs / "helper.log", logs / "helper.err.log"))) {
    return err;
  }
  // launchd does not start a job whose output files cannot be opened, and on a
  // first start nothing has made the state folder yet (private: it holds the
  // user's state). A failure here shows only as a helper that does not start.
  (void)make_private_dir(logs);
  make_private_log(logs / "helper.log");
  make_private_log(logs / "helper.err.log");

  // Unload whatever copy is loaded; not being loaded is fine.
  if (const DomainResult first = launchctl_domain(); !first.error) {
    (void)run_process({"launchctl", "bootout", service_target(first.domain)});
  }
  const DomainResult domain = launchctl_domain();
  if (domain.error) return domain.error;
  const ProcessResult boot = run_process({"launchctl", "bootstrap", domain.domain, plist.string()});
  if (!boot.started) return boot.error;
  if (!boot.success()) return std::string("LaunchAgent installation failed.");
  return std::nullopt;
}

std::optional<std::string> install_launch_agent() { return install_launch_agent(running_program_location()); }

std::optional<std::string> kickstart_launch_agent() {
  const DomainResult domain = launchctl_domain();
  if (domain.error) return domain.error;
  (void)run_process({"launchctl", "kickstart", "-k", service_target(domain.domain)});
  return std::nullopt;
}

}  // namespace quillaven
