#include "protect/launch_agent.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/store.h"
#include "sys/files.h"
#include "sys/process.h"
#include "sys/process_table.h"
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

// launchd answers a bootstrap with this while it still releases the label of
// a job that was booted out a moment before; the job is then not loaded.
constexpr std::string_view kLabelBusy = "Bootstrap failed: 5:";
// How long a bootstrap is tried again on that answer, and the pauses between.
constexpr std::chrono::milliseconds kBootstrapRetryFor{5000};
constexpr std::chrono::milliseconds kFirstBootstrapPause{100};
constexpr std::chrono::milliseconds kLongestBootstrapPause{1000};

// True when launchd has a job of the helper's label loaded.
bool job_loaded(const std::string& domain) {
  ProcessOptions quiet;
  quiet.capture_stdout = true;
  quiet.discard_stderr = true;
  return run_process({"launchctl", "print", service_target(domain)}, quiet).success();
}

// Loads the job, again while launchd still releases its label.
std::optional<std::string> bootstrap(const std::string& domain, const fs::path& plist) {
  ProcessOptions options;
  options.capture_stderr = true;
  const auto give_up = std::chrono::steady_clock::now() + kBootstrapRetryFor;
  auto pause = kFirstBootstrapPause;
  for (;;) {
    const ProcessResult boot = run_process({"launchctl", "bootstrap", domain, plist.string()}, options);
    if (!boot.started) return boot.error;
    if (boot.success()) return std::nullopt;
    const bool busy = !boot.signaled && boot.errors.find(kLabelBusy) != std::string::npos;
    if (!busy || std::chrono::steady_clock::now() + pause > give_up) {
      // launchctl's own words, as when its error output was not captured.
      std::fwrite(boot.errors.data(), 1, boot.errors.size(), stderr);
      return std::string("LaunchAgent installation failed.");
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kLongestBootstrapPause);
  }
}

}  // namespace

ProgramLocation running_program_location() {
  ProgramLocation where;
  where.fallback_bundle = fs::path(QUILLAVEN_BUILD_BUNDLE_PATH);
  if (auto exe = own_executable(&where.executable_error)) where.executable = std::move(*exe);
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

std::optional<std::string> plist_refusal(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::string shown;
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      char code[8];
      std::snprintf(code, sizeof code, "U+%04X", c);
      shown = code;
    } else if (c == 0xEF && text.substr(i, 3) == "\xEF\xBF\xBE") {
      shown = "U+FFFE";
    } else if (c == 0xEF && text.substr(i, 3) == "\xEF\xBF\xBF") {
      shown = "U+FFFF";
    } else {
      continue;
    }
    // The text with every control character made visible.
    std::string visible;
    for (const char ch : text) {
      const auto u = static_cast<unsigned char>(ch);
      if (u < 0x20 || u == 0x7F) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", u);
        visible += hex;
      } else {
        visible += ch;
      }
    }
    return "The path \"" + visible + "\" holds a character (" + shown +
           ") that a property list cannot carry, so launchd could not read the LaunchAgent. Move "
           "Quillaven.app (or the home folder) to a path without it.";
  }
  return std::nullopt;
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
  const fs::path logs = state_dir();
  const fs::path out = logs / "helper.log";
  const fs::path err = logs / "helper.err.log";
  // XML has no way to write some control characters, escaped or not: launchd
  // would refuse the file, or a lenient reader drop them and start another path.
  for (const fs::path* p : std::initializer_list<const fs::path*>{&program, &out, &err}) {
    if (auto refusal = plist_refusal(path_text(*p))) return refusal;
  }

  std::error_code ec;
  fs::create_directories(plist.parent_path(), ec);
  if (ec) return ec.message();

  const std::string text = launch_agent_plist(program, out, err);
  std::string installed;
  const bool unchanged = read_file(plist, installed) && installed == text;
  if (!unchanged) {
    if (auto failure = replace_file(plist, text)) return failure;
  }
  // launchd does not start a job whose output files cannot be opened, and on a
  // first start nothing has made the state folder yet (private: it holds the
  // user's state). A failure here shows only as a helper that does not start.
  (void)make_private_dir(logs);
  make_private_log(out);
  make_private_log(err);

  // The very list is loaded already: the job stays as it is (the caller's
  // kickstart restarts it). A bootout and bootstrap would only give launchd a
  // chance to refuse the label it is still releasing.
  if (unchanged) {
    if (const DomainResult domain = launchctl_domain(); !domain.error && job_loaded(domain.domain)) return std::nullopt;
  }

  // Unload whatever copy is loaded; not being loaded is fine.
  if (const DomainResult first = launchctl_domain(); !first.error) {
    (void)run_process({"launchctl", "bootout", service_target(first.domain)});
  }
  const DomainResult domain = launchctl_domain();
  if (domain.error) return domain.error;
  return bootstrap(domain.domain, plist);
}

std::optional<std::string> install_launch_agent() { return install_launch_agent(running_program_location()); }

std::optional<std::string> kickstart_launch_agent() {
  const DomainResult domain = launchctl_domain();
  if (domain.error) return domain.error;
  (void)run_process({"launchctl", "kickstart", "-k", service_target(domain.domain)});
  return std::nullopt;
}

}  // namespace quillaven
