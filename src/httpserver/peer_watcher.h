// Ends a request's context when its client goes away (closes or resets the
// connection, or shuts down its sending half) while the handler runs, so
// long operations can stop early.
//
// One thread sleeps on an epoll set holding every connection's socket, each
// for the peer's hang-up only: bytes that arrive (a pipelined request)
// neither wake it nor are consumed. A connection's socket joins the set
// once, when it is accepted; a request only arms and disarms its
// connection's watch, without a system call, so the worker that owns a
// connection can do both. The thread starts with the first Add and ends
// with the watcher.
//
// Thread safety: every operation may be called from any thread; a watch's
// cancel runs on the watcher's thread (or on the arming thread, when the
// peer was gone already). The watcher's lock and a watch's are never held
// together.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/thread_annotations.h"

namespace httpserver {

class PeerWatcher {
 public:
  // One connection's watch.
  class Watch {
   public:
    // Watches for the request now running: cancel runs once, on the
    // watcher's thread, when the peer goes away before Disarm, or at once
    // when it went away already.
    void Arm(base::CancelFunc cancel);
    // A cancel already under way may still be running; ending a context
    // twice is harmless.
    void Disarm();

   private:
    friend class PeerWatcher;
    void peerGone();

    base::Mutex mu_;
    bool gone_ GUARDED_BY(mu_) = false;
    base::CancelFunc cancel_ GUARDED_BY(mu_);
  };
  using WatchPtr = std::shared_ptr<Watch>;

  PeerWatcher() = default;
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;
  ~PeerWatcher();

  // Watches fd until Remove; nullptr when it cannot be watched (its
  // requests then run unwatched, as in-memory ones do).
  WatchPtr Add(int fd);

  // Before fd is closed or handed over; open false when it was closed
  // already (the kernel then dropped it from the set, and its number may
  // belong to another socket by now).
  void Remove(const WatchPtr& w, int fd, bool open);

 private:
  bool started() const REQUIRES(mu_) { return thread_.joinable(); }
  bool start() REQUIRES(mu_);
  bool closeFds() REQUIRES(mu_);
  void run();

  base::Mutex mu_;
  int epollFd_ = -1;  // written before the thread starts
  int stopFd_ = -1;
  std::thread thread_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  std::unordered_map<uint64_t, WatchPtr> watches_ GUARDED_BY(mu_);
  std::unordered_map<const Watch*, uint64_t> ids_ GUARDED_BY(mu_);
};

}  // namespace httpserver
