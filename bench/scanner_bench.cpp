// What a scanner pass costs beyond running ps: reading a 1,000-line process
// list and matching a session's 20 rules against it. For scale, the same
// machine's real ps run and a whole pass (ps, matching, save) are measured too.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "core/agent_mode.h"
#include "enforce/process_watch.h"
#include "enforce/scanner.h"
#include "support/testkit.h"
#include "sys/process_table.h"
#include "sys/process.h"

namespace {

using namespace quillaven;

// A process list shaped like a busy Mac's: applications with their helpers,
// system daemons, shells and command-line tools with arguments.
std::string synthetic_ps_output(size_t lines) {
  const std::vector<std::string> apps = {"Google Chrome", "Slack", "Safari", "Mail", "Notes", "Finder",
                                         "Visual Studio Code", "Spotify", "Microsoft Teams", "Terminal"};
  const std::vector<std::string> daemons = {"launchd", "mds_stores", "cfprefsd", "distnoted", "trustd",
                                            "WindowServer", "coreaudiod", "bluetoothd", "syslogd", "sharingd"};
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    const std::string pid = std::to_string(100 + i * 7);
    std::string pad(pid.size() < 6 ? 6 - pid.size() : 0, ' ');
    const std::string& app = apps[i % apps.size()];
    const std::string first_word = app.substr(0, app.find(' '));
    switch (i % 5) {
      case 0:
        out += pad + pid + " " + first_word + "  /Applications/" + app + ".app/Contents/MacOS/" + app + "\n";
        break;
      case 1:
        out += pad + pid + " " + first_word + "  /Applications/" + app + ".app/Contents/Frameworks/" + app +
               " Helper (Renderer).app/Contents/MacOS/" + app +
               " Helper (Renderer) --type=renderer --lang=en-US --num-raster-threads=4 --enable-zero-copy\n";
        break;
      case 2: {
        const std::string& d = daemons[i % daemons.size()];
        out += pad + pid + " " + d + "  /usr/libexec/" + d + " -d\n";
        break;
      }
      case 3:
        out += pad + pid + " zsh  -zsh\n";
        break;
      default:
        out += pad + pid + " node  node /Users/dev/project/node_modules/.bin/vite --port 5173 --host 127.0.0.1\n";
        break;
    }
  }
  return out;
}

std::vector<AppRule> twenty_rules() {
  const std::vector<std::pair<std::string, std::vector<std::string>>> specs = {
      {"Slack", {}}, {"Discord", {"Discord Helper.exe"}}, {"Google Chrome", {}}, {"Zed", {}},
      {"Steam", {"steam_osx"}}, {"Telegram", {}}, {"WhatsApp", {}}, {"Spotify", {}},
      {"Messages", {}}, {"Twitter", {"Tweetie"}}, {"Netflix", {}}, {"Minecraft", {"java"}},
      {"Epic Games Launcher", {}}, {"Battle.net", {}}, {"Signal", {}}, {"Mastodon", {"Ivory"}},
      {"Reddit", {}}, {"YouTube", {}}, {"game-server", {}}, {"Microsoft Teams", {"MSTeams"}}};
  std::vector<AppRule> rules;
  for (const auto& [label, names] : specs) {
    AppRule r;
    r.label = label;
    r.processNames = names;
    rules.push_back(r);
  }
  return rules;
}

void BM_ParseProcessList(benchmark::State& state) {
  const std::string output = synthetic_ps_output(1000);
  for (auto _ : state) benchmark::DoNotOptimize(parse_process_list(output));
}
BENCHMARK(BM_ParseProcessList)->Unit(benchmark::kMicrosecond);

void BM_Match20Rules(benchmark::State& state) {
  const auto processes = parse_process_list(synthetic_ps_output(1000));
  const auto rules = twenty_rules();
  for (auto _ : state) benchmark::DoNotOptimize(match_processes(processes, rules));
}
BENCHMARK(BM_Match20Rules)->Unit(benchmark::kMicrosecond);

