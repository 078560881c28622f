// The project's launchctl and open stand-ins (platform/linux/bin), run for real
// with their state in a throw-away folder; every job and program they start is
// stopped at the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "protect/launch_agent.h"
#include "protect_fixture.h"

namespace quillaven {
namespace {

using test::alive;
using test::ProjectStandIns;
using test::run_standin;
using test::TempDir;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// A pipe whose write end is inherited by children (not close-on-exec): reading
// reaches its end only when no process holds the write end any more.
struct InheritedPipe {
  int fds[2] = {-1, -1};
  InheritedPipe() {
    if (pipe(fds) != 0) fds[0] = fds[1] = -1;
  }
  ~InheritedPipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // Closes our write end; true when end-of-file follows within the time-out.
  bool nobody_else_holds_it() {
    close(fds[1]);
    fds[1] = -1;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    return test::wait_until([&] {
      char c;
      return read(fds[0], &c, 1) == 0;
    }, 3s);
  }
};

struct LaunchctlFixture : ::testing::Test {
  TempDir root;
  ProjectStandIns standins;
  fs::path job_dir, program, plist, out, err;
  std::string target;
  void SetUp() override {
    standins.owned.push_back(root.path);
    // Entities in the program's path must come back decoded from the list.
    job_dir = root.path / "it's & <odd> \"job\"";
    program = job_dir / "job";
    test::write_file(program, "#!/bin/sh\necho \"start $$ $*\"\necho \"err $$\" >&2\n"
                              "while :; do sleep 1; done\n");
    fs::permissions(program, fs::perms::owner_all);
    out = root.path / "logs" / "helper.log";
    err = root.path / "logs" / "helper.err.log";
    fs::create_directories(out.parent_path());
    plist = root.path / "com.quillaven.helper.plist";
    test::write_file(plist, launch_agent_plist(program, out, err));
    target = "gui/" + std::to_string(getuid()) + "/com.quillaven.helper";
  }
  pid_t job() const { return standins.job_pid("com.quillaven.helper"); }
  // Waits for a running job other than `previous`.
  pid_t next_job(pid_t previous) const {
    pid_t pid = -1;
    test::wait_until([&] {
      pid = job();
      return pid > 0 && pid != previous && alive(pid);
    }, 5s);
    return pid;
  }
  std::string domain() const { return "gui/" + std::to_string(getuid()); }
};

TEST_F(LaunchctlFixture, SupervisesTheJobUntilBootout) {
  ASSERT_EQ(run_standin("launchctl", {"bootstrap", domain(), plist.string()}), 0);
  const pid_t first = next_job(-1);
  ASSERT_GT(first, 0) << "RunAtLoad starts the job";
  ASSERT_TRUE(test::wait_until([&] { return count_of(test::read_text(out), "start ") == 1; }, 5s));
  EXPECT_EQ(test::read_text(out), "start " + std::to_string(first) + " --quillaven-helper\n");
  EXPECT_EQ(test::read_text(err), "err " + std::to_string(first) + "\n");

  // Loaded already: a second bootstrap fails and changes nothing.
  EXPECT_NE(run_standin("launchctl", {"bootstrap", domain(), plist.string()}), 0);
  EXPECT_EQ(job(), first);

  // KeepAlive: a job that dies is started again, its output appended.
  kill(first, SIGKILL);
  const pid_t second = next_job(first);
  ASSERT_GT(second, 0);
  ASSERT_TRUE(test::wait_until([&] { return count_of(test::read_text(out), "start ") == 2; }, 5s));
  EXPECT_EQ(count_of(test::read_text(err), "err "), 2u);

  // kickstart -k kills the running job so that it starts again.
  EXPECT_EQ(run_standin("launchctl", {"kickstart", "-k", target}), 0);
  const pid_t third = next_job(second);
  ASSERT_GT(third, 0);
  EXPECT_TRUE(test::wait_until([&] { return !alive(second); }, 3s));

  // bootout stops the job and its supervisor; then nothing is loaded.
  EXPECT_EQ(run_standin("launchctl", {"bootout", target}), 0);
  EXPECT_FALSE(alive(third));
  EXPECT_TRUE(test::processes_under(standins.state.path).empty()) << "supervisor left running";
  EXPECT_TRUE(test::processes_under(job_dir).empty()) << "job left running";
  EXPECT_NE(run_standin("launchctl", {"bootout", target}), 0);
  EXPECT_NE(run_standin("launchctl", {"kickstart", "-k", target}), 0);
  EXPECT_EQ(job(), -1);
  // And it can be loaded again.
  EXPECT_EQ(run_standin("launchctl", {"bootstrap", domain(), plist.string()}), 0);
  EXPECT_GT(next_job(-1), 0);
}

TEST_F(LaunchctlFixture, BootstrapFailsForAnUnreadableList) {
  for (const fs::path& bad : {root.path / "missing.plist", root.path}) {
    EXPECT_NE(run_standin("launchctl", {"bootstrap", domain(), bad.string()}), 0) << bad;
  }
  test::write_file(root.path / "empty.plist", "<plist version=\"1.0\"><dict></dict></plist>\n");
  EXPECT_NE(run_standin("launchctl", {"bootstrap", domain(), (root.path / "empty.plist").string()}), 0);
  EXPECT_NE(run_standin("launchctl", {"bootstrap", "gui/someone", plist.string()}), 0);
  EXPECT_EQ(job(), -1);
  EXPECT_TRUE(test::processes_under(standins.state.path).empty());
}

TEST_F(LaunchctlFixture, SupervisorKeepsNoInheritedDescriptor) {
  InheritedPipe pipe_;
  ASSERT_GE(pipe_.fds[1], 0);
  // Started without the agent's own closing of descriptors, as from a shell.
  test::Background launchctl({(test::standin_bin() / "launchctl").string(), "bootstrap", domain(), plist.string()},
                             standins.env());
  const int status = launchctl.wait_exit(10s);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GT(next_job(-1), 0);
  EXPECT_TRUE(pipe_.nobody_else_holds_it());
}

struct OpenFixture : ::testing::Test {
  TempDir root;
  ProjectStandIns standins;
  void SetUp() override { standins.owned.push_back(root.path); }
  // A bundle whose program records "pid session" into a file and then waits.
  fs::path make_bundle(const std::string& name, const std::string& exe_name, bool info_plist) {
    const fs::path bundle = root.path / name;
    const fs::path record = root.path / (name + ".started");
    const fs::path exe = bundle / "Contents" / "MacOS" / exe_name;
    test::write_file(exe, "#!/bin/sh\nread _ _ _ _ _ sid _ < /proc/$$/stat\necho \"$$ $sid $PWD\" >> '" +
                              record.string() + "'\nwhile :; do sleep 1; done\n");
    fs::permissions(exe, fs::perms::owner_all);
    if (info_plist) {
      test::write_file(bundle / "Contents" / "MacOS" / "not-this-one", "#!/bin/sh\nexit 1\n");
      test::write_file(bundle / "Contents" / "Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                       "  <key>CFBundleIdentifier</key>\n  <string>com.example</string>\n"
                       "  <key>CFBundleExecutable</key>\n  <string>" + exe_name + "</string>\n</dict>\n</plist>\n");
    }
    return bundle;
  }
  std::vector<std::string> started(const std::string& name) const {
    std::vector<std::string> lines;
    std::istringstream in(test::read_text(root.path / (name + ".started")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(OpenFixture, StartsTheBundlesProgramDetachedOnce) {
  const struct {
    const char* bundle;
    const char* exe;
    bool info_plist;
  } cases[] = {{"Only File.app", "quillaven-desktop", false}, {"Named.app", "runner", true}};
  for (const auto& c : cases) {
    const fs::path bundle = make_bundle(c.bundle, c.exe, c.info_plist);
    InheritedPipe pipe_;
    // open returns at once although the program runs on.
    test::Background open({(test::standin_bin() / "open").string(), bundle.string()}, standins.env());
    const int status = open.wait_exit(10s);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.bundle;
    ASSERT_TRUE(test::wait_until([&] { return started(c.bundle).size() == 1; }, 5s)) << c.bundle;
    std::istringstream line(started(c.bundle)[0]);
    pid_t pid = 0, sid = 0;
    std::string cwd;
    line >> pid >> sid >> cwd;
    EXPECT_TRUE(alive(pid)) << c.bundle;
    EXPECT_EQ(sid, pid) << "a session of its own";
    EXPECT_EQ(cwd, "/");
    EXPECT_TRUE(pipe_.nobody_else_holds_it()) << c.bundle;

    // Still running: a second open starts nothing more; once it is gone, it does.
    EXPECT_EQ(run_standin("open", {bundle.string()}), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(started(c.bundle).size(), 1u) << c.bundle;
    kill(pid, SIGKILL);
    ASSERT_TRUE(test::wait_until([&] { return !alive(pid); }, 3s));
    EXPECT_EQ(run_standin("open", {bundle.string()}), 0);
    EXPECT_TRUE(test::wait_until([&] { return started(c.bundle).size() == 2; }, 5s)) << c.bundle;
  }
}

TEST_F(OpenFixture, MissingBundleOrProgramFails) {
  fs::create_directories(root.path / "Hollow.app" / "Contents" / "MacOS");
  EXPECT_NE(run_standin("open", {(root.path / "Missing.app").string()}), 0);
  EXPECT_NE(run_standin("open", {(root.path / "Hollow.app").string()}), 0);
}

// PATH with the stand-ins and only the named system tools: no browser, no xdg-open.
std::string bare_path(const fs::path& dir) {
  fs::create_directories(dir);
  for (const char* tool : {"bash", "setsid", "sed", "cat"}) {
    for (const char* bin : {"/usr/bin/", "/bin/"}) {
      if (fs::exists(std::string(bin) + tool) && !fs::exists(dir / tool)) {
        fs::create_symlink(std::string(bin) + tool, dir / tool);
      }
    }
  }
  return test::standin_bin().string() + ":" + dir.string();
}

TEST_F(OpenFixture, UrlsGoToChromeOrXdgOpenWhenInstalled) {
  const std::string url = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/dashboard.html";
  const std::string bare = bare_path(root.path / "bare");
  auto run_with_path = [&](const std::string& path, const std::vector<std::string>& args) {
    const std::string old = std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    const int code = run_standin("open", args);
    setenv("PATH", old.c_str(), 1);
    return code;
  };
  EXPECT_NE(run_with_path(bare, {"-a", "Google Chrome", url}), 0);
  EXPECT_NE(run_with_path(bare, {url}), 0);

  const fs::path fakes = root.path / "fakes";
  for (const char* tool : {"chromium", "xdg-open"}) {
    test::write_file(fakes / tool, "#!/bin/sh\necho \"$@\" >> '" + (fakes / tool).string() + ".log'\n");
    fs::permissions(fakes / tool, fs::perms::owner_all);
  }
  const std::string with_fakes = bare + ":" + fakes.string();
  EXPECT_EQ(run_with_path(with_fakes, {"-a", "Google Chrome", url}), 0);
  EXPECT_TRUE(test::wait_until([&] { return test::read_text(fakes / "chromium.log") == url + "\n"; }, 5s));
  EXPECT_NE(run_with_path(with_fakes, {"-a", "Safari", url}), 0);
  EXPECT_EQ(run_with_path(with_fakes, {url}), 0);
  EXPECT_EQ(test::read_text(fakes / "xdg-open.log"), url + "\n");
}

// --- the state folder ---------------------------------------------------------
//
// In a shared folder such as /tmp another user can make the stand-ins' folder
// first: a symbolic link into the victim's files, or a folder of their own in
// which they place such links. Either is refused with a message, and nothing is
// written or started.

struct StateFolderFixture : ::testing::Test {
  TempDir root;
  ProjectStandIns standins;
  fs::path plist, bundle;
  std::string uid = std::to_string(getuid());
  mode_t old_umask = umask(022);
  void SetUp() override {
    standins.owned.push_back(root.path);
    const fs::path job = root.path / "job";
    test::write_file(job, "#!/bin/sh\nwhile :; do sleep 1; done\n");
    fs::permissions(job, fs::perms::owner_all);
    plist = root.path / "com.quillaven.helper.plist";
    test::write_file(plist, launch_agent_plist(job, root.path / "helper.log", root.path / "helper.err.log"));
    bundle = root.path / "App.app";
    test::make_fake_bundle(bundle, "while :; do sleep 1; done\n");
  }
  void TearDown() override { umask(old_umask); }

  struct Outcome {
    int code = -1;
    std::string err;
  };
  // Runs a stand-in whose state folder is `state` ("" for the default one).
  Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) const {
    static int n = 0;
    const fs::path err = root.path / ("stderr-" + std::to_string(n++));
    std::vector<std::string> argv{(test::standin_bin() / args[0]).string()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    test::Background child(argv, env, {}, err);
    const int status = child.wait_exit(10s);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, test::read_text(err)};
  }
  std::vector<std::vector<std::string>> uses() const {
    return {{"launchctl", "bootstrap", "gui/" + uid, plist.string()},
            {"launchctl", "print", "gui/" + uid + "/com.quillaven.helper"},
            {"open", bundle.string()}};
  }
  // Every use of the state is refused; `untouched` (what the folder leads to)
  // stays empty and nothing was started.
  void expect_refused(const fs::path& state, const fs::path& untouched, const std::string& what) const {
    for (const auto& use : uses()) {
      const Outcome r = run(use, {{"QUILLAVEN_STANDIN_STATE", state.string()}});
      EXPECT_NE(r.code, 0) << what << ": " << use[0] << " " << use[1];
      EXPECT_THAT(r.err, HasSubstr("refusing the state folder " + state.string())) << what;
      std::error_code ec;
      EXPECT_TRUE(!fs::exists(untouched, ec) || fs::is_empty(untouched, ec)) << what << ": something written";
    }
    EXPECT_TRUE(test::processes_under(root.path).empty()) << what << ": something started";
  }
};

TEST_F(StateFolderFixture, TheDefaultFolderIsMadePrivateToTheUser) {
  const fs::path runtime = root.path / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  const std::map<std::string, std::string> env{{"QUILLAVEN_STANDIN_STATE", ""}, {"XDG_RUNTIME_DIR", runtime.string()}};
  const fs::path state = runtime / ("quillaven-standins-" + uid);
  ASSERT_EQ(run({"open", bundle.string()}, env).code, 0);
  ASSERT_EQ(run({"launchctl", "bootstrap", "gui/" + uid, plist.string()}, env).code, 0);
  for (const fs::path& dir : {state, state / "open", state / "launchctl"}) {
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_uid, getuid()) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
  EXPECT_EQ(run({"launchctl", "bootout", "gui/" + uid + "/com.quillaven.helper"}, env).code, 0);
}

// Earlier versions made the folder with the caller's mask (0755 as a rule):
// others could read it, not write to it, so it is only tightened.
TEST_F(StateFolderFixture, AFolderOfTheUsersThatOthersMayOnlyReadIsTightened) {
  const fs::path state = root.path / "earlier";
  fs::create_directory(state);
  fs::permissions(state, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec, fs::perm_options::replace);
  EXPECT_EQ(run({"open", bundle.string()}, {{"QUILLAVEN_STANDIN_STATE", state.string()}}).code, 0);
  EXPECT_EQ(fs::status(state).permissions(), fs::perms::owner_all);
  EXPECT_FALSE(fs::is_empty(state / "open")) << "the started bundle is recorded";
}

TEST_F(StateFolderFixture, RefusesASymbolicLinkOrAFolderOpenToOthers) {
  const fs::path mine = root.path / "mine";
  fs::create_directory(mine);
  fs::permissions(mine, fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(mine, root.path / "link-to-mine");
  fs::create_directory_symlink(root.path / "nowhere", root.path / "link-to-nowhere");
  const fs::path open_folder = root.path / "open-to-others";
  fs::create_directory(open_folder);
  fs::permissions(open_folder, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all,
                  fs::perm_options::replace);
  const struct {
    const char* what;
    fs::path state, untouched;
  } cases[] = {
      {"a symbolic link to a folder of the user's", root.path / "link-to-mine", mine},
      {"a symbolic link to where nothing is yet", root.path / "link-to-nowhere", root.path / "nowhere"},
      {"a folder of the user's that others may write to", open_folder, open_folder},
  };
  for (const auto& c : cases) expect_refused(c.state, c.untouched, c.what);
}

TEST_F(StateFolderFixture, RefusesAFolderOfAnotherUser) {
  const fs::path theirs = root.path / "theirs";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms::owner_all, fs::perm_options::replace);
  if (chown(theirs.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  expect_refused(theirs, theirs, "a folder of uid 65534");
}

}  // namespace
}  // namespace quillaven
