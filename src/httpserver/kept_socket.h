// The socket of a plain connection whose worker keeps it between requests.
//
// A client that sends each request right after the answer to the last one
// is served fastest by the worker that ran the handler: it writes the answer
// itself and waits a moment (ServerOptions::keepWorkerFor) for the next
// request on the socket, instead of handing the connection back to the I/O
// thread and a worker again for every request. While the worker holds it,
// the socket is out of the I/O thread's epoll set (otherwise every
// request's bytes would wake that thread as well as the worker), blocking
// for reads of at most a slice, and written without blocking.
//
// Threading: Take, GiveBack, SendNow and ReadWithin are called by whoever
// owns the connection at the time: its strand, or the worker between Take
// and GiveBack; SendNow and ReadWithin only while held. CloseFromOutside
// and Open may be called on the connection's strand at any time, also while
// a worker holds the socket. One lock, taken alone, guards which side owns
// the descriptor.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "base/thread_annotations.h"

namespace httpserver {

class KeptSocket {
 public:
  // How often a worker waiting for its client's next request looks whether
  // it should give up (other connections' requests then wait at most this
  // much longer for a worker).
  static constexpr std::chrono::milliseconds kReadSlice{1};

  // stream: the connection's, open; it outlives this object.
  explicit KeptSocket(boost::beast::tcp_stream& stream);
  KeptSocket(const KeptSocket&) = delete;
  KeptSocket& operator=(const KeptSocket&) = delete;

  // Takes the socket from the I/O thread for the calling worker; true when
  // held already. False when the socket was closed meanwhile.
  bool Take();

  // Hands the socket back to the I/O thread (nothing when not held). False
  // when it could not be registered again: the descriptor is closed then,
  // and the stream's next operation fails.
  bool GiveBack();

  // Ends the connection from outside (server shutdown, close, eviction).
  // While a worker holds the socket it is only shut down, so the worker's
  // next call fails and it gives the connection back; otherwise it is
  // closed, which also ends the stream's pending operation.
  void CloseFromOutside();

  // Whether the descriptor still belongs to this connection (held, or open
  // in the stream); once it is closed its number may be another socket's.
  bool Open();

  // The descriptor, also while held.
  int fd() const { return fd_; }

  // Sends what the socket takes of wire from sent on, without waiting;
  // false when the connection failed.
  bool SendNow(std::string_view wire, size_t& sent);

  // Waits up to window for bytes (unless buf holds some already) and
  // appends what has arrived to buf. False when none came, when the peer
  // closed or the socket failed (the stream's next read tells which), or as
  // soon as giveUp() answers true; giveUp is asked before each slice.
  bool ReadWithin(boost::beast::flat_buffer& buf, std::chrono::nanoseconds window, const std::function<bool()>& giveUp);

 private:
  boost::beast::tcp_stream& stream_;
  // The descriptor and protocol stay known while the stream has released
  // the socket.
  const int fd_;
  const boost::asio::ip::tcp protocol_;
  base::Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
};

}  // namespace httpserver
