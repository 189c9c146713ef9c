#include "canio/raw/sys.h"

#include <net/if.h>
#include <unistd.h>

#include <mutex>

namespace canio::raw {
namespace {

class KernelSys final : public Sys {
 public:
  unsigned IfNameToIndex(const std::string& name) override { return ::if_nametoindex(name.c_str()); }
  int Socket(int domain, int type, int protocol) override { return ::socket(domain, type, protocol); }
  int Bind(int fd, const sockaddr* addr, socklen_t len) override { return ::bind(fd, addr, len); }
  int SetSockOpt(int fd, int level, int opt, const void* val, socklen_t len) override {
    return ::setsockopt(fd, level, opt, val, len);
  }
  ssize_t Read(int fd, void* buf, size_t len) override { return ::read(fd, buf, len); }
  ssize_t RecvMsg(int fd, msghdr* msg, int flags) override { return ::recvmsg(fd, msg, flags); }
  ssize_t Write(int fd, const void* buf, size_t len) override { return ::write(fd, buf, len); }
  int Close(int fd) override { return ::close(fd); }
};

std::mutex gSysMu;
std::shared_ptr<Sys>& sysSlot() {
  static std::shared_ptr<Sys> slot = LiveSys();
  return slot;
}

}  // namespace

std::shared_ptr<Sys> LiveSys() {
  static const std::shared_ptr<Sys> live = std::make_shared<KernelSys>();
  return live;
}

void SetSys(std::shared_ptr<Sys> sys) {
  std::lock_guard lock(gSysMu);
  sysSlot() = sys ? std::move(sys) : LiveSys();
}

std::shared_ptr<Sys> CurrentSys() {
  std::lock_guard lock(gSysMu);
  return sysSlot();
}

}  // namespace canio::raw
