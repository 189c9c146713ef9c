#include "canio/bus.h"

#include <algorithm>
#include <chrono>

#include <linux/can/raw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/duration.h"
#include "base/format.h"
#include "canio/raw/socketcan.h"

namespace canio {
namespace {

constexpr uint16_t kErrorTextLanguage = 9;  // English
// Most frames one drain of the backend hands to the receive queue at once.
constexpr size_t kReaderBatch = 64;
// Longest sleep on a readable descriptor: a channel failure that the
// descriptor does not signal (a driver or stand-in that only fails the read)
// still reaches the error queue within it. One wake-up a second is nothing.
constexpr auto kDescriptorRecheck = std::chrono::seconds(1);

timespec toTimespec(std::chrono::nanoseconds d) {
  if (d.count() < 0) d = std::chrono::nanoseconds(0);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
  return ts;
}

}  // namespace

TPCANHandle SocketCAN(const std::string& name) { return raw::SocketCANHandle(name); }

FrameFlags msgTypeToFlags(uint8_t t) {
  FrameFlags f = 0;
  if (t & raw::MsgTypeRemote) f |= FlagRemote;
  if (t & raw::MsgTypeExtended) f |= FlagExtended;
  f |= static_cast<FrameFlags>(t & (FlagFD | FlagBRS | FlagESI));
  return f;
}

uint8_t flagsToMsgType(FrameFlags f) {
  uint8_t t = 0;
  if (f & FlagRemote) t |= raw::MsgTypeRemote;
  if (f & FlagExtended) t |= raw::MsgTypeExtended;
  t |= static_cast<uint8_t>(f & (FlagFD | FlagBRS | FlagESI));
  return t;
}

uint64_t timestampToMicros(const TPCANTimestamp& ts) { return raw::TimestampToMicros(ts); }

namespace {

TPCANMsg toRawMsg(const Frame& f) {
  TPCANMsg m;
  m.ID = f.ID;
  m.MsgType = static_cast<uint8_t>(flagsToMsgType(f.Flags) & (raw::MsgTypeRemote | raw::MsgTypeExtended));
  // A length above 8 is handed on as it is so that the channel rejects it.
  m.Len = static_cast<uint8_t>(std::min<size_t>(f.Data.size(), 255));
  std::copy_n(f.Data.begin(), std::min<size_t>(f.Data.size(), 8), m.Data);
  return m;
}

TPCANMsgFD toRawMsgFD(const Frame& f, uint8_t dlc) {
  TPCANMsgFD m;
  m.ID = f.ID;
  m.MsgType = raw::MsgTypeFD;
  if (f.Flags & FlagExtended) m.MsgType |= raw::MsgTypeExtended;
  if (f.Flags & FlagBRS) m.MsgType |= raw::MsgTypeBRS;
  if (f.Flags & FlagESI) m.MsgType |= raw::MsgTypeESI;
  m.DLC = dlc;
  std::copy_n(f.Data.begin(), std::min<size_t>(f.Data.size(), 64), m.Data);
  return m;
}

base::Error statusError(const std::shared_ptr<rawAdapter>& adapter, TPCANStatus status, const std::string& op) {
  std::string msg;
  if (adapter) adapter->GetErrorText(status, kErrorTextLanguage, &msg);
  return MakeError(status, op, std::move(msg));
}

}  // namespace

base::Error applyPlatformOptions(TPCANHandle ch, const LinuxOptions& c, const std::shared_ptr<rawAdapter>& adapter) {
  auto check = [&](TPCANStatus st, const char* op) -> base::Error {
    if (st == raw::StatusOK) return base::Error();
    return statusError(adapter, st, op);
  };
  if (c.loopback) {
    RETURN_IF_ERROR(
        check(raw::SetCANRawSockoptInt(ch, CAN_RAW_LOOPBACK, *c.loopback ? 1 : 0), "setsockopt(CAN_RAW_LOOPBACK)"));
  }
  if (c.recvOwnMsgs) {
    RETURN_IF_ERROR(check(raw::SetCANRawSockoptInt(ch, CAN_RAW_RECV_OWN_MSGS, *c.recvOwnMsgs ? 1 : 0),
                          "setsockopt(CAN_RAW_RECV_OWN_MSGS)"));
  }
  if (c.errFilter) {
    RETURN_IF_ERROR(check(raw::SetCANRawErrFilter(ch, *c.errFilter), "setsockopt(CAN_RAW_ERR_FILTER)"));
  }
  if (c.joinFilters) {
    RETURN_IF_ERROR(check(raw::SetCANRawJoinFilters(ch, *c.joinFilters), "setsockopt(CAN_RAW_JOIN_FILTERS)"));
  }
  if (c.rxTimestamp != RxTimestampOff) {
    RETURN_IF_ERROR(check(raw::EnableRxTimestamp(ch, static_cast<int>(c.rxTimestamp)), "setsockopt(SO_TIMESTAMP*)"));
  }
  if (c.soRcvBuf > 0 || c.soSndBuf > 0) {
    RETURN_IF_ERROR(check(raw::SetSocketBuffers(ch, c.soRcvBuf, c.soSndBuf), "setsockopt(SO_RCVBUF/SO_SNDBUF)"));
  }
  if (c.readTimeout.count() > 0 || c.writeTimeout.count() > 0) {
    RETURN_IF_ERROR(
        check(raw::SetReadWriteTimeout(ch, c.readTimeout, c.writeTimeout), "setsockopt(SO_RCVTIMEO/SO_SNDTIMEO)"));
  }
  return base::Error();
}

// ---- opening ----

Bus::Core::Core(TPCANHandle ch, std::shared_ptr<rawAdapter> adapt, std::unique_ptr<Backend> backend, Options cfg,
                bool isFD)
    : ch(ch),
      adapt(std::move(adapt)),
      backend(std::move(backend)),
      cfg(std::move(cfg)),
      isFD(isFD),
      rxCh(static_cast<size_t>(std::max(this->cfg.rxBufferSize, 1))),
      errCh(static_cast<size_t>(std::max(this->cfg.errBufferSize, 1))),
      wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Bus::Core::~Core() {
  if (wakeFd >= 0) ::close(wakeFd);
}

void Bus::Core::wake() {
  if (wakeFd < 0) return;
  uint64_t one = 1;
  // A full counter (never, in practice) already wakes the reader.
  [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
}

void Bus::Core::nudge() {
  sends.fetch_add(1);
  if (dataFd < 0 || holdingOff.load()) wake();
}

void Bus::Core::waitForData(bool afterFailure, bool afterFrames, uint64_t sendsBeforeDrain,
                            std::chrono::nanoseconds* idleWait) {
  if (wakeFd < 0) {
    closing->WaitFor(cfg.pollInterval);
    return;
  }
  pollfd fds[2] = {{wakeFd, POLLIN, 0}, {dataFd, POLLIN, 0}};
  nfds_t n = 1;
  std::chrono::nanoseconds limit = *idleWait;
  if (afterFailure) {
    // A failing channel is read again once per poll interval, however
    // readable its descriptor stays.
    limit = cfg.pollInterval;
  } else if (dataFd >= 0 && afterFrames) {
    // Frames are coming: let the next ones gather for one poll interval, so
    // that a busy bus costs one wake-up per interval rather than one per
    // frame. A send ends the pause, since its answer is due.
    limit = cfg.pollInterval;
  } else if (dataFd >= 0) {
    n = 2;
    limit = kDescriptorRecheck;
  }
  bool pausing = n == 1 && dataFd >= 0;
  if (pausing) {
    holdingOff.store(true);
    if (!afterFailure && sends.load() != sendsBeforeDrain) {
      // A send came while the last frames were read (or before this pause
      // was announced): no pause, the answer is read as it arrives.
      holdingOff.store(false);
      pausing = false;
      n = 2;
      limit = kDescriptorRecheck;
    }
  }
  const timespec ts = toTimespec(limit);
  const int ready = ::ppoll(fds, n, &ts, nullptr);
  if (pausing) holdingOff.store(false);
  if (ready <= 0) return;  // time up, or a signal
  if (fds[0].revents & POLLIN) {
    uint64_t count = 0;
    [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
    // A send on a polled backend: its answer is due, so look often again.
    *idleWait = cfg.pollInterval;
  }
}

Bus::Bus(TPCANHandle ch, std::shared_ptr<rawAdapter> adapt, std::unique_ptr<Backend> backend, Options cfg, bool isFD)
    : core_(std::make_shared<Core>(ch, std::move(adapt), std::move(backend), std::move(cfg), isFD)),
      ch_(core_->ch),
      adapt_(core_->adapt),
      backend_(core_->backend.get()),
      cfg_(core_->cfg),
      isFD_(core_->isFD),
      rxCh_(core_->rxCh),
      errCh_(core_->errCh) {
  std::tie(core_->closing, raiseClosing_) = base::WithCancel(base::Context::Background());
}

Bus::~Bus() { Close().Ignore(); }

void Bus::start() {
  core_->dataFd = backend_ ? backend_->readableFd() : adapt_->ReadableFd(ch_);
  reader_ = std::thread([core = core_] { core->readerLoop(); });
}

base::Result<BusPtr> openWith(std::shared_ptr<rawAdapter> adapter, TPCANHandle ch, bool fd, const std::string& bitrate,
                              Options options) {
  Options cfg = resolveOptions(options);
  TPCANStatus st = fd ? adapter->InitializeFD(ch, bitrate) : adapter->Initialize(ch, cfg.bitrate);
  if (st != raw::StatusOK) return statusError(adapter, st, fd ? "CAN_InitializeFD" : "CAN_Initialize");
  if (auto err = applyPlatformOptions(ch, cfg.linux_, adapter); !err.ok()) {
    adapter->Uninitialize(ch);
    return err;
  }
  switch (cfg.receiveMode) {
    case ReceiveAuto:
      cfg.logger->Infof("event mode unavailable, falling back to polling: %v", {ErrNotSupported});
      break;
    case ReceivePolling:
      break;
    case ReceiveEvent:
      // Linux has no event-driven reception for these channels.
      adapter->Uninitialize(ch);
      return ErrNotSupported;
  }
  BusPtr bus(new Bus(ch, adapter, nullptr, std::move(cfg), fd));
  bus->start();
  return bus;
}

base::Result<BusPtr> Open(TPCANHandle ch, Options options) {
  return openWith(liveAdapter(), ch, false, "", std::move(options));
}

base::Result<BusPtr> OpenFD(TPCANHandle ch, const std::string& bitrate, Options options) {
  return openWith(liveAdapter(), ch, true, bitrate, std::move(options));
}

base::Result<BusPtr> OpenBackend(std::unique_ptr<Backend> backend, TPCANHandle ch, bool fd, Options options) {
  Options cfg = resolveOptions(options);
  if (cfg.receiveMode == ReceiveEvent) {
    backend->close().Ignore();
    return ErrNotSupported;
  }
  BusPtr bus(new Bus(ch, nullptr, std::move(backend), std::move(cfg), fd));
  bus->start();
  return bus;
}

// ---- reader task ----

void Bus::Core::readerLoop() {
  const size_t capacity = rxCh.Capacity();
  // What one drain hands over in a single step: the frames of a burst wake
  // a waiting reader once instead of once each. Its storage is kept. Only
  // SocketCAN reads never wait; a backend's read may wait for the next frame
  // (a vendor library's receive call with a time limit), so its frames are
  // handed over one by one, as soon as each arrives.
  const size_t batchLimit = backend ? 1 : kReaderBatch;
  std::vector<Frame> batch;
  batch.reserve(batchLimit);
  // This task is the queue's only producer, so room seen here stays. A full
  // queue stops reading: one frame is taken and waits for room.
  auto deliver = [&](size_t room) {
    bool stop = false;
    if (room == 0 && !batch.empty()) {
      stop = !rxCh.Push(std::move(batch.front()), closing).ok();
    } else {
      rxCh.OfferAll(batch);
    }
    batch.clear();
    return stop;
  };
  const auto idleLimit = std::max(cfg.idlePollLimit, cfg.pollInterval);
  std::chrono::nanoseconds idleWait = cfg.pollInterval;
  bool failed = false;
  bool got = false;
  uint64_t sendsBeforeDrain = sends.load();
  for (;;) {
    if (closing->Done()) break;
    waitForData(failed, got, sendsBeforeDrain, &idleWait);
    sendsBeforeDrain = sends.load();
    if (closing->Done()) break;
    failed = false;
    got = false;
    bool stop = false;
    // Drain everything the backend holds without waiting in between.
    for (bool more = true; more && !stop;) {
      const size_t room = capacity - std::min(capacity, rxCh.Size());
      const size_t limit = std::clamp<size_t>(room, 1, batchLimit);
      base::Error failure;
      while (batch.size() < limit) {
        auto r = readOnce();
        if (!r.ok()) {
          more = false;
          if (!r.error().SameAs(errInternalQueueEmpty)) failure = r.error();
          break;
        }
        batch.push_back(std::move(r).value());
      }
      got = got || !batch.empty();
      stop = deliver(room);
      if (failure.ok() || stop) continue;
      if (closing->Done()) {
        stop = true;
      } else {
        // A failing backend is read at most once per interval; its errors
        // are dropped when nobody collects them.
        failed = true;
        errCh.Offer(ReaderError{failure});
      }
    }
    if (stop) break;
    // A polled backend that stays idle is looked at less and less often.
    if (dataFd < 0) idleWait = got ? cfg.pollInterval : std::min(idleWait * 2, idleLimit);
  }
  rxCh.Close();
}

base::Result<Frame> Bus::Core::readOnce() {
  if (backend) return backend->readFrame();
  return isFD ? readOnceFD() : readOnceClassical();
}

base::Result<Frame> Bus::Core::readOnceClassical() {
  TPCANMsg m;
  TPCANTimestamp ts;
  TPCANStatus st = adapt->Read(ch, &m, &ts);
  if (st == raw::StatusQueueEmpty) return errInternalQueueEmpty;
  if (st != raw::StatusOK) return statusError(adapt, st, "CAN_Read");
  Frame f;
  f.ID = m.ID;
  f.Data.assign(m.Data, m.Data + std::min<uint8_t>(m.Len, 8));
  f.Flags = msgTypeToFlags(m.MsgType);
  f.TimestampMicros = timestampToMicros(ts);
  f.ReceivedAt = std::chrono::system_clock::now();
  return f;
}

base::Result<Frame> Bus::Core::readOnceFD() {
  TPCANMsgFD m;
  uint64_t ts = 0;
  TPCANStatus st = adapt->ReadFD(ch, &m, &ts);
  if (st == raw::StatusQueueEmpty) return errInternalQueueEmpty;
  if (st != raw::StatusOK) return statusError(adapt, st, "CAN_ReadFD");
  Frame f;
  f.ID = m.ID;
  size_t len = dlcToDataLen(m.DLC).value_or(0);
  f.Data.assign(m.Data, m.Data + len);
  f.Flags = msgTypeToFlags(m.MsgType);
  f.TimestampMicros = ts;
  f.ReceivedAt = std::chrono::system_clock::now();
  return f;
}

// ---- operations ----

base::Error Bus::wrapStatus(TPCANStatus status, const std::string& op) { return statusError(adapt_, status, op); }

base::Error Bus::sendFailure(TPCANStatus status, const std::string& op) {
  // A close between the closed check and the write leaves no channel; the
  // sender lost that race to the close, so say what happened.
  if (status == raw::StatusNotInitialized && IsClosed()) return ErrBusClosed;
  return wrapStatus(status, op);
}

base::Error Bus::socketCANOnly() {
  if (IsClosed()) return ErrBusClosed;
  if (backend_) return ErrNotSupported;
  return base::Error();
}

base::Result<Frame> Bus::ReadOne(const base::ContextPtr& ctx) {
  auto r = rxCh_.Pop(ctx);
  if (!r.ok() && r.error().SameAs(base::ErrQueueClosed)) return ErrBusClosed;
  return r;
}

base::Result<Frame> Bus::TryRead() {
  if (auto f = rxCh_.TryPop()) return std::move(*f);
  if (rxCh_.Closed()) {
    // Nothing is added after the close, but a frame may have landed between
    // the two looks.
    if (auto f = rxCh_.TryPop()) return std::move(*f);
    return ErrBusClosed;
  }
  return ErrQueueEmpty;
}

base::Error Bus::Send(const base::ContextPtr& ctx, const Frame& frame) {
  if (IsClosed()) return ErrBusClosed;
  if (ctx && ctx->Done()) return ctx->Err();
  if (frame.Has(FlagFD) && !isFD_) return ErrFDRequiresFDBus;
  if (backend_) {
    auto err = backend_->send(frame);
    core_->nudge();
    return err;
  }
  if (frame.Has(FlagFD)) {
    // A length outside the FD set has no DLC code; sending it as code 0 would
    // silently drop the payload.
    auto dlc = dataLenToDLC(frame.Data.size());
    if (!dlc) return ErrInvalidFDLength;
    TPCANMsgFD m = toRawMsgFD(frame, *dlc);
    TPCANStatus st = adapt_->WriteFD(ch_, &m);
    if (st != raw::StatusOK) return sendFailure(st, "CAN_WriteFD");
    core_->nudge();
    return base::Error();
  }
  TPCANMsg m = toRawMsg(frame);
  TPCANStatus st = adapt_->Write(ch_, &m);
  if (st != raw::StatusOK) return sendFailure(st, "CAN_Write");
  core_->nudge();
  return base::Error();
}

base::Error Bus::SendMany(const base::ContextPtr& ctx, const std::vector<Frame>& frames) {
  if (frames.empty()) return base::Error();
  if (IsClosed()) return base::Error::Make<SendManyError>(0, copyFrame(frames[0]), ErrBusClosed);
  for (size_t i = 0; i < frames.size(); ++i) {
    base::Error err;
    if (ctx && ctx->Done()) {
      err = ctx->Err();
    } else {
      err = Send(ctx, frames[i]);
    }
    if (!err.ok()) return base::Error::Make<SendManyError>(static_cast<int>(i), copyFrame(frames[i]), err);
  }
  return base::Error();
}

base::Result<TPCANStatus> Bus::Status() {
  RETURN_IF_ERROR(socketCANOnly());
  return adapt_->GetStatus(ch_);
}

base::Error Bus::Reset() {
  if (IsClosed()) return ErrBusClosed;
  if (backend_) return backend_->reset();
  TPCANStatus st = adapt_->Reset(ch_);
  if (st != raw::StatusOK) return wrapStatus(st, "CAN_Reset");
  return base::Error();
}

base::Error Bus::SetFilter(uint32_t from, uint32_t to, FilterMode mode) {
  RETURN_IF_ERROR(socketCANOnly());
  uint8_t type = mode == FilterExtended ? raw::MsgTypeExtended : 0;
  TPCANStatus st = adapt_->FilterMessages(ch_, from, to, type);
  if (st != raw::StatusOK) return wrapStatus(st, "CAN_FilterMessages");
  return base::Error();
}

base::Error Bus::ResetFilter() {
  RETURN_IF_ERROR(socketCANOnly());
  uint32_t open = raw::FilterOpen;
  TPCANStatus st = adapt_->SetValue(ch_, raw::ParamMessageFilter, &open, sizeof open);
  if (st != raw::StatusOK) return wrapStatus(st, "CAN_SetValue(MESSAGE_FILTER=OPEN)");
  return base::Error();
}

base::Error Bus::SetErrFilter(uint32_t mask) {
  RETURN_IF_ERROR(socketCANOnly());
  TPCANStatus st = raw::SetCANRawErrFilter(ch_, mask);
  if (st != raw::StatusOK) return wrapStatus(st, "setsockopt(CAN_RAW_ERR_FILTER)");
  return base::Error();
}

base::Error Bus::SetJoinFilters(bool on) {
  RETURN_IF_ERROR(socketCANOnly());
  TPCANStatus st = raw::SetCANRawJoinFilters(ch_, on);
  if (st != raw::StatusOK) return wrapStatus(st, "setsockopt(CAN_RAW_JOIN_FILTERS)");
  return base::Error();
}

// ---- closing ----

bool Bus::drainUntilClosed(const base::ContextPtr& limit) {
  for (;;) {
    auto r = rxCh_.Pop(limit);
    if (r.ok()) continue;
    return r.error().SameAs(base::ErrQueueClosed);
  }
}

base::Error Bus::Close() {
  base::Error result;
  std::call_once(closeOnce_, [&] {
    auto [limit, endLimit] = base::WithTimeout(base::Context::Background(), cfg_.closeTimeout, cfg_.clock);
    closed_.store(true, std::memory_order_release);
    raiseClosing_();
    core_->wake();
    if (!reader_.joinable()) rxCh_.Close();  // never started
    // A backend closes itself (within the limit); the SocketCAN channel goes
    // only once the reader is done with it.
    if (backend_) result = backend_->close();
    bool stopped = drainUntilClosed(limit);
    if (!backend_) {
      TPCANStatus st = adapt_->Uninitialize(ch_);
      if (st != raw::StatusOK) result = wrapStatus(st, "CAN_Uninitialize");
    }
    if (!stopped) {
      // The reader is stuck in a backend call. It holds the core and stops
      // by itself when the call returns; nothing more is delivered.
      rxCh_.Close();
      reader_.detach();
      if (result.ok()) {
        result = base::Errorf("can: reader did not stop within %v: %w", base::FormatDuration(cfg_.closeTimeout),
                              ErrCloseTimeout);
      }
    }
    errCh_.Close();
    if (reader_.joinable()) reader_.join();
    endLimit();
  });
  return result;
}

}  // namespace canio
