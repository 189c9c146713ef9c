// An in-memory channel: a Bus whose far end is driven by code in the same
// process (simulated hands, tests, benchmarks). It is an ordinary backend of
// the bus layer: the bus's reader task sleeps on the link's event descriptor,
// which every injection signals, like on a socket.
//
// The far end (MemoryLink) injects frames and read errors for the bus to
// receive, in order, and sees every frame the bus sends: through a handler
// when one is set (called in the sender's task, so a simulated device can
// answer at once), otherwise in a queue it takes them from.
//
// Thread safety: every MemoryLink operation may be called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "base/queue.h"
#include "base/thread_annotations.h"
#include "canio/bus.h"

namespace canio {

class MemoryLink : public std::enable_shared_from_this<MemoryLink> {
 public:
  using SendHandler = std::function<base::Error(const Frame&)>;

  // backlog: how many injected frames wait for the bus's reader at most,
  // like a socket's receive buffer: beyond it new frames are dropped (a
  // simulated hand whose answers nobody reads must not grow the process
  // without bound while the bus's full receive queue stops its reader).
  static std::shared_ptr<MemoryLink> New(size_t sentCapacity = 4096, size_t backlog = 4096);

  // Queues a frame for the bus to receive, or drops it when the backlog is
  // full. Its TimestampMicros is set to the injection time when it is 0.
  void Inject(Frame frame);
  // Queues a read failure; the bus's reader meets it in order with the frames.
  void InjectError(base::Error err);
  // Frames injected and not yet taken by the bus's reader.
  size_t Pending() const;
  // Frames dropped for a full backlog.
  uint64_t Dropped() const;

  // Called for every frame the bus sends, instead of queueing it; its error
  // becomes the sender's. nullptr restores queueing.
  void SetSendHandler(SendHandler handler);
  // Makes every send fail with err until cleared with an empty Error.
  void FailSends(base::Error err);
  // Frames the bus sent (when no handler is set); a full queue makes sends
  // fail with ErrTransmitQueueFull.
  base::Result<Frame> NextSent(base::Duration timeout);
  std::optional<Frame> TryNextSent();

  // Number of resets the bus asked for.
  int Resets() const;
  bool BackendClosed() const;

  // The bus end, for OpenBackend; one per link.
  std::unique_ptr<Backend> NewBackend();

 private:
  friend class memoryBackend;
  MemoryLink(size_t sentCapacity, size_t backlog);
  // Marks something waiting for the reader; cleared by the reader when it
  // finds nothing (both under mu_, so no injection is missed).
  void signalLocked() REQUIRES(mu_);
  void clearLocked() REQUIRES(mu_);

 public:
  ~MemoryLink();
  MemoryLink(const MemoryLink&) = delete;
  MemoryLink& operator=(const MemoryLink&) = delete;

 private:
  const int eventFd_;  // eventfd; -1 when none could be made (the reader polls)

  mutable base::Mutex mu_;
  std::deque<std::variant<Frame, base::Error>> toBus_ GUARDED_BY(mu_);
  SendHandler handler_ GUARDED_BY(mu_);
  base::Error sendErr_ GUARDED_BY(mu_);
  int resets_ GUARDED_BY(mu_) = 0;
  const size_t backlog_;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  base::BoundedQueue<Frame> sent_;
};

// A bus over a new backend of link (classic or FD).
base::Result<BusPtr> OpenMemory(const std::shared_ptr<MemoryLink>& link, bool fd, Options options = {});

}  // namespace canio
