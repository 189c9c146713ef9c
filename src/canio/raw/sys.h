// The system calls of the SocketCAN channel functions, behind one interface so
// that tests can hand the channel functions a socket of their own (this
// machine's kernel may have no CAN at all). Every call follows the C
// convention: -1 (or 0 for IfNameToIndex) and errno on failure.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <string>

namespace canio::raw {

class Sys {
 public:
  virtual ~Sys() = default;
  virtual unsigned IfNameToIndex(const std::string& name) = 0;
  virtual int Socket(int domain, int type, int protocol) = 0;
  virtual int Bind(int fd, const sockaddr* addr, socklen_t len) = 0;
  virtual int SetSockOpt(int fd, int level, int opt, const void* val, socklen_t len) = 0;
  virtual ssize_t Read(int fd, void* buf, size_t len) = 0;
  virtual ssize_t RecvMsg(int fd, msghdr* msg, int flags) = 0;
  virtual ssize_t Write(int fd, const void* buf, size_t len) = 0;
  virtual int Close(int fd) = 0;
};

// The kernel itself.
std::shared_ptr<Sys> LiveSys();

// The system calls that channels opened from now on use (nullptr restores
// the kernel). A channel keeps the Sys it was opened through until it is
// closed.
void SetSys(std::shared_ptr<Sys> sys);
std::shared_ptr<Sys> CurrentSys();

}  // namespace canio::raw
