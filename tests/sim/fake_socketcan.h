// A stand-in kernel for the SocketCAN channel functions on machines without
// CAN. Each interface is a SOCK_SEQPACKET socketpair: the channel functions
// get one end (through Socket + Bind), the test holds the other and reads and
// writes the kernel's 16- and 72-byte frame records on it. Options at the CAN
// level are recorded and acceptance filters are applied to received records
// the way the kernel applies them; socket-level options go to the real
// socket. Faults (errors, short writes, a vanished interface) can be injected.
#pragma once

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "canio/raw/sys.h"

namespace sim {

class FakeCANSys : public canio::raw::Sys {
 public:
  struct SockOpt {
    int fd, level, opt;
    std::vector<uint8_t> value;
  };

  ~FakeCANSys() override {
    for (auto& [name, i] : ifaces_) {
      ::close(i.busEnd);
      ::close(i.peerEnd);
    }
  }

  // Adds an interface; returns the test's end of its socket pair.
  int AddInterface(const std::string& name) {
    std::lock_guard lock(mu_);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    ::fcntl(sv[0], F_SETFL, O_NONBLOCK);
    ::fcntl(sv[1], F_SETFL, O_NONBLOCK);
    Iface i;
    i.index = static_cast<int>(ifaces_.size()) + 1;
    i.busEnd = sv[0];
    i.peerEnd = sv[1];
    ifaces_[name] = i;
    return sv[1];
  }

  // The interface disappears: reads and writes fail with ENODEV.
  void SetGone(const std::string& name, bool gone) {
    std::lock_guard lock(mu_);
    ifaces_[name].gone = gone;
  }
  // The next write fails with err (EAGAIN, ENOBUFS, ...).
  void FailNextWrite(int err) {
    std::lock_guard lock(mu_);
    nextWriteErr_ = err;
  }
  // The next write takes only n bytes.
  void ShortNextWrite(size_t n) {
    std::lock_guard lock(mu_);
    nextShortWrite_ = n;
  }
  // Every setsockopt of (level, opt) fails with err.
  void FailSockOpt(int level, int opt, int err) {
    std::lock_guard lock(mu_);
    sockOptErr_[{level, opt}] = err;
  }
  void FailSocket(int err) {
    std::lock_guard lock(mu_);
    socketErr_ = err;
  }
  std::vector<SockOpt> SockOpts() {
    std::lock_guard lock(mu_);
    return opts_;
  }
  int OpenSockets() {
    std::lock_guard lock(mu_);
    return static_cast<int>(boundTo_.size());
  }
  // The descriptors of the sockets bound so far and still open.
  std::vector<int> BoundFDs() {
    std::lock_guard lock(mu_);
    std::vector<int> out;
    for (const auto& [fd, name] : boundTo_) out.push_back(fd);
    return out;
  }
  // Runs inside every write, before the data goes out (a slow kernel).
  void SetWriteHook(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    writeHook_ = std::move(hook);
  }
  // How often a descriptor was closed while a write on it was still running:
  // the number could then be handed to another file before the write lands.
  int ClosedWhileWriting() {
    std::lock_guard lock(mu_);
    return closedWhileWriting_;
  }
  // Records the test end read or wrote: helpers.
  static bool SendRecord(int peer, const void* rec, size_t n) {
    return ::send(peer, rec, n, 0) == static_cast<ssize_t>(n);
  }
  static std::vector<uint8_t> RecvRecord(int peer) {
    uint8_t buf[128];
    ssize_t n = ::recv(peer, buf, sizeof buf, 0);
    if (n < 0) return {};
    return std::vector<uint8_t>(buf, buf + n);
  }

  // ---- Sys ----
  unsigned IfNameToIndex(const std::string& name) override {
    std::lock_guard lock(mu_);
    auto it = ifaces_.find(name);
    if (it == ifaces_.end()) {
      errno = ENODEV;
      return 0;
    }
    return static_cast<unsigned>(it->second.index);
  }

  int Socket(int domain, int type, int protocol) override {
    std::lock_guard lock(mu_);
    if (socketErr_) {
      errno = socketErr_;
      return -1;
    }
    if (domain != AF_CAN || (type & 0xF) != SOCK_RAW || protocol != CAN_RAW) {
      errno = EPROTONOSUPPORT;
      return -1;
    }
    // A placeholder until bound, with the close-on-exec flag the caller asked for.
    const bool cloexec = (type & SOCK_CLOEXEC) != 0;
    int fd = ::open("/dev/null", O_RDONLY | (cloexec ? O_CLOEXEC : 0));
    unbound_.push_back(fd);
    cloexec_[fd] = cloexec;
    return fd;
  }

