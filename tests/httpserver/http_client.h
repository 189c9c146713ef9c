// Test helpers: a server on a loopback port in a background thread, and a
// tiny blocking HTTP/1.1 client over a raw socket, so tests see the exact
// bytes and control connection reuse.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "httpserver/server.h"
#include "testutil/status.h"

namespace testhttp {

struct Response {
  int status = 0;
  std::string statusLine;
  httpserver::Headers headers;
  std::string body;
  bool ok = false;  // a complete response was read
};

class Conn {
 public:
  explicit Conn(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one response; bodyExpected=false for HEAD/204/304 answers.
  Response Read(bool bodyExpected = true, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    Response r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout)) return r;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t lineEnd = head.find("\r\n");
    r.statusLine = head.substr(0, lineEnd);
    if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        r.headers.Add(line.substr(0, colon), v);
      }
      pos = e + 2;
    }
    if (r.status == 100) return Read(bodyExpected, timeout);
    if (bodyExpected && r.headers.Has("Content-Length")) {
      size_t n = std::stoul(r.headers.Get("Content-Length"));
      while (buf_.size() < n) {
        if (!fill(timeout)) return r;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (bodyExpected && base::EqualFoldASCII(r.headers.Get("Connection"), "close")) {
      while (fill(timeout)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    r.ok = true;
    return r;
  }

  // True when the peer closed the connection within timeout (after any
  // buffered bytes); the bytes seen are kept in leftover().
  bool WaitClosed(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  const std::string& leftover() const { return buf_; }

 private:
  bool fill(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// One request on a fresh connection.
inline Response Do(uint16_t port, std::string_view method, std::string_view target, std::string_view body = "",
                   std::string_view extraHeaders = "") {
  Conn c(port);
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + std::string(extraHeaders);
  if (!body.empty() || method == "POST" || method == "PUT")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  if (!c.Send(req)) return {};
  return c.Read(method != "HEAD");
}

// A server on 127.0.0.1:0 served by a background thread.
class RunningServer {
 public:
  explicit RunningServer(httpserver::ServerOptions opts, std::string addr = "127.0.0.1:0") {
    auto l = httpserver::Listen(addr);
    EXPECT_OK(l);
    if (!l.ok()) return;
    listener_ = *l;
    server_ = std::make_unique<httpserver::Server>(std::move(opts));
    serveResult_ = std::async(std::launch::async, [this] { return server_->Serve(listener_); });
  }
  ~RunningServer() {
    if (server_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
      server_->Shutdown(ctx).Ignore();
      cancel();
      if (serveResult_.valid()) serveResult_.wait();
    }
  }

  uint16_t port() const { return listener_ ? listener_->Port() : 0; }
  httpserver::Server& server() { return *server_; }
  std::shared_ptr<httpserver::Listener> listener() { return listener_; }
  // Waits for Serve to return.
  base::Error ServeResult(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    if (serveResult_.wait_for(timeout) != std::future_status::ready) return base::Error::New("serve still running");
    return serveResult_.get();
  }

 private:
  std::shared_ptr<httpserver::Listener> listener_;
  std::unique_ptr<httpserver::Server> server_;
  std::future<base::Error> serveResult_;
};

}  // namespace testhttp
