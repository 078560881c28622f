// The system calls that differ between Linux and macOS, through their one
// portable form: close-on-exec descriptors, both output streams of a child,
// a file's real path and the file a loaded image came from.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/testkit.h"
#include "sys/descriptors.h"
#include "sys/process.h"
#include "sys/program_image.h"

namespace quillaven {
namespace {

namespace fs = std::filesystem;

bool close_on_exec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

TEST(Descriptors, PipesSocketsAndConnectionsAreCloseOnExec) {
  int p[2];
  ASSERT_TRUE(make_pipe(p));
  EXPECT_TRUE(close_on_exec(p[0]));
  EXPECT_TRUE(close_on_exec(p[1]));
  close(p[0]);
  close(p[1]);

  int pair[2];
  ASSERT_TRUE(make_socket_pair(AF_UNIX, SOCK_STREAM, pair));
  EXPECT_TRUE(close_on_exec(pair[0]));
  EXPECT_TRUE(close_on_exec(pair[1]));
  close(pair[0]);
  close(pair[1]);

  for (const bool nb : {false, true}) {
    const int s = make_socket(AF_INET, SOCK_STREAM, nb);
    ASSERT_GE(s, 0);
    EXPECT_TRUE(close_on_exec(s));
    EXPECT_EQ(nonblocking(s), nb);
    close(s);
  }

  const int listener = make_socket(AF_INET, SOCK_STREAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int client = make_socket(AF_INET, SOCK_STREAM);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int accepted = accept_connection(listener);
  ASSERT_GE(accepted, 0);
  EXPECT_TRUE(close_on_exec(accepted));
  close(accepted);
  close(client);
  close(listener);
}

// What macOS runs after pipe(), socket() and accept(): the flags are added and
// the descriptor's others kept.
TEST(Descriptors, FlagsAreAddedToWhatIsThere) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_FALSE(close_on_exec(p[1]));
  ASSERT_EQ(fcntl(p[1], F_SETFL, fcntl(p[1], F_GETFL) | O_APPEND), 0);
  EXPECT_TRUE(set_close_on_exec(p[1]));
  EXPECT_TRUE(set_nonblocking(p[1]));
  EXPECT_TRUE(close_on_exec(p[1]));
  EXPECT_TRUE(nonblocking(p[1]));
  EXPECT_TRUE(fcntl(p[1], F_GETFL) & O_APPEND);
  EXPECT_EQ(fcntl(p[1], F_GETFL) & O_ACCMODE, O_WRONLY);
  EXPECT_TRUE(set_close_on_exec(p[1]));  // again: nothing changes
  EXPECT_FALSE(close_on_exec(p[0]));
  close(p[0]);
  close(p[1]);
  EXPECT_FALSE(set_close_on_exec(p[1]));
  EXPECT_FALSE(set_nonblocking(-1));
}

TEST(RunProcess, CapturesBothStreamsWhateverTheirSize) {
  ProcessOptions both;
  both.capture_stdout = true;
  both.capture_stderr = true;
  const ProcessResult small = run_process({"sh", "-c", "echo out; echo err >&2; exit 3"}, both);
  EXPECT_TRUE(small.started);
  EXPECT_EQ(small.exit_code, 3);
  EXPECT_EQ(small.output, "out\n");
  EXPECT_EQ(small.errors, "err\n");
  // More than a pipe holds on each, standard error first: read one after the
  // other, the child would block on the full one.
  const ProcessResult big = run_process(
      {"sh", "-c", "head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero; head -c 100000 /dev/zero >&2"}, both);
  EXPECT_TRUE(big.success());
  EXPECT_EQ(big.errors.size(), 400000u);
  EXPECT_EQ(big.output.size(), 200000u);
  // Not captured: standard error is not read.
  ProcessOptions out_only;
  out_only.capture_stdout = true;
  out_only.discard_stderr = true;
  const ProcessResult r = run_process({"sh", "-c", "echo out; echo err >&2"}, out_only);
  EXPECT_EQ(r.output, "out\n");
  EXPECT_EQ(r.errors, "");
}

TEST(RealPath, ResolvesLinksAndDotsOrSaysWhy) {
  test::TempDir root;
  const fs::path dir = fs::canonical(root.path);
  test::write_file(dir / "bin" / "program", "");
  fs::create_directories(dir / "other");
  fs::create_symlink(dir / "bin" / "program", dir / "link");
  fs::create_symlink("bin", dir / "bin-link");
  const struct {
    fs::path in;
    fs::path out;
  } cases[] = {
      {dir / "bin" / "program", dir / "bin" / "program"},
      {dir / "link", dir / "bin" / "program"},
      {dir / "other" / ".." / "bin-link" / "." / "program", dir / "bin" / "program"},
  };
  for (const auto& c : cases) EXPECT_EQ(real_path(c.in), c.out) << c.in;
  std::string error;
  EXPECT_EQ(real_path(dir / "missing", &error), std::nullopt);
  EXPECT_EQ(error, "No such file or directory");
}

int function_of_this_program() { return 7; }

TEST(CheckImageFile, NamesTheFileThatWasLoadedInstead) {
  const auto* here = reinterpret_cast<const void*>(&function_of_this_program);
  const fs::path self = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(check_image_file(here, self), std::nullopt);

  // The same file by another name is the same file.
  test::TempDir root;
  fs::create_symlink(self, root.path / "alias");
  EXPECT_EQ(check_image_file(here, root.path / "alias"), std::nullopt);

  // Another file of the same content is not.
  fs::copy_file(self, root.path / "copy");
  const auto copy = check_image_file(here, root.path / "copy");
  ASSERT_TRUE(copy);
  // (glibc names the main program as it was started: its path need not be absolute.)
  EXPECT_NE(copy->find("sys_portable_tests was loaded in place of " + (root.path / "copy").string()),
            std::string::npos)
      << *copy;

  // Code of the C library was not loaded from this program.
  const auto libc = check_image_file(reinterpret_cast<const void*>(&::getpid), self);
  ASSERT_TRUE(libc);
  EXPECT_NE(libc->find("in place of " + self.string()), std::string::npos) << *libc;

  const auto missing = check_image_file(here, root.path / "missing");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("No such file or directory"), std::string::npos) << *missing;
}

}  // namespace
}  // namespace quillaven
