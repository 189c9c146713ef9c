// Test helpers for clients on addresses other than loopback: a private
// network namespace whose loopback interface holds extra addresses (nothing
// leaves it), and a blocking client connection from a chosen source address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace testnetns {

using namespace std::chrono_literals;

// Moves the process into a fresh network namespace with loopback up and
// holding each of addresses (IPv4, as /32); "" or why not.
inline std::string EnterNamespace(const std::vector<std::string>& addresses) {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot create a private network namespace: ") + std::strerror(errno);
  }
  std::string cmd = "ip link set lo up";
  for (const auto& a : addresses) cmd += " && ip addr add " + a + "/32 dev lo";
  if (std::system(cmd.c_str()) != 0) return "cannot configure the namespace's loopback";
  return "";
}

// One client connection from a chosen source address (IPv4 or IPv6).
class Client {
 public:
  Client(const std::string& from, const std::string& to, uint16_t port) {
    const bool v6 = from.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage src{}, dst{};
    socklen_t len;
    if (v6) {
      auto* s = reinterpret_cast<sockaddr_in6*>(&src);
      auto* d = reinterpret_cast<sockaddr_in6*>(&dst);
      s->sin6_family = d->sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, from.c_str(), &s->sin6_addr);
      ::inet_pton(AF_INET6, to.c_str(), &d->sin6_addr);
      d->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      auto* s = reinterpret_cast<sockaddr_in*>(&src);
      auto* d = reinterpret_cast<sockaddr_in*>(&dst);
      s->sin_family = d->sin_family = AF_INET;
      ::inet_pton(AF_INET, from.c_str(), &s->sin_addr);
      ::inet_pton(AF_INET, to.c_str(), &d->sin_addr);
      d->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    }
    connected_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&src), len) == 0 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), len) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it closes or timeout passes.
  std::string ReadAll(std::chrono::milliseconds timeout = 10s) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Whether the server closed the connection within timeout.
  bool Closed(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buf[256];
    return ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace testnetns
