#include "httpserver/kept_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <unistd.h>

#include <cerrno>

namespace httpserver {

namespace {

boost::asio::ip::tcp protocolOf(boost::beast::tcp_stream& stream) {
  boost::system::error_code ec;
  return stream.socket().local_endpoint(ec).protocol();
}

}  // namespace

KeptSocket::KeptSocket(boost::beast::tcp_stream& stream)
    : stream_(stream), fd_(stream.socket().native_handle()), protocol_(protocolOf(stream)) {}

bool KeptSocket::Take() {
  base::MutexLock lk(mu_);
  if (held_) return true;
  boost::system::error_code ec;
  stream_.socket().release(ec);
  held_ = !ec;
  if (held_) {
    // Reads block for a slice at most; sends never block (MSG_DONTWAIT).
    // Asio makes the socket non-blocking again when it next waits on it.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    timeval slice{0, static_cast<suseconds_t>(std::chrono::microseconds(kReadSlice).count())};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof slice);
  }
  return held_;
}

bool KeptSocket::GiveBack() {
  base::MutexLock lk(mu_);
  if (!held_) return true;
  held_ = false;
  boost::system::error_code ec;
  stream_.socket().assign(protocol_, fd_, ec);
  if (!ec) return true;
  ::close(fd_);
  return false;
}

void KeptSocket::CloseFromOutside() {
  base::MutexLock lk(mu_);
  if (held_) {
    ::shutdown(fd_, SHUT_RDWR);
    return;
  }
  boost::system::error_code ec;
  stream_.socket().close(ec);
}

bool KeptSocket::Open() {
  base::MutexLock lk(mu_);
  return held_ || stream_.socket().is_open();
}

bool KeptSocket::SendNow(std::string_view wire, size_t& sent) {
  while (sent < wire.size()) {
    ssize_t n = ::send(fd_, wire.data() + sent, wire.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
  return true;
}

bool KeptSocket::ReadWithin(boost::beast::flat_buffer& buf, std::chrono::nanoseconds window,
                            const std::function<bool()>& giveUp) {
  if (buf.size() != 0) return true;  // a pipelined request came with the last one
  const auto deadline = std::chrono::steady_clock::now() + window;
  for (;;) {
    if (giveUp() || std::chrono::steady_clock::now() >= deadline) return false;
    // Blocking for at most a slice (Take made it so): one system call when
    // the request comes, as for a thread that reads its connection itself.
    auto room = buf.prepare(16384);
    ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
    if (n > 0) {
      buf.commit(static_cast<size_t>(n));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
  }
}

}  // namespace httpserver
