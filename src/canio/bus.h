// The CAN bus layer: one Bus per opened channel, whatever serves it.
//
// Frames are sent synchronously by the caller. Frames are received by one
// reader task per bus that sleeps until the channel's descriptor turns
// readable (the SocketCAN socket, the serial port, an in-memory link's event
// descriptor), drains whatever the backend holds without waiting in between,
// and puts each frame into a bounded receive queue (1024 frames). An idle bus
// costs no wake-ups; after a drain that found frames the reader pauses one
// poll interval (1 ms) so that a busy bus's frames are taken in batches, and
// a send ends that pause, since a request's answer is due. A backend with nothing to wait on (a vendor library) is
// polled instead: every poll interval (1 ms) while frames come, the wait
// doubling up to the idle poll limit (20 ms) while none do, and cut short by
// every send, since a request's answer is due soon. After a read error the
// reader waits one poll interval before it reads again. A full receive queue
// blocks the reader: nothing is dropped inside the layer; a SocketCAN channel
// then leaves unread frames in the kernel's socket buffer. Close wakes the
// reader through an event descriptor of its own.
//
// Thread safety: every operation of an open Bus may be called from any number
// of threads at once; each received frame goes to exactly one reader. Callers
// that need a request and its answer to stay together serialise their own use
// (see canfd::Session). Close is safe from several threads and runs once.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/queue.h"
#include "base/result.h"
#include "canio/adapter.h"
#include "canio/errors.h"
#include "canio/frame.h"
#include "canio/options.h"

namespace canio {

// The three bus operations the upper layers use.
class Transport {
 public:
  virtual ~Transport() = default;
  // Waits for the next frame or for ctx to end (nullptr: no limit).
  virtual base::Result<Frame> ReadOne(const base::ContextPtr& ctx) = 0;
  virtual base::Error Send(const base::ContextPtr& ctx, const Frame& frame) = 0;
  // A queued frame, or ErrQueueEmpty at once.
  virtual base::Result<Frame> TryRead() = 0;
};

// A channel served by something other than a SocketCAN adapter (a serial
// adapter, a vendor library, an in-memory link). The Bus calls readFrame only
// from its reader task and send from any caller's task, possibly at the same
// time; close is called once, while the reader task may still be running, and
// afterwards readFrame must return promptly (errInternalQueueEmpty is fine).
class Backend {
 public:
  virtual ~Backend() = default;
  // The next received frame; errInternalQueueEmpty when nothing complete is waiting.
  virtual base::Result<Frame> readFrame() = 0;
  virtual base::Error send(const Frame& frame) = 0;
  virtual base::Error reset() = 0;
  virtual base::Error close() = 0;
  // A descriptor that is readable whenever readFrame may have something to
  // hand over (readFrame clears it when it reports nothing waiting), for the
  // reader to sleep on; -1 when the backend offers none (a vendor library),
  // and the reader then polls it. Asked once, before the reader starts; it
  // must stay open until close.
  virtual int readableFd() { return -1; }
};

// A receive-only view of one of a bus's queues; valid while the bus lives.
template <class T>
class ReceiveView {
 public:
  explicit ReceiveView(base::BoundedQueue<T>* q) : q_(q) {}
  base::Result<T> Pop(const base::ContextPtr& ctx) { return q_->Pop(ctx); }
  base::Result<T> PopFor(base::Duration d, const base::ContextPtr& ctx = nullptr) { return q_->PopFor(d, ctx); }
  std::optional<T> TryPop() { return q_->TryPop(); }
  bool Closed() const { return q_->Closed(); }
  size_t Size() const { return q_->Size(); }

 private:
  base::BoundedQueue<T>* q_;
};

// An error met by the reader task, as queued.
struct ReaderError {
  base::Error Err;
};

// A receive-only view of a bus's error queue; valid while the bus lives.
class ErrorView {
 public:
  explicit ErrorView(base::BoundedQueue<ReaderError>* q) : q_(q) {}
  // The next error, or nullopt when d passes, ctx ends or the queue is
  // closed and empty.
  std::optional<base::Error> PopFor(base::Duration d, const base::ContextPtr& ctx = nullptr) {
    auto r = q_->PopFor(d, ctx);
    if (!r.ok()) return std::nullopt;
    return r->Err;
  }
  std::optional<base::Error> TryPop() {
    auto r = q_->TryPop();
    if (!r) return std::nullopt;
    return r->Err;
  }
  bool Closed() const { return q_->Closed(); }
  size_t Size() const { return q_->Size(); }

 private:
  base::BoundedQueue<ReaderError>* q_;
};

class Bus;
using BusPtr = std::shared_ptr<Bus>;

// The channel handle of a SocketCAN interface name (0 for the empty name).
TPCANHandle SocketCAN(const std::string& name);

// A classic or CAN FD SocketCAN channel. The FD bit-rate text is ignored; the
// interface's bit rates are set when it is brought up.
base::Result<BusPtr> Open(TPCANHandle ch, Options options = {});
base::Result<BusPtr> OpenFD(TPCANHandle ch, const std::string& bitrate, Options options = {});

// The common open path over any channel adapter (the live one, or a test's).
base::Result<BusPtr> openWith(std::shared_ptr<rawAdapter> adapter, TPCANHandle ch, bool fd, const std::string& bitrate,
                              Options options);

// A bus over a non-SocketCAN backend. Takes the backend even on failure
// (closing it). ReceiveEvent fails with ErrNotSupported.
base::Result<BusPtr> OpenBackend(std::unique_ptr<Backend> backend, TPCANHandle ch, bool fd, Options options = {});

class Bus final : public Transport {
 public:
  ~Bus() override;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  base::Result<Frame> ReadOne(const base::ContextPtr& ctx) override;
  base::Result<Frame> TryRead() override;
  base::Error Send(const base::ContextPtr& ctx, const Frame& frame) override;
  base::Error SendMany(const base::ContextPtr& ctx, const std::vector<Frame>& frames);

