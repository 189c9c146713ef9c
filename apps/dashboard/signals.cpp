#include "dashboard/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <csignal>

#include <cerrno>
#include <mutex>

#include "base/files.h"

namespace dashboard {

namespace {

constexpr char kSignalByte = 's';
constexpr char kStopByte = 'q';

// The pipe lives as long as the process: a handler still running on another
// thread while Stop() restores the default disposition may write into it, so
// it must never be closed (or its number reused).
int gPipe[2] = {-1, -1};
int gPipeErr = 0;
std::once_flag gPipeOnce;

void OnSignal(int) {
  int saved = errno;
  char c = kSignalByte;
  [[maybe_unused]] ssize_t n = ::write(gPipe[1], &c, 1);
  errno = saved;
}

void SetDisposition(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

ShutdownSignals::~ShutdownSignals() { Stop(); }

base::Result<base::ContextPtr> ShutdownSignals::Install(const base::ContextPtr& parent) {
  std::call_once(gPipeOnce, [] {
    if (::pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) gPipeErr = errno;
  });
  if (gPipeErr != 0) return base::ErrnoError("pipe", "", gPipeErr);

  // Bytes left by an earlier installation belong to it.
  char drain[64];
  while (::read(gPipe[0], drain, sizeof drain) > 0) {
  }

  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  installed_ = true;
  watcher_ = std::thread([cancel = cancel_] {
    pollfd pfd{gPipe[0], POLLIN, 0};
    while (true) {
      if (::poll(&pfd, 1, -1) < 0 && errno != EINTR) return;
      char buf[16];
      ssize_t n = ::read(gPipe[0], buf, sizeof buf);
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] == kStopByte) return;
        cancel();
      }
    }
  });
  SetDisposition(&OnSignal);
  return ctx_;
}

void ShutdownSignals::Stop() {
  if (!installed_) return;
  installed_ = false;
  SetDisposition(SIG_DFL);
  char c = kStopByte;
  // The pipe never fills in practice (the watcher drains it); retry briefly
  // if it ever does.
  while (::write(gPipe[1], &c, 1) < 0 && (errno == EAGAIN || errno == EINTR)) {
    ::usleep(1000);
  }
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace dashboard
