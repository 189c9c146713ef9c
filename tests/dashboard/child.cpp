#include "dashboard/child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace dashboard_test {

namespace {

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Child::Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::string& cwd) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  // The child starts with default signal handling and an empty mask,
  // whatever the test runner set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto cargv = CStrings(argv);
  auto cenv = CStrings(env);
  int rc = ::posix_spawn(&pid_, path.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error(std::string("posix_spawn ") + path + ": " + std::strerror(rc));
  }
  outReader_ = std::thread([this, fd = outPipe[0]] { Pump(fd, &out_, &outClosed_); });
  errReader_ = std::thread([this, fd = errPipe[0]] { Pump(fd, &err_, &errClosed_); });
}

Child::~Child() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // The pipes close when the child (and anything it left) is gone.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Child::Pump(int fd, std::string* sink, bool* closed) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    sink->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mu_);
  *closed = true;
  cv_.notify_all();
}

void Child::Signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  if (reaped_) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      reaped_ = true;
      WaitReaders();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  reaped_ = true;
  WaitReaders();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

void Child::WaitReaders() {
  // Output written before exit is in the pipes; give the readers a moment to
  // drain them (a grandchild holding the pipe open must not hang the test).
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(2), [&] { return outClosed_ && errClosed_; });
}

bool Child::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return out_.find(text) != std::string::npos || outClosed_; }) &&
         out_.find(text) != std::string::npos;
}

std::string Child::Stdout() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::Stderr() {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> HermeticEnv() {
  static const char* const kDropped[] = {"ZELVIX_CLOUD_URL=", "ZELVIX_CLOUD_ENROLLMENT_CODE=",
                                         "MINICANFD_LIBRARY_PATH=", "ZELVIXBOT_CANFD_LIB=", "DBUS_SYSTEM_BUS_ADDRESS="};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool drop = false;
    for (const char* d : kDropped) drop = drop || entry.rfind(d, 0) == 0;
    if (!drop) env.push_back(entry);
  }
  // BLE provisioning would power and open a real Bluetooth adapter: point
  // it at a bus that does not exist.
  env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/zelvix-test-system-bus");
  return env;
}

HeldPort::HeldPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
  addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

HeldPort::~HeldPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace dashboard_test