  int Bind(int fd, const sockaddr* addr, socklen_t len) override {
    std::lock_guard lock(mu_);
    if (len < sizeof(sockaddr_can)) {
      errno = EINVAL;
      return -1;
    }
    const auto* can = reinterpret_cast<const sockaddr_can*>(addr);
    for (auto& [name, i] : ifaces_) {
      if (i.index == can->can_ifindex) {
        if (::dup3(i.busEnd, fd, cloexec_[fd] ? O_CLOEXEC : 0) < 0) return -1;
        boundTo_[fd] = name;
        filters_.erase(fd);
        return 0;
      }
    }
    errno = ENODEV;
    return -1;
  }

  int SetSockOpt(int fd, int level, int opt, const void* val, socklen_t len) override {
    {
      std::lock_guard lock(mu_);
      SockOpt rec{fd, level, opt, {}};
      if (val && len > 0) rec.value.assign(static_cast<const uint8_t*>(val), static_cast<const uint8_t*>(val) + len);
      opts_.push_back(rec);
      if (auto it = sockOptErr_.find({level, opt}); it != sockOptErr_.end()) {
        errno = it->second;
        return -1;
      }
      if (level == SOL_CAN_RAW) {
        if (opt == CAN_RAW_FILTER) {
          std::vector<can_filter> f(len / sizeof(can_filter));
          if (!f.empty()) std::memcpy(f.data(), val, f.size() * sizeof(can_filter));
          filters_[fd] = f;
        }
        return 0;
      }
    }
    return ::setsockopt(fd, level, opt, val, len);
  }

  ssize_t Read(int fd, void* buf, size_t len) override {
    for (;;) {
      if (int e = goneErr(fd)) {
        errno = e;
        return -1;
      }
      ssize_t n = ::read(fd, buf, len);
      if (n < 0 || passes(fd, buf, static_cast<size_t>(n))) return n;
    }
  }

  ssize_t RecvMsg(int fd, msghdr* msg, int flags) override {
    for (;;) {
      if (int e = goneErr(fd)) {
        errno = e;
        return -1;
      }
      auto controllen = msg->msg_controllen;
      ssize_t n = ::recvmsg(fd, msg, flags);
      if (n < 0 || passes(fd, msg->msg_iov[0].iov_base, static_cast<size_t>(n))) return n;
      msg->msg_controllen = controllen;
    }
  }

  ssize_t Write(int fd, const void* buf, size_t len) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      ++writing_[fd];
      hook = writeHook_;
    }
    if (hook) hook();
    ssize_t n = write(fd, buf, len);
    std::lock_guard lock(mu_);
    --writing_[fd];
    return n;
  }

  int Close(int fd) override {
    {
      std::lock_guard lock(mu_);
      if (writing_[fd] > 0) ++closedWhileWriting_;
      boundTo_.erase(fd);
      filters_.erase(fd);
      cloexec_.erase(fd);
    }
    return ::close(fd);
  }

 private:
  ssize_t write(int fd, const void* buf, size_t len) {
    {
      std::lock_guard lock(mu_);
      if (nextWriteErr_) {
        errno = nextWriteErr_;
        nextWriteErr_ = 0;
        return -1;
      }
      if (nextShortWrite_) {
        len = std::min(len, *nextShortWrite_);
        nextShortWrite_.reset();
      }
    }
    if (int e = goneErr(fd)) {
      errno = e;
      return -1;
    }
    return ::write(fd, buf, len);
  }

  struct Iface {
    int index = 0;
    int busEnd = -1;
    int peerEnd = -1;
    bool gone = false;
  };

  int goneErr(int fd) {
    std::lock_guard lock(mu_);
    auto b = boundTo_.find(fd);
    if (b == boundTo_.end()) return 0;
    return ifaces_[b->second].gone ? ENODEV : 0;
  }

  // The kernel's acceptance test: a record passes when any filter matches.
  bool passes(int fd, const void* rec, size_t n) {
    std::lock_guard lock(mu_);
    auto it = filters_.find(fd);
    if (it == filters_.end() || n < 4) return true;
    canid_t id;
    std::memcpy(&id, rec, 4);
    for (const auto& f : it->second) {
      if ((id & f.can_mask) == (f.can_id & f.can_mask)) return true;
    }
    return false;
  }

  std::mutex mu_;
  std::map<std::string, Iface> ifaces_;
  std::map<int, std::string> boundTo_;
  std::map<int, std::vector<can_filter>> filters_;
  std::vector<int> unbound_;
  std::vector<SockOpt> opts_;
  std::map<std::pair<int, int>, int> sockOptErr_;
  int nextWriteErr_ = 0;
  std::optional<size_t> nextShortWrite_;
  int socketErr_ = 0;
  std::map<int, bool> cloexec_;
  std::map<int, int> writing_;
  int closedWhileWriting_ = 0;
  std::function<void()> writeHook_;
};

}  // namespace sim
