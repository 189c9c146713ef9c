#include "canio/memory.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

namespace canio {

class memoryBackend final : public Backend {
 public:
  explicit memoryBackend(std::shared_ptr<MemoryLink> link) : link_(std::move(link)) {}

  base::Result<Frame> readFrame() override {
    std::variant<Frame, base::Error> item;
    {
      base::MutexLock lock(link_->mu_);
      if (link_->closed_ || link_->toBus_.empty()) {
        link_->clearLocked();
        return errInternalQueueEmpty;
      }
      item = std::move(link_->toBus_.front());
      link_->toBus_.pop_front();
    }
    if (auto* err = std::get_if<base::Error>(&item)) return *err;
    Frame f = std::move(std::get<Frame>(item));
    f.ReceivedAt = std::chrono::system_clock::now();
    return f;
  }

  base::Error send(const Frame& frame) override {
    MemoryLink::SendHandler handler;
    {
      base::MutexLock lock(link_->mu_);
      if (link_->closed_) return ErrBusClosed;
      if (!link_->sendErr_.ok()) return link_->sendErr_;
      handler = link_->handler_;
    }
    if (handler) return handler(frame);
    Frame copy = frame;
    copy.ReceivedAt = {};
    copy.TimestampMicros = 0;
    if (!link_->sent_.Offer(std::move(copy))) return ErrTransmitQueueFull;
    return base::Error();
  }

  base::Error reset() override {
    base::MutexLock lock(link_->mu_);
    if (link_->closed_) return ErrBusClosed;
    ++link_->resets_;
    return base::Error();
  }

  base::Error close() override {
    base::MutexLock lock(link_->mu_);
    link_->closed_ = true;
    return base::Error();
  }

  int readableFd() override { return link_->eventFd_; }

 private:
  std::shared_ptr<MemoryLink> link_;
};

MemoryLink::MemoryLink(size_t sentCapacity, size_t backlog)
    : eventFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), backlog_(backlog), sent_(sentCapacity) {}

MemoryLink::~MemoryLink() {
  if (eventFd_ >= 0) ::close(eventFd_);
}

void MemoryLink::signalLocked() {
  if (eventFd_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(eventFd_, &one, sizeof one);
}

void MemoryLink::clearLocked() {
  if (eventFd_ < 0) return;
  uint64_t count = 0;
  [[maybe_unused]] auto n = ::read(eventFd_, &count, sizeof count);
}

std::shared_ptr<MemoryLink> MemoryLink::New(size_t sentCapacity, size_t backlog) {
  return std::shared_ptr<MemoryLink>(new MemoryLink(sentCapacity, backlog));
}

void MemoryLink::Inject(Frame frame) {
  if (frame.TimestampMicros == 0) {
    frame.TimestampMicros = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  }
  base::MutexLock lock(mu_);
  if (toBus_.size() >= backlog_) {
    ++dropped_;
    return;
  }
  // Something waiting is always signalled (the reader clears the signal only
  // when it finds nothing), so only the first item after an empty spell
  // needs the system call.
  const bool wasEmpty = toBus_.empty();
  toBus_.emplace_back(std::move(frame));
  if (wasEmpty) signalLocked();
}

uint64_t MemoryLink::Dropped() const {
  base::MutexLock lock(mu_);
  return dropped_;
}

void MemoryLink::InjectError(base::Error err) {
  base::MutexLock lock(mu_);
  toBus_.emplace_back(std::move(err));
  signalLocked();
}

size_t MemoryLink::Pending() const {
  base::MutexLock lock(mu_);
  return toBus_.size();
}

void MemoryLink::SetSendHandler(SendHandler handler) {
  base::MutexLock lock(mu_);
  handler_ = std::move(handler);
}

void MemoryLink::FailSends(base::Error err) {
  base::MutexLock lock(mu_);
  sendErr_ = std::move(err);
}

base::Result<Frame> MemoryLink::NextSent(base::Duration timeout) { return sent_.PopFor(timeout); }
std::optional<Frame> MemoryLink::TryNextSent() { return sent_.TryPop(); }

int MemoryLink::Resets() const {
  base::MutexLock lock(mu_);
  return resets_;
}

bool MemoryLink::BackendClosed() const {
  base::MutexLock lock(mu_);
  return closed_;
}

std::unique_ptr<Backend> MemoryLink::NewBackend() { return std::make_unique<memoryBackend>(shared_from_this()); }

base::Result<BusPtr> OpenMemory(const std::shared_ptr<MemoryLink>& link, bool fd, Options options) {
  return OpenBackend(link->NewBackend(), 0, fd, std::move(options));
}

}  // namespace canio
