// The helper's relaunch check against the real port 4517: a closed port, or one
// held by another user, opens the bundle; this user's listener is left alone.
// Registered with the port lock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protect/quit_protection.h"
#include "sys/descriptors.h"
#include "protect_fixture.h"

namespace quillaven {
namespace {

using test::PathStandIns;
using test::TempDir;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

constexpr const char* kNoBundle = "Could not locate Quillaven.app, so the main app cannot be relaunched safely.";

// A listener on 127.0.0.1:4517 for the test's life.
struct PortListener {
  int fd = -1;
  PortListener() {
    fd = make_socket(AF_INET, SOCK_STREAM);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(4517);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~PortListener() {
    if (fd >= 0) close(fd);
  }
  // Accepts one connection and reads it to its end: the bytes the peer sent.
  std::optional<std::string> accept_one() const {
    const int c = accept_connection(fd);
    if (c < 0) return std::nullopt;
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(c);
    return got;
  }
};

struct RelaunchFixture : ::testing::Test {
  TempDir root;
  PathStandIns tools;
  void SetUp() override {
    tools.add_recorder("open");
    // Other work on this machine may hold the port for a moment.
    ASSERT_TRUE(test::wait_until([] { return !test::port_open(4517); }, std::chrono::seconds(60)))
        << "something else listens on 4517";
  }
};

TEST_F(RelaunchFixture, ClosedPortOpensTheBundle) {
  const fs::path bundle = root.path / "Quillaven.app";
  const fs::path program = test::make_fake_bundle(bundle);
  const struct {
    const char* name;
    ProgramLocation where;
  } cases[] = {
      {"running from the bundle", {program, "", ""}},
      {"running from below Resources", {bundle / "Contents" / "Resources" / "x", "", ""}},
      {"loose executable, fallback bundle", {root.path / "bin" / "x", "", bundle}},
  };
  for (const auto& c : cases) {
    fs::remove(tools.dir.path / "open.log");
    EXPECT_EQ(ensure_main_app_running(c.where), std::nullopt) << c.name;
    EXPECT_THAT(tools.calls("open"), ElementsAre(bundle.string())) << c.name;
  }
}

TEST_F(RelaunchFixture, OpenFailingIsNoErrorButOpenMissingIs) {
  const fs::path program = test::make_fake_bundle(root.path / "Quillaven.app");
  tools.add_recorder("open", 1);
  EXPECT_EQ(ensure_main_app_running({program, "", ""}), std::nullopt);
  EXPECT_EQ(tools.calls("open").size(), 1u);

  const std::string old = std::getenv("PATH");
  setenv("PATH", root.path.c_str(), 1);  // no open anywhere
  const auto result = ensure_main_app_running({program, "", ""});
  setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(result, "No such file or directory");
}

TEST_F(RelaunchFixture, NoBundleGivesTheErrorAndOpensNothing) {
  const struct {
    const char* name;
    ProgramLocation where;
  } cases[] = {
      {"loose executable, fallback missing", {root.path / "bin" / "x", "", root.path / "Missing.app"}},
      {"capital extension", {root.path / "Quillaven.APP" / "Contents" / "MacOS" / "x", "", ""}},
      {"executable unknown", {std::nullopt, "gone", root.path / "Missing.app"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ensure_main_app_running(c.where), kNoBundle) << c.name;
  EXPECT_TRUE(tools.calls("open").empty());
}

TEST_F(RelaunchFixture, AcceptingPortIsProbedWithAnEmptyConnectionAndLeftAlone) {
  PortListener listener;
  ASSERT_GE(listener.fd, 0);
  const fs::path program = test::make_fake_bundle(root.path / "Quillaven.app");
  EXPECT_EQ(ensure_main_app_running({program, "", ""}), std::nullopt);
  // The probe connected, sent nothing and closed.
  EXPECT_EQ(listener.accept_one(), std::string());
  EXPECT_TRUE(tools.calls("open").empty());
  // With no bundle at all, an accepting port is still success.
  EXPECT_EQ(ensure_main_app_running({root.path / "x", "", ""}), std::nullopt);
  EXPECT_EQ(listener.accept_one(), std::string());
}

// Another account holding the port is not the app, whatever it answers: the
// helper opens the bundle as if nothing listened. The squatter here is the
// bridge itself, run as another user.
#ifdef BRIDGE_TEST_SERVER
TEST_F(RelaunchFixture, PortHeldByAnotherUserOpensTheBundle) {
  if (geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  const fs::path program = test::make_fake_bundle(root.path / "Quillaven.app");
  TempDir logs;
  test::Background squatter({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", BRIDGE_TEST_SERVER},
                            {{"HOME", root.path.string()}}, logs.path / "out.log", logs.path / "err.log");
  ASSERT_TRUE(test::wait_until([&] { return test::listens_on_bridge_port(squatter.pid); }, std::chrono::seconds(10)))
      << test::read_text(logs.path / "err.log");
  EXPECT_EQ(ensure_main_app_running({program, "", ""}), std::nullopt);
  EXPECT_THAT(tools.calls("open"), ElementsAre((root.path / "Quillaven.app").string()));
  // Our own listener on the same port is the app again.
  squatter.stop();
  ASSERT_TRUE(test::wait_until([] { return !test::port_open(4517); }, std::chrono::seconds(10)));
  PortListener own;
  ASSERT_GE(own.fd, 0);
  fs::remove(tools.dir.path / "open.log");
  EXPECT_EQ(ensure_main_app_running({program, "", ""}), std::nullopt);
  EXPECT_TRUE(tools.calls("open").empty());
}
#endif

}  // namespace
}  // namespace quillaven
