#include "cloudclient/scripted_cloud.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "httpserver/upgrade.h"

namespace cloudtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

void CloudConn::SendMessage(const cloudprotocol::Message& m) {
  auto text = cloudprotocol::Encode(m);
  if (text.ok()) Send(*text);
}

std::optional<std::string> CloudConn::Next(std::chrono::milliseconds wait) {
  auto r = received_.PopFor(wait);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

std::optional<cloudprotocol::Message> CloudConn::NextOfType(std::string_view type, std::chrono::milliseconds wait,
                                                            int* skipped) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto r = received_.PopUntil(until);
    if (!r.ok()) return std::nullopt;
    auto m = cloudprotocol::Decode(*r);
    if (!m.ok()) continue;
    if (m->type == type) return std::move(m).value();
    if (skipped) ++*skipped;
  }
}

bool CloudConn::WaitClosed(std::chrono::milliseconds wait) { return closed_->WaitFor(wait); }

namespace {

template <class Stream>
class ConnImpl : public CloudConn, public std::enable_shared_from_this<ConnImpl<Stream>> {
 public:
  // The handshake is recorded here, before the connection is handed to the
  // test, so that the test never reads it while the I/O thread writes it.
  ConnImpl(Stream&& s, asio::any_io_executor ex, Recorded hs) : ws_(std::move(s)), ex_(std::move(ex)) {
    handshake_ = std::move(hs);
    std::tie(closed_, markClosed_) = base::WithCancel(base::Context::Background());
  }

