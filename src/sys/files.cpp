#include "sys/files.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "sys/process.h"

namespace quillaven {

namespace fs = std::filesystem;

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool read_file_tail(const fs::path& path, std::size_t max_bytes, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    const auto size = static_cast<std::size_t>(st.st_size);
    const std::size_t from = size > max_bytes ? size - max_bytes : 0;
    out.assign(size - from, '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(from + done));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n == 0 || errno != EINTR) {
        ok = n == 0;  // shrunk since fstat: what was read stands
        break;
      }
    }
    out.resize(done);
  }
  ::close(fd);
  return ok;
}

bool read_regular_file(const fs::path& path, std::string& out, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= limit;
  if (ok) {
    out.clear();
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    for (;;) {
      if (done == out.size()) out.resize(out.size() + 65536);  // grew since fstat
      const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        if (done > limit) {
          ok = false;
          break;
        }
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ok = false;
        break;
      }
    }
    out.resize(done);
  }
  ::close(fd);
  return ok;
}

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// The mode given to open or mkdir is narrowed by the umask, and an existing
// file keeps whatever it had: set it outright. Anything but a regular file or
// a folder (a FIFO put in a file's place) is left as it is.
bool set_private_mode(int fd, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return true;
  return (st.st_mode & 07777) == mode || ::fchmod(fd, mode) == 0;
}

constexpr std::string_view kTemporaryInfix = ".tmp-";

// The writer's pid when `name` is "<base>.tmp-<pid>-<n>", else 0.
pid_t temporary_owner(std::string_view name, std::string_view base) {
  if (name.size() <= base.size() + kTemporaryInfix.size() || !name.starts_with(base)) return 0;
  name.remove_prefix(base.size());
  if (!name.starts_with(kTemporaryInfix)) return 0;
  name.remove_prefix(kTemporaryInfix.size());
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || pid <= 0 || end == name.data() + name.size() || *end != '-') return 0;
  const std::string_view count(end + 1, static_cast<std::size_t>(name.data() + name.size() - (end + 1)));
  if (count.empty() || count.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  return pid;
}

bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::optional<std::string> replace_file(const fs::path& path, std::string_view text) {
  // Unique per process and call: both of the agent's processes save the same
  // files. A name left by an earlier process with our pid is skipped, never reused.
  static std::atomic<unsigned> counter{0};
  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = path;
    temp += std::string(kTemporaryInfix) + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return system_error_text(errno);
  int err = set_private_mode(fd, 0600) && write_all(fd, text) ? 0 : errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err == 0) return std::nullopt;
  ::unlink(temp.c_str());
  return system_error_text(err);
}

bool make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && set_private_mode(fd, 0700);
  ::close(fd);
  return ok;
}

int open_private_append(const fs::path& path) {
  // Never through a link, and never blocked by a FIFO put in the file's place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd >= 0) (void)set_private_mode(fd, 0600);
  return fd;
}

FileLock::~FileLock() {
  if (fd >= 0) ::close(fd);  // closing the only descriptor releases the flock
}

FileLock lock_file(const fs::path& path, std::chrono::milliseconds wait) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FileLock{};
  (void)set_private_mode(fd, 0600);
  // Polled rather than blocked on, so that the wait has an end; holders keep
  // the lock for one read and one write of a small file.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock{fd};
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      FileLock none;
      none.busy = true;
      return none;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A file system that cannot lock at all (ENOLCK, EOPNOTSUPP, ...) has no
  // holder to wait for: not held, not busy, as for a file that cannot be opened.
  ::close(fd);
  return FileLock{};
}

void remove_abandoned_temporaries(const fs::path& path) {
  const std::string base = path.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const pid_t owner = temporary_owner(it->path().filename().native(), base);
    if (owner == 0 || process_exists(owner)) continue;
    std::error_code ignored;
    fs::remove(it->path(), ignored);
  }
}

}  // namespace quillaven
