// A small HTTP/1.1 server on Boost.Asio/Beast with a Go-like handler model.
//
// The public surface (Request, ResponseWriter, Handler) knows nothing of
// Beast, so the same Handler serves sockets and in-memory requests (the
// cloud relay feeds requests without a socket through ServeInMemory).
//
// Threading: socket I/O runs on a few Asio threads owned by the Server; every
// request's Handler runs on a worker thread of a pool that grows whenever no
// worker is idle, up to ServerOptions::maxHandlers (idle workers exit after a
// minute). Handlers may therefore block for seconds on hardware without
// stalling other connections, and a busy server reuses threads instead of
// creating one per request. A client that sends request after request keeps
// its worker between them (ServerOptions::keepWorkerFor). One more thread
// watches the connections of running requests for clients that go away.
//
// Responses are buffered: the handler's writes collect in memory and are sent
// when it returns, with Content-Length set from the buffered body (unless the
// handler set it) and the body dropped for HEAD.
//
// Connection upgrades (WebSocket): a handler may call Request::Hijack() to
// take the connection over; see httpserver/upgrade.h. After a successful
// Hijack the server writes nothing on the connection and forgets it.
#pragma once

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"

namespace httpserver {

// Header fields with case-insensitive names, kept in insertion order.
class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  // Replaces every value of key with one value.
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  void Clear() { entries_.clear(); }

  const std::vector<Entry>& Entries() const { return entries_; }
  size_t Size() const { return entries_.size(); }

 private:
  std::vector<Entry> entries_;
};

struct UpgradedConnection;  // httpserver/upgrade.h

struct Request {
  std::string method;    // "GET", ...
  std::string target;    // the raw request-target, e.g. "/api/x%20y?a=1"
  std::string path;      // percent-decoded path, e.g. "/api/x y"
  std::string rawPath;   // the path as sent (still escaped), e.g. "/api/x%20y"
  std::string rawQuery;  // after '?', without it; still escaped
  int versionMajor = 1;
  int versionMinor = 1;
  Headers headers;   // Host is also in `host`
  std::string body;  // the whole request body (empty when refused)
  // Why the body was not read: ErrBodyTooLarge when its declared or
  // streamed size passed the request's limit. The handler runs anyway and
  // answers in its own format; the connection closes after that answer.
  base::Error bodyErr;
  std::string remoteAddr;  // "ip:port" of the peer ("[v6]:port" for IPv6)
  std::string host;        // the Host header (or the target's authority)
  bool tls = false;
  // Wildcard values of the matched route, percent-decoded (filled by ServeMux).
  std::map<std::string, std::string> pathParams;
  // The pattern of the route ServeMux chose, as registered ("GET /a/{id}");
  // empty when none did. What an access log names instead of the path.
  std::string pattern;
  // The request's context. For a request from a socket it ends when the
  // client goes away while the handler runs (the connection is closed or
  // reset), when the handler returns, and when the server is closed (Close,
  // or destroyed); long operations of a handler wait on it so an abandoned
  // request stops early. In-memory requests get Background unless the
  // caller sets one.
  base::ContextPtr ctx;
  // Per-request attachments made by middleware (for example the caller's
  // identity), read by later handlers.
  std::map<std::string, std::any> values;

  std::string PathValue(std::string_view name) const;
  // The first value of the query parameter, decoded ("" when absent).
  std::string QueryValue(std::string_view key) const;

  // Takes the underlying connection over (for a WebSocket upgrade). Only
  // possible once, from inside the handler, on a request that came from a
  // socket; otherwise nullptr. See httpserver/upgrade.h.
  std::unique_ptr<UpgradedConnection> Hijack();
  bool Hijacked() const { return hijacked_; }

  // Set by the server; a handler never needs these.
  std::function<std::unique_ptr<UpgradedConnection>()> hijacker_;
  bool hijacked_ = false;
};

// Go-like response writer. The first Write implies WriteHeader(200); later
// WriteHeader calls are ignored; header changes after WriteHeader are ignored.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // The status written so far (0 when none yet).
  virtual int Status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A response collected in memory.
struct BufferedResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

// A ResponseWriter that keeps everything in memory (tests, relayed requests).
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  int Status() const override { return status_; }

  // The response as the server would send it: status (200 if nothing was
  // written), the headers at WriteHeader time plus Content-Length and
  // Content-Type (sniffed when the handler set none), and the body; HEAD
  // drops the body but keeps the length.
  BufferedResponse Finish(std::string_view method);

  const std::string& Body() const { return body_; }

 private:
  Headers header_;
  Headers sent_;  // snapshot at WriteHeader
  bool wroteHeader_ = false;
  int status_ = 0;
  std::string body_;
};

// Runs handler on req without a socket and returns the finished response.
BufferedResponse ServeInMemory(const Handler& handler, Request& req);

// Fills path, rawPath and rawQuery from target; false when the target is
// not a valid request-target.
bool ParseTarget(Request& req);

// Percent-decodes one path or path segment; false on a bad escape.
bool PathUnescape(std::string_view s, std::string& out);

// Go's reason phrases ("OK", "Not Found", ...); "" for unknown codes.
std::string_view StatusText(int status);

