// A cloud service scripted by the tests, on a loopback port (plain or TLS):
// enrol and link answers chosen by the test, the device WebSocket with
// everything the controller sends recorded, and the cloud's half of the
// relay driven by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "cloudprotocol/protocol.h"
#include "httpserver/server.h"

namespace cloudtest {

struct Answer {
  int status = 200;
  std::string body;
};

struct Recorded {
  std::string method;
  std::string target;
  httpserver::Headers headers;
  std::string body;
};

// One accepted controller connection. Thread-safe.
class CloudConn {
 public:
  virtual ~CloudConn() = default;
  virtual void Send(std::string text) = 0;
  void SendMessage(const cloudprotocol::Message& m);
  // The next text message from the controller, or nothing after the wait.
  std::optional<std::string> Next(std::chrono::milliseconds wait);
  // The next message of the given type (others are skipped and counted).
  std::optional<cloudprotocol::Message> NextOfType(std::string_view type, std::chrono::milliseconds wait,
                                                   int* skipped = nullptr);
  // Stops reading after the read in progress (which then holds its message
  // back until Resume).
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Blocks the connection's I/O thread: nothing is read or answered (no
  // pongs either) for this long.
  virtual void Freeze(std::chrono::milliseconds d) = 0;
  virtual void Close() = 0;
  // Bytes straight onto the socket, past the WebSocket layer (frames no
  // sound cloud sends); one such write at a time.
  virtual void SendRaw(std::string bytes) = 0;
  // The code of the controller's close frame, once the connection ended
  // (0 when it sent none).
  int CloseCode() const { return closeCode_.load(); }
  bool WaitClosed(std::chrono::milliseconds wait);
  const Recorded& handshake() const { return handshake_; }

 protected:
  Recorded handshake_;
  base::BoundedQueue<std::string> received_{1 << 20};
  std::shared_ptr<base::Context> closed_;
  std::atomic<int> closeCode_{0};
  base::CancelFunc markClosed_;
};

class ScriptedCloud {
 public:
  struct Options {
    std::string certFile{}, keyFile{};  // TLS when set
    std::string basePath{};             // the routes live below it ("/cloud")
  };
  ScriptedCloud();
  explicit ScriptedCloud(Options opts);
  ~ScriptedCloud();

  uint16_t Port() const;
  // "http(s)://127.0.0.1:PORT" plus the base path.
  std::string URL(std::string_view host = "127.0.0.1") const;

  void SetEnrollAnswer(Answer a);
  void SetLinkAnswer(Answer a);
  // A status other than 0 refuses the WebSocket handshake with it.
  void SetConnectStatus(int status);

  std::vector<Recorded> Enrolls() const;
  std::vector<Recorded> Links() const;
  int ConnectAttempts() const;
  // The next accepted connection (in order of arrival).
  std::shared_ptr<CloudConn> WaitConnection(std::chrono::milliseconds wait);

 private:
  void handle(httpserver::ResponseWriter& w, httpserver::Request& r);

  Options opts_;
  std::shared_ptr<httpserver::Listener> listener_;
  std::unique_ptr<httpserver::Server> server_;
  std::thread serving_;
  mutable std::mutex mu_;
  Answer enroll_, link_;
  int connectStatus_ = 0;
  int connectAttempts_ = 0;
  std::vector<Recorded> enrolls_, links_;
  base::BoundedQueue<std::shared_ptr<CloudConn>> conns_{64};
  std::vector<std::shared_ptr<CloudConn>> all_;
};

}  // namespace cloudtest