  void Start(beast::http::request<beast::http::string_body> req) {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::receive_buffer_size(64 * 1024), ignored);
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(beast::http::field::sec_websocket_protocol, cloudprotocol::kSubprotocol);
    }));
    ws_.read_message_max(0);
    auto self = this->shared_from_this();
    ws_.async_accept(req, [self](error_code ec) {
      if (ec) {
        self->markClosed_();
        return;
      }
      // Messages the test sent before the handshake completed go now.
      self->accepted_ = true;
      if (!self->out_.empty() && !self->writing_) self->doWrite();
      self->doRead();
    });
  }

  void Send(std::string text) override {
    asio::post(ex_, [self = this->shared_from_this(), text = std::move(text)]() mutable {
      self->out_.push_back(std::move(text));
      if (self->accepted_ && !self->writing_) self->doWrite();
    });
  }
  void Pause() override {
    asio::post(ex_, [self = this->shared_from_this()] { self->paused_ = true; });
  }
  void Resume() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      self->paused_ = false;
      if (self->held_) {
        self->held_ = false;
        self->deliver();
        self->doRead();
      }
    });
  }
  void Freeze(std::chrono::milliseconds d) override {
    asio::post(ex_, [d] { std::this_thread::sleep_for(d); });
  }
  void SendRaw(std::string bytes) override {
    asio::post(ex_, [self = this->shared_from_this(), bytes = std::move(bytes)]() mutable {
      auto held = std::make_shared<std::string>(std::move(bytes));
      asio::async_write(beast::get_lowest_layer(self->ws_), asio::buffer(*held), [self, held](error_code, size_t) {});
    });
  }
  void Close() override {
    asio::post(ex_, [self = this->shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  void deliver() {
    received_.Offer(beast::buffers_to_string(buf_.data()));
    buf_.consume(buf_.size());
  }
  void doRead() {
    ws_.async_read(buf_, [self = this->shared_from_this()](error_code ec, size_t) {
      if (ec) {
        self->closeCode_ = self->ws_.reason().code;
        self->markClosed_();
        return;
      }
      if (self->paused_) {
        self->held_ = true;
        return;
      }
      self->deliver();
      self->doRead();
    });
  }
  void doWrite() {
    writing_ = true;
    ws_.text(true);
    ws_.async_write(asio::buffer(out_.front()), [self = this->shared_from_this()](error_code ec, size_t) {
      self->out_.pop_front();
      if (ec || self->out_.empty()) {
        self->writing_ = false;
        return;
      }
      self->doWrite();
    });
  }

  websocket::stream<Stream> ws_;
  asio::any_io_executor ex_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  bool writing_ = false;
  bool accepted_ = false;
  bool paused_ = false;
  bool held_ = false;
};

}  // namespace

ScriptedCloud::ScriptedCloud() : ScriptedCloud(Options{}) {}

ScriptedCloud::ScriptedCloud(Options opts) : opts_(std::move(opts)) {
  enroll_ = {200, R"({"code":0,"data":{"device":{"id":"x"},"secret":"s3cr3t-device-secret"}})"};
  link_ = {200, R"({"code":0,"data":{"id":"x"}})"};
  auto l = httpserver::Listen("127.0.0.1:0");
  listener_ = *l;
  httpserver::ServerOptions so;
  so.handler = [this](httpserver::ResponseWriter& w, httpserver::Request& r) { handle(w, r); };
  if (!opts_.certFile.empty()) so.tls = httpserver::TLSFiles{opts_.certFile, opts_.keyFile};
  so.log = std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
  server_ = std::make_unique<httpserver::Server>(std::move(so));
  serving_ = std::thread([this] { server_->Serve(listener_).Ignore(); });
}

ScriptedCloud::~ScriptedCloud() {
  std::vector<std::shared_ptr<CloudConn>> all;
  {
    std::lock_guard lock(mu_);
    all.swap(all_);
  }
  for (auto& c : all) c->Close();
  for (auto& c : all) c->WaitClosed(std::chrono::seconds(5));
  // The connections live on the server's I/O threads: gone before it is.
  all.clear();
  while (conns_.TryPop()) {
  }
  server_->Close();
  serving_.join();
  server_.reset();
}

uint16_t ScriptedCloud::Port() const { return listener_->Port(); }

std::string ScriptedCloud::URL(std::string_view host) const {
  return std::string(opts_.certFile.empty() ? "http://" : "https://") + std::string(host) + ":" +
         std::to_string(Port()) + opts_.basePath;
}

void ScriptedCloud::SetEnrollAnswer(Answer a) {
  std::lock_guard lock(mu_);
  enroll_ = std::move(a);
}
void ScriptedCloud::SetLinkAnswer(Answer a) {
  std::lock_guard lock(mu_);
  link_ = std::move(a);
}
void ScriptedCloud::SetConnectStatus(int status) {
  std::lock_guard lock(mu_);
  connectStatus_ = status;
}
std::vector<Recorded> ScriptedCloud::Enrolls() const {
  std::lock_guard lock(mu_);
  return enrolls_;
}
std::vector<Recorded> ScriptedCloud::Links() const {
  std::lock_guard lock(mu_);
  return links_;
}
int ScriptedCloud::ConnectAttempts() const {
  std::lock_guard lock(mu_);
  return connectAttempts_;
}

std::shared_ptr<CloudConn> ScriptedCloud::WaitConnection(std::chrono::milliseconds wait) {
  auto r = conns_.PopFor(wait);
  return r.ok() ? *r : nullptr;
}

void ScriptedCloud::handle(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Recorded rec{r.method, r.target, r.headers, r.body};
  const std::string base = opts_.basePath;
  auto answer = [&](const Answer& a) {
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(a.status);
    w.Write(a.body);
  };
  if (r.method == "POST" && r.path == base + "/api/v1/device/enroll") {
    Answer a;
    {
      std::lock_guard lock(mu_);
      enrolls_.push_back(rec);
      a = enroll_;
    }
    answer(a);
    return;
  }
  if (r.method == "POST" && r.path == base + "/api/v1/device/link") {
    Answer a;
    {
      std::lock_guard lock(mu_);
      links_.push_back(rec);
      a = link_;
    }
    answer(a);
    return;
  }
  if (r.method == "GET" && r.path == base + "/api/v1/device/connect") {
    int status;
    {
      std::lock_guard lock(mu_);
      ++connectAttempts_;
      status = connectStatus_;
    }
    if (status != 0) {
      w.Header().Set("WWW-Authenticate", "Bearer realm=\"ZelvixBot Cloud Device\"");
      answer({status, R"({"code":1,"message":"控制器身份验证失败"})"});
      return;
    }
    auto up = r.Hijack();
    if (!up) {
      answer({500, "{}"});
      return;
    }
    std::shared_ptr<CloudConn> conn;
    std::visit(
        [&](auto& s) {
          using S = std::remove_reference_t<decltype(*s)>;
          auto c = std::make_shared<ConnImpl<S>>(std::move(*s), up->executor, rec);
          asio::dispatch(up->executor, [c, req = std::move(up->request)]() mutable { c->Start(std::move(req)); });
          conn = c;
        },
        up->stream);
    {
      std::lock_guard lock(mu_);
      all_.push_back(conn);
    }
    conns_.Offer(conn);
    return;
  }
  httpserver::NotFound(w, r);
}

}  // namespace cloudtest
