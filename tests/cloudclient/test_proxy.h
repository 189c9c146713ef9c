// A small HTTP proxy on loopback for the enrolment tests: absolute-form
// requests are forwarded, CONNECT opens a tunnel. Every host name it is
// asked for is reached at 127.0.0.1 (the tests use names such as
// "cloud.test" that must never be looked up), and it records the request
// lines and Proxy-Authorization values it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cloudtest {

class TestProxy {
 public:
  struct Seen {
    std::string requestLine;
    std::string authorization;
  };

  TestProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 16);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~TestProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepting_.join();
    for (auto& t : workers_) t.join();
  }

  uint16_t Port() const { return port_; }
  std::vector<Seen> SeenRequests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  static int dialLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static bool sendAll(int fd, std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  static void pipe(int a, int b) {
    char buf[65536];
    for (;;) {
      pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        if (!sendAll(i == 0 ? b : a, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
    }
  }
  // "host:port" -> port
  static int portOf(const std::string& authority) {
    auto colon = authority.rfind(':');
    return colon == std::string::npos ? 80 : std::stoi(authority.substr(colon + 1));
  }

  void serve(int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
    std::string line = head.substr(0, head.find("\r\n"));
    std::string auth;
    auto at = head.find("\r\nProxy-Authorization: ");
    if (at != std::string::npos) {
      auto start = at + 23;
      auth = head.substr(start, head.find("\r\n", start) - start);
    }
    {
      std::lock_guard lock(mu_);
      seen_.push_back({line, auth});
    }
    auto sp1 = line.find(' ');
    auto sp2 = line.rfind(' ');
    std::string method = line.substr(0, sp1);
    std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (method == "CONNECT") {
      int up = dialLoopback(portOf(target));
      if (up < 0) {
        sendAll(c, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      } else {
        sendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
        pipe(c, up);
        ::close(up);
      }
    } else {
      // http://host:port/path -> /path, to 127.0.0.1:port
      auto schemeEnd = target.find("://");
      auto pathStart = target.find('/', schemeEnd + 3);
      std::string authority = target.substr(schemeEnd + 3, pathStart - schemeEnd - 3);
      int up = dialLoopback(portOf(authority));
      if (up >= 0) {
        std::string rest = head.substr(line.size());
        sendAll(up, method + " " + target.substr(pathStart) + line.substr(sp2) + rest);
        pipe(c, up);
        ::close(up);
      }
    }
    ::close(c);
  }

  void acceptLoop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepting_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<Seen> seen_;
};

}  // namespace cloudtest
