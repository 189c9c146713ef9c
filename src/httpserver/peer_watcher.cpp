#include "httpserver/peer_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace httpserver {

void PeerWatcher::Watch::Arm(base::CancelFunc cancel) {
  {
    base::MutexLock lk(mu_);
    if (!gone_) {
      cancel_ = std::move(cancel);
      return;
    }
  }
  cancel();
}

void PeerWatcher::Watch::Disarm() {
  base::MutexLock lk(mu_);
  cancel_ = nullptr;
}

void PeerWatcher::Watch::peerGone() {
  base::CancelFunc cancel;
  {
    base::MutexLock lk(mu_);
    gone_ = true;
    cancel = std::move(cancel_);
    cancel_ = nullptr;
  }
  if (cancel) cancel();
}

PeerWatcher::~PeerWatcher() {
  std::thread t;
  {
    base::MutexLock lk(mu_);
    if (!started()) return;
    t = std::move(thread_);
  }
  uint64_t one = 1;
  if (::write(stopFd_, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
    t.detach();  // cannot happen for an eventfd nobody reads; a join would hang
    return;
  }
  t.join();
  ::close(stopFd_);
  ::close(epollFd_);
}

PeerWatcher::WatchPtr PeerWatcher::Add(int fd) {
  base::MutexLock lk(mu_);
  if (!started() && !start()) return nullptr;
  const uint64_t id = next_++;
  epoll_event ev{};
  // Edge-triggered: one event when the peer goes; the watch keeps it.
  ev.events = EPOLLRDHUP | EPOLLET;  // EPOLLHUP and EPOLLERR come anyway
  ev.data.u64 = id;
  if (::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) return nullptr;
  auto w = std::make_shared<Watch>();
  watches_.emplace(id, w);
  ids_.emplace(w.get(), id);
  return w;
}

void PeerWatcher::Remove(const WatchPtr& w, int fd, bool open) {
  if (!w) return;
  base::MutexLock lk(mu_);
  auto it = ids_.find(w.get());
  if (it == ids_.end()) return;
  if (open) ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
  watches_.erase(it->second);
  ids_.erase(it);
}

bool PeerWatcher::start() {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return false;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // ids start at 1
  if (stopFd_ < 0 || ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, stopFd_, &ev) != 0) return closeFds();
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return closeFds();
  }
  return true;
}

bool PeerWatcher::closeFds() {
  if (stopFd_ >= 0) ::close(stopFd_);
  ::close(epollFd_);
  stopFd_ = epollFd_ = -1;
  return false;
}

void PeerWatcher::run() {
  const int epollFd = epollFd_;  // written before the thread started
  std::array<epoll_event, 32> events;
  for (;;) {
    int n = ::epoll_wait(epollFd, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      const uint64_t id = events[static_cast<size_t>(i)].data.u64;
      if (id == 0) return;
      WatchPtr w;
      {
        base::MutexLock lk(mu_);
        auto it = watches_.find(id);
        if (it == watches_.end()) continue;  // removed meanwhile
        w = it->second;
      }
      w->peerGone();
    }
  }
}

}  // namespace httpserver