// The goal: under 2 ms for reading 1,000 lines and matching 20 rules.
void BM_ParseAndMatch1000Lines20Rules(benchmark::State& state) {
  const std::string output = synthetic_ps_output(1000);
  const auto rules = twenty_rules();
  size_t matches = 0;
  for (auto _ : state) {
    const auto processes = parse_process_list(output);
    matches = match_processes(processes, rules).size();
    benchmark::DoNotOptimize(matches);
  }
  state.counters["matches"] = static_cast<double>(matches);
}
BENCHMARK(BM_ParseAndMatch1000Lines20Rules)->Unit(benchmark::kMicrosecond);

// This machine's own process list, parsed and matched.
void BM_ParseAndMatchRealPsOutput(benchmark::State& state) {
  ProcessOptions options;
  options.capture_stdout = true;
  options.discard_stderr = true;
  const std::string output = run_process({"ps", "-axo", "pid=,ucomm=,command="}, options).output;
  const auto rules = twenty_rules();
  for (auto _ : state) benchmark::DoNotOptimize(match_processes(parse_process_list(output), rules));
  state.counters["lines"] = static_cast<double>(parse_process_list(output).size());
}
BENCHMARK(BM_ParseAndMatchRealPsOutput)->Unit(benchmark::kMicrosecond);

// The watch between passes, four times a second while a session is enforced:
// the pid list alone, a look as it mostly is (the pids of the last look known,
// only those started since read and matched against 20 rules), and the first
// look of a session, when every pid is new.
void BM_ListAllPids(benchmark::State& state) {
  std::vector<std::uint32_t> pids;
  for (auto _ : state) benchmark::DoNotOptimize(list_all_pids(pids));
  state.counters["pids"] = static_cast<double>(pids.size());
}
BENCHMARK(BM_ListAllPids)->Unit(benchmark::kMicrosecond);

SharedAgent watched_agent() {
  AgentState s;
  FocusSession session;
  session.id = "bench";
  session.sceneName = "Bench";
  session.forceLevel = "standard";
  session.endAt = now_ms() + 3600 * 1000;
  s.activeSession = session;
  s.appRules = twenty_rules();
  s.enforce = true;
  return make_shared_agent(s);
}

void BM_WatchLookSteady(benchmark::State& state) {
  const SharedAgent agent = watched_agent();
  ProcessWatch watch;
  (void)look_for_new_processes(watch, agent);
  (void)look_for_new_processes(watch, agent);
  size_t read = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(look_for_new_processes(watch, agent));
    read += watch.to_read.size();
  }
  state.counters["read_per_look"] = benchmark::Counter(static_cast<double>(read), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WatchLookSteady)->Unit(benchmark::kMicrosecond);

void BM_WatchLookAllNew(benchmark::State& state) {
  const SharedAgent agent = watched_agent();
  for (auto _ : state) {
    ProcessWatch watch;
    benchmark::DoNotOptimize(look_for_new_processes(watch, agent));
  }
}
BENCHMARK(BM_WatchLookAllNew)->Unit(benchmark::kMicrosecond);

