#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/format.h"

extern char** environ;

namespace base {

namespace {

// Closes its descriptor once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The eventfd a context's OnDone callback signals. Shared with the callback,
// which may still be running on the cancelling thread after StopOnDone has
// missed it, so the descriptor lives as long as either side holds it.
struct Wake {
  Fd fd;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&a_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&a_); }
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

Error startError(const std::string& name, int err) {
  if (err == ENOENT) return Errorf("exec: %q: executable file not found in $PATH", name);
  return Errorf("fork/exec %s: %s", name, std::strerror(err));
}

Error exitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Errorf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Errorf("signal: %s", strsignal(WTERMSIG(status)));
  return Error::New("child ended abnormally");
}

// write(2) without the process-wide SIGPIPE a closed pipe raises: the
// signal is blocked on this thread for the call and a SIGPIPE it raised is
// taken off again (the signal goes to the writing thread).
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t r = ::write(fd, p, n);
  int e = errno;
  if (r < 0 && e == EPIPE && !wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0 && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> LookPath(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return Errorf("exec: %q: executable file not found in $PATH", n);
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (!n.empty()) {
    size_t colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += n;
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return Errorf("exec: %q: executable file not found in $PATH", n);
}

Error RunCommand(const ContextPtr& ctxIn, const std::vector<std::string>& argv, const CommandOptions& opts,
                 std::string* output) {
  if (output) output->clear();
  if (argv.empty()) return Error::New("exec: no command");
  // An argument is a C string: a NUL inside would cut it short silently
  // and run something other than what was asked for.
  for (const auto& a : argv) {
    if (a.find('\0') != std::string::npos) return startError(argv[0], EINVAL);
  }
  const ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  if (Error err = ctx->Err(); !err.ok()) return err;

  FileActions actions;
  Fd inRead, inWrite, outRead, outWrite;
  if (opts.stdinMode == ChildInput::kNull) {
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else if (opts.stdinMode == ChildInput::kText) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
    inRead.Reset(p[0]);
    inWrite.Reset(p[1]);
    ::fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
    posix_spawn_file_actions_adddup2(actions.get(), inRead.get(), STDIN_FILENO);
  }
  const bool capture = opts.stdoutMode == ChildOutput::kCapture || opts.stderrMode == ChildOutput::kCapture;
  if (capture) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
    outRead.Reset(p[0]);
    outWrite.Reset(p[1]);
    ::fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
  }
  auto route = [&](ChildOutput mode, int target) {
    if (mode == ChildOutput::kDiscard) {
      posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
    } else if (mode == ChildOutput::kCapture) {
      posix_spawn_file_actions_adddup2(actions.get(), outWrite.get(), target);
    }
  };
  route(opts.stdoutMode, STDOUT_FILENO);
  route(opts.stderrMode, STDERR_FILENO);

  // Registered before the child starts, so a context ending during the
  // start is seen by the first poll.
  auto wake = std::make_shared<Wake>();
  wake->fd.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake->fd.valid()) return Errorf("eventfd: %s", std::strerror(errno));
  uint64_t handle = ctx->OnDone([wake] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake->fd.get(), &one, sizeof one);
  });
  struct StopWake {
    ContextPtr ctx;
    uint64_t handle;
    ~StopWake() { ctx->StopOnDone(handle); }
  } stopWake{ctx, handle};

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int err = ::posix_spawnp(&pid, args[0], actions.get(), nullptr, args.data(), environ);
  if (err != 0) return startError(argv[0], err);
  // The child has its copies; ours would keep the pipes from ending.
  inRead.Reset();
  outWrite.Reset();

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::string_view pending;
  if (opts.stdinMode == ChildInput::kText) {
    pending = opts.input;
    if (pending.empty()) inWrite.Reset();
  }
  bool exited = false;
  int status = 0;
  auto reap = [&](bool block) {
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, block ? 0 : WNOHANG);
      if (r == pid) {
        exited = true;
        status = st;
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        // Reaped elsewhere (a SIGCHLD handler set to ignore): nothing left
        // to wait for and no status to report.
        exited = true;
        status = 0;
      }
      return;
    }
  };

  bool killed = false;
  char buf[4096];
  while (!(exited && !outRead.valid())) {
    pollfd fds[4];
    int n = 0;
    int wakeIdx = -1, pidIdx = -1, inIdx = -1, outIdx = -1;
    wakeIdx = n;
    fds[n++] = {wake->fd.get(), POLLIN, 0};
    if (!exited && pidfd.valid()) {
      pidIdx = n;
      fds[n++] = {pidfd.get(), POLLIN, 0};
    }
    if (inWrite.valid()) {
      inIdx = n;
      fds[n++] = {inWrite.get(), POLLOUT, 0};
    }
    if (outRead.valid()) {
      outIdx = n;
      fds[n++] = {outRead.get(), POLLIN, 0};
    }
    // Without a pidfd (old kernels) the child's end is polled for.
    int timeout = (!exited && !pidfd.valid()) ? 5 : -1;
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::kill(pid, SIGKILL);
      reap(true);
      return Errorf("poll: %s", std::strerror(e));
    }
    if (outIdx >= 0 && (fds[outIdx].revents & (POLLIN | POLLHUP | POLLERR))) {
      for (;;) {
        ssize_t got = ::read(outRead.get(), buf, sizeof buf);
        if (got > 0) {
          if (output) output->append(buf, static_cast<size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        outRead.Reset();  // end of file or a read error
        break;
      }
    }
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = writeNoSigpipe(inWrite.get(), pending.data(), pending.size());
      if (put > 0) pending.remove_prefix(static_cast<size_t>(put));
      if ((put < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || pending.empty()) {
        // Done, or the child closed its end: it gets no more.
        inWrite.Reset();
      }
    }
    if (!exited && (pidIdx < 0 || (fds[pidIdx].revents & POLLIN))) reap(false);
    if (exited) inWrite.Reset();
    if (fds[wakeIdx].revents & POLLIN) {
      if (!exited) {
        ::kill(pid, SIGKILL);
        reap(true);
        killed = true;
      }
      // What is already in the pipe is kept; whatever still holds the
      // output open is not waited for.
      while (outRead.valid()) {
        ssize_t got = ::read(outRead.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (output) output->append(buf, static_cast<size_t>(got));
      }
      break;
    }
  }
  if (killed) return WithCause("signal: killed", ctx->Err());
  return exitError(status);
}

}  // namespace base
