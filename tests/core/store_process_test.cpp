// Two processes saving the one state file at once, as the window and the helper
// do, while one of them is SIGKILLed again and again: the file always reads,
// no event that was saved is lost, the log holds each event once, and no lock
// or temporary file of a killed process stays in the way.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/store.h"
#include "support/testkit.h"
#include "sys/files.h"

namespace quillaven {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// "id createdAt" lines of a writer's progress file: what its saves carried.
std::map<std::string, std::uint64_t> reported(const fs::path& progress) {
  std::map<std::string, std::uint64_t> out;
  const std::string text = test::read_text(progress);
  std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
  std::string id;
  std::uint64_t created = 0;
  while (lines >> id >> created) out[id] = created;
  return out;
}

std::uint64_t created_of(const DistractionEvent& e) { return std::stoull(e.createdAt); }

TEST(StoreProcesses, TwoWritersOneKilledAgainAndAgainLoseNoSavedEvent) {
  test::TempHome home;
  test::TempDir progress;
  const fs::path steady_log = progress.path / "steady", victim_log = progress.path / "victim";
  test::Background steady({STATE_WRITER, steady_log.string()}, {});
  ASSERT_TRUE(test::wait_until([&] { return !reported(steady_log).empty(); }, 10s));

  std::mt19937 rng(std::random_device{}());
  constexpr int kRounds = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t before = reported(victim_log).size();
    test::Background victim({STATE_WRITER, victim_log.string()}, {});
    // Killed once it has saved something, at a moment of its loop left to chance.
    ASSERT_TRUE(test::wait_until([&] { return reported(victim_log).size() > before; }, 10s));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20'000));
    ::kill(victim.pid, SIGKILL);
    victim.stop();

    // The other writer held still while the file is looked at.
    ASSERT_EQ(::kill(steady.pid, SIGSTOP), 0);
    std::string text;
    ASSERT_TRUE(read_file(state_file(), text));
    AgentState saved;
    try {
      saved = parse_agent_state(text);
    } catch (const JsonReadError& e) {
      ::kill(steady.pid, SIGCONT);
      FAIL() << "the state file does not parse: " << e.what();
    }
    ASSERT_FALSE(saved.events.empty());
    std::set<std::string> in_state;
    for (const auto& e : saved.events) in_state.insert(e.id);
    EXPECT_EQ(in_state.size(), saved.events.size()) << "an event twice in the state";
    // Everything either writer saved is there, but what the newest 200 push out.
    const std::uint64_t oldest_kept = created_of(saved.events.front());
    const bool trimmed = saved.events.size() >= kEventsKept;
    for (const fs::path& log : {steady_log, victim_log})
      for (const auto& [id, created] : reported(log))
        if (!trimmed || created > oldest_kept) {
          EXPECT_TRUE(in_state.contains(id)) << id << " was saved, then lost";
        }
    ASSERT_EQ(::kill(steady.pid, SIGCONT), 0);
  }

  // The steady writer went on through all of it; now it goes too.
  const std::size_t steady_saves = reported(steady_log).size();
  ASSERT_TRUE(test::wait_until([&] { return reported(steady_log).size() > steady_saves; }, 10s))
      << "the other writer is stuck";
  ::kill(steady.pid, SIGKILL);
  steady.stop();

  // The lock of a killed holder is free at once.
  EXPECT_TRUE(lock_file(state_dir() / "agent-state.lock", 0ms).held());
  // The event log holds every recorded event exactly once, whole lines only.
  std::istringstream lines(test::read_text(event_log_file()));
  std::set<std::string> logged;
  for (std::string line; std::getline(lines, line);) {
    DistractionEvent e;
    ASSERT_NO_THROW(e = distraction_event_from_json(parse_json_strict(line))) << line;
    EXPECT_TRUE(logged.insert(e.id).second) << e.id << " logged twice";
  }
  for (const fs::path& log : {steady_log, victim_log})
    for (const auto& [id, created] : reported(log)) EXPECT_TRUE(logged.contains(id)) << id << " not logged";
  // Temporaries of saves cut short are cleared by the next start.
  remove_interrupted_saves();
  for (const auto& entry : fs::directory_iterator(state_dir()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace quillaven