// CPU time of the waited-for children so far, in milliseconds.
double children_cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// ps alone, as a pass runs it. The CPU column is this process's share; the
// ps process's own CPU is the child_cpu_ms counter (per run).
void BM_RunPs(benchmark::State& state) {
  ProcessOptions options;
  options.capture_stdout = true;
  options.discard_stderr = true;
  const double before = children_cpu_ms();
  for (auto _ : state) benchmark::DoNotOptimize(run_process({"ps", "-axo", "pid=,ucomm=,command="}, options));
  state.counters["child_cpu_ms"] = (children_cpu_ms() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RunPs)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole pass with 20 rules that match nothing here, saving into a throw-away
// HOME (never the real one).
void BM_WholePassNoMatch(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillaven-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", tmpl.c_str(), 1);

  AgentState initial;
  FocusSession session;
  session.id = "bench";
  session.sceneName = "Bench";
  session.startAt = now_ms();
  session.endAt = session.startAt + 24ull * 3600 * 1000;
  initial.activeSession = session;  // debug mode: nothing would be signalled anyway
  for (AppRule r : twenty_rules()) {
    r.label = "qv-bench-absent-" + r.label;
    r.processNames.clear();
    initial.appRules.push_back(r);
  }
  SharedAgent agent = make_shared_agent(initial);
  const double before = children_cpu_ms();
  for (auto _ : state) scan_processes(agent);
  state.counters["child_cpu_ms"] = (children_cpu_ms() - before) / static_cast<double>(state.iterations());

  if (old_home) {
    setenv("HOME", saved_home.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}
BENCHMARK(BM_WholePassNoMatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// 300 sleeping processes of our own, 100 of them run from application bundles
// (each its own, with a binary Info.plist), started once for all the
// benchmarks that use them. They end with the benchmark process (their own
// group is killed by the Background destructors at exit).
struct BundledProcesses {
  quillaven::test::TempDir dir;
  std::vector<quillaven::test::Background> running;
  BundledProcesses() {
    for (int i = 0; i < 300; ++i) {
      std::filesystem::path program = "/bin/sleep";
      if (i < 100) {
        const auto bundle = dir.path / ("Bench" + std::to_string(i) + ".app");
        const auto macos = bundle / "Contents" / "MacOS";
        std::filesystem::create_directories(macos);
        quillaven::test::write_file(bundle / "Contents" / "Info.xml",
                                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier"
                                    "</key><string>com.example.bench" + std::to_string(i) +
                                        "</string></dict></plist>");
        (void)run_process({"plistutil", "-i", (bundle / "Contents" / "Info.xml").string(), "-o",
                           (bundle / "Contents" / "Info.plist").string(), "-f", "bin"});
        program = macos / ("bench-app-" + std::to_string(i));
        std::filesystem::copy_file("/bin/sleep", program);
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
      }
      running.emplace_back(std::vector<std::string>{program.string(), "3600"}, std::map<std::string, std::string>{});
    }
  }
};
BundledProcesses& bundled_processes() {
  static BundledProcesses processes;
  return processes;
}

// 20 rules that name nothing running; with identities, each also lists two
// bundle identifiers that no bundle has, so every process's bundles are looked
// up and compared (the most a pass does for them).
std::vector<AppRule> absent_rules(bool with_identities) {
  std::vector<AppRule> rules;
  for (AppRule r : twenty_rules()) {
    r.label = "qv-bench-absent-" + r.label;
    r.processNames.clear();
    if (with_identities) r.bundleIds = {"com.example.absent." + r.label, "com.example.other." + r.label};
    rules.push_back(r);
  }
  return rules;
}

// Matching alone, against this machine's listing with the 300 processes:
// Arg 0 names only (as before identities), 1 with bundle identifiers.
void BM_MatchWith300Processes(benchmark::State& state) {
  (void)bundled_processes();
  ProcessOptions options;
  options.capture_stdout = true;
  options.discard_stderr = true;
  const auto processes =
      parse_process_list(run_process({"ps", "-axo", "pid=,ucomm=,command="}, options).output);
  const auto rules = absent_rules(state.range(0) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(match_processes(processes, rules));
  state.counters["processes"] = static_cast<double>(processes.size());
}
BENCHMARK(BM_MatchWith300Processes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A whole pass (ps, matching, save) with the 300 processes running: Arg 0
// names only, 1 with bundle identifiers. The goal: 1 within 10 % of 0.
void BM_WholePass300Processes(benchmark::State& state) {
  (void)bundled_processes();
  quillaven::test::TempHome home;
  AgentState initial;
  FocusSession session;
  session.id = "bench";
  session.sceneName = "Bench";
  session.startAt = now_ms();
  session.endAt = session.startAt + 24ull * 3600 * 1000;
  initial.activeSession = session;  // debug mode: nothing would be signalled anyway
  initial.appRules = absent_rules(state.range(0) != 0);
  SharedAgent agent = make_shared_agent(initial);
  const double before = children_cpu_ms();
  for (auto _ : state) scan_processes(agent);
  state.counters["child_cpu_ms"] = (children_cpu_ms() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WholePass300Processes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