  // SocketCAN only: the adapter's channel status (0 while open).
  base::Result<TPCANStatus> Status();
  base::Error Reset();
  base::Error SetFilter(uint32_t from, uint32_t to, FilterMode mode);
  base::Error ResetFilter();
  base::Error SetErrFilter(uint32_t mask);
  base::Error SetJoinFilters(bool on);

  ReceiveView<Frame> Receive() { return ReceiveView<Frame>(&rxCh_); }
  ErrorView Errors() { return ErrorView(&errCh_); }

  // Closes the channel once; later calls return no error. Waits at most the
  // close limit (Options::closeTimeout, 10 s by default, counted on
  // Options::clock) for the backend and the reader task; past it, returns an error wrapping ErrCloseTimeout and
  // leaves a reader stuck in a backend call to end when that call returns.
  // Either way nothing is delivered afterwards and the queues are closed.
  base::Error Close();

  TPCANHandle Handle() const { return ch_; }
  bool IsFD() const { return isFD_; }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

 private:
  friend base::Result<BusPtr> openWith(std::shared_ptr<rawAdapter>, TPCANHandle, bool, const std::string&, Options);
  friend base::Result<BusPtr> OpenBackend(std::unique_ptr<Backend>, TPCANHandle, bool, Options);

  Bus(TPCANHandle ch, std::shared_ptr<rawAdapter> adapt, std::unique_ptr<Backend> backend, Options cfg, bool isFD);

  // What the reader task works on. The task holds its own reference, so a
  // reader stuck in a backend call that never returns can be left behind by
  // Close and may outlive the Bus; it ends when the call returns.
  struct Core {
    Core(TPCANHandle ch, std::shared_ptr<rawAdapter> adapt, std::unique_ptr<Backend> backend, Options cfg, bool isFD);
    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    void readerLoop();
    // Sleeps until there may be something to read, the wake descriptor is
    // signalled, or the wait for this round passes. sendsBeforeDrain is the
    // send count read before the last drain: a send since then means its
    // answer is due, so the reader does not pause.
    void waitForData(bool afterFailure, bool afterFrames, uint64_t sendsBeforeDrain,
                     std::chrono::nanoseconds* idleWait);
    // Wakes the reader from its wait (a close).
    void wake();
    // After a send: wakes a reader that is backing off from a polled
    // backend or pausing between bursts, since the send's answer is due.
    void nudge();
    base::Result<Frame> readOnce();
    base::Result<Frame> readOnceClassical();
    base::Result<Frame> readOnceFD();

    const TPCANHandle ch;
    const std::shared_ptr<rawAdapter> adapt;  // SocketCAN channels
    const std::unique_ptr<Backend> backend;   // every other channel
    const Options cfg;
    const bool isFD;
    base::BoundedQueue<Frame> rxCh;
    base::BoundedQueue<ReaderError> errCh;
    base::ContextPtr closing;
    // An eventfd that wakes the reader; -1 when none could be made (the
    // reader then polls every poll interval).
    const int wakeFd;
    // What the reader sleeps on; -1 for a polled backend. Set before the
    // reader starts.
    int dataFd = -1;
    // Set while the reader pauses between bursts (only the wake descriptor
    // ends the pause), so that only then does a send pay for a wake-up.
    // With the send count, a handshake in both directions (sequentially
    // consistent): a reader about to pause sees a send that came first, or
    // the send sees the pause and wakes it.
    std::atomic<bool> holdingOff{false};
    std::atomic<uint64_t> sends{0};
  };

  void start();
  base::Error wrapStatus(TPCANStatus status, const std::string& op);
  base::Error sendFailure(TPCANStatus status, const std::string& op);
  base::Error socketCANOnly();
  // Takes and drops frames until the reader has closed the receive queue;
  // false when limit ended first.
  bool drainUntilClosed(const base::ContextPtr& limit);

  const std::shared_ptr<Core> core_;
  // Shorthands into core_.
  const TPCANHandle ch_;
  const std::shared_ptr<rawAdapter>& adapt_;
  Backend* const backend_;
  const Options& cfg_;
  const bool isFD_;
  base::BoundedQueue<Frame>& rxCh_;
  base::BoundedQueue<ReaderError>& errCh_;

  base::CancelFunc raiseClosing_;
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
  std::thread reader_;
};

// Conversions between PCAN message types and frame flags: the two low bits
// swap places (0x01 remote, 0x02 extended), 0x04/0x08/0x10 map to themselves.
FrameFlags msgTypeToFlags(uint8_t msgType);
uint8_t flagsToMsgType(FrameFlags flags);
uint64_t timestampToMicros(const TPCANTimestamp& ts);

// The SocketCAN socket options of the record, applied at open.
base::Error applyPlatformOptions(TPCANHandle ch, const LinuxOptions& cfg, const std::shared_ptr<rawAdapter>& adapter);

}  // namespace canio
