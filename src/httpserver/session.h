// One connection's life after the accept: its requests, read, run on the
// worker pool and answered, until the connection closes or a handler takes
// it over.
//
// Threading: the session is a coroutine on the connection's strand. While a
// handler runs, the coroutine is suspended and the worker owns the request
// (and, for a hijack, the stream); a worker that keeps a quick client's
// connection (KeptSocket) owns the socket as well until it gives it
// back. Nothing on the strand touches the stream meanwhile.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "httpserver/connections.h"
#include "httpserver/peer_watcher.h"
#include "httpserver/server.h"
#include "httpserver/upgrade.h"
#include "httpserver/worker_pool.h"

namespace httpserver {

// What every session of a server shares; outlives them all.
struct SessionEnv {
  const ServerOptions& opts;
  Connections& conns;
  WorkerPool& pool;
  PeerWatcher& peers;
  // Ends when the server is closed; every request's context derives from it.
  base::ContextPtr baseCtx;
};

// Serves conn (registered in env.conns already) over stream, and removes it
// from env.conns when done. remote: the peer's "ip:port"; tls: whether
// stream is the TLS one (its handshake done).
template <class Stream>
boost::asio::awaitable<void> ServeConnection(SessionEnv env, ConnPtr conn, std::unique_ptr<Stream> stream,
                                             std::string remote, bool tls);

extern template boost::asio::awaitable<void> ServeConnection<PlainStream>(SessionEnv, ConnPtr,
                                                                          std::unique_ptr<PlainStream>, std::string,
                                                                          bool);
extern template boost::asio::awaitable<void> ServeConnection<TLSStream>(SessionEnv, ConnPtr, std::unique_ptr<TLSStream>,
                                                                        std::string, bool);

}  // namespace httpserver