// Plain-text error answers like Go's http.Error / http.NotFound.
void Error(ResponseWriter& w, std::string_view text, int status);
void NotFound(ResponseWriter& w, Request& r);

// A bound, listening TCP socket. Thread-safe.
class Listener {
 public:
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, e.g. "[::]:7081" or "127.0.0.1:40123".
  std::string Addr() const;
  uint16_t Port() const;
  // Stops accepting; a Serve running on it returns with an error.
  void Close();

  struct State;  // implementation

 private:
  friend base::Result<std::shared_ptr<Listener>> Listen(std::string_view addr);
  friend class Server;
  Listener() = default;
  std::shared_ptr<State> state_;
};

// Go-style addresses: ":7081" (every interface, IPv6 and IPv4), "0.0.0.0:80",
// "127.0.0.1:0", "[::1]:8080", "localhost:7081" (one address of the name,
// IPv4 preferred). Port 0 binds a free port.
base::Result<std::shared_ptr<Listener>> Listen(std::string_view addr);

struct TLSFiles {
  std::string certFile;  // PEM, the certificate chain
  std::string keyFile;   // PEM, the private key
};

// Every limit is per server, so each program sets its own. Zero durations
// and counts mean "no limit".
struct ServerOptions {
  Handler handler;
  // Limit for reading one request's headers, counted from the request's
  // first byte (for the first request, from the accept); also bounds the TLS
  // handshake.
  std::chrono::nanoseconds readHeaderTimeout = std::chrono::seconds(5);
  // Limit for reading one whole request, headers and body, counted like
  // readHeaderTimeout. A client that sends too slowly is disconnected.
  std::chrono::nanoseconds readTimeout = std::chrono::nanoseconds::zero();
  // Limit for writing one response (and a "100 Continue"), from the first
  // byte written; handler time does not count. A client that does not read
  // is disconnected.
  std::chrono::nanoseconds writeTimeout = std::chrono::nanoseconds::zero();
  // How long a keep-alive connection may wait for its next request.
  std::chrono::nanoseconds idleTimeout = std::chrono::nanoseconds::zero();
  std::optional<TLSFiles> tls;
  size_t maxHeaderBytes = 1 << 20;
  // The largest request body, for every request or (bodyLimit) per request
  // from its method, path and headers. A larger body is not read: the
  // handler runs with Request::bodyErr = ErrBodyTooLarge, "100 Continue" is
  // not sent, and the connection closes after the answer.
  uint64_t maxBodyBytes = 64ull << 20;
  std::function<uint64_t(const Request&)> bodyLimit;
  // Handlers running at once; beyond that up to maxQueuedRequests requests
  // wait, each at most maxQueueWait, for a free handler. A request that finds
  // the queue full or waits too long is answered 503 with Retry-After.
  int maxHandlers = 0;
  int maxQueuedRequests = 0;
  std::chrono::nanoseconds maxQueueWait = std::chrono::nanoseconds::zero();
  // Open connections, in all and from one source address. At either cap
  // the connection (of that source, or of anybody) that has waited longest
  // without a request under way -- idle between requests, or still sending
  // its header -- is closed to make room; when none is, the new one is
  // refused. Connections from this machine (loopback, in either IPv4 or
  // IPv4-mapped IPv6 form) have no per-source cap, and with
  // admitLocalBeyondCap they get in beyond maxConnections as well, so that
  // local callers keep their way in whatever others hold.
  int maxConnections = 0;
  int maxConnectionsPerSource = 0;
  bool admitLocalBeyondCap = false;
  // Number of Asio threads doing socket I/O (handlers run elsewhere).
  int ioThreads = 1;
  // A client that sends each request right after the answer to the last
  // one keeps its worker: on a plain (not TLS) connection the worker writes
  // the answer itself and waits this long for the next request, which it
  // serves itself when it has arrived whole. A busy client then costs one
  // thread wake-up per request instead of three (I/O thread, worker, I/O
  // thread). Zero: every request goes through the I/O thread.
  std::chrono::nanoseconds keepWorkerFor = std::chrono::milliseconds(2);
  base::LoggerPtr log;  // nullptr: the default logger
};

extern const base::Error ErrServerClosed;  // "http: Server closed"
extern const base::Error ErrBodyTooLarge;  // "http: request body too large"

class Server {
 public:
  explicit Server(ServerOptions opts);
  // Closes every connection and waits for running handlers to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves on l until Shutdown or Close (returns ErrServerClosed) or a
  // failure (TLS files that cannot be loaded, a closed listener, ...).
  // Blocks the calling thread.
  base::Error Serve(std::shared_ptr<Listener> l);

  // Stops accepting, closes idle keep-alive connections, then waits for
  // active requests to finish (their connections close afterwards). Returns
  // success when all are done, or ctx's error when ctx ends first (requests
  // still running then are left to finish on their own).
  base::Error Shutdown(const base::ContextPtr& ctx);

  // Closes the listener and every connection at once.
  void Close();

  // Connections open right now (hijacked ones no longer count).
  size_t ConnectionCount() const;
  // Requests waiting for a free handler right now.
  size_t QueuedRequests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace httpserver
