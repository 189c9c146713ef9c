// What listening and the server share about a listener and its sockets.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "httpserver/server.h"

namespace httpserver {

struct Listener::State {
  std::mutex mu;
  int fd = -1;  // guarded by mu; -1 once taken by a server or closed
  bool closed = false;
  bool v6 = false;
  std::string addr;
  uint16_t port = 0;
  std::function<void()> onClose;  // set while a server accepts on it
};

// "ip:port", "[v6]:port", and an IPv4-mapped address in its IPv4 form.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

// A system error's message as Go prints it, starting in lower case.
std::string LowerFirst(std::string s);

}  // namespace httpserver
