// Relayed requests: served by the controller's own API handler as a local
// caller, answered with a "response" message.
#include <cctype>

#include "cloudclient/client.h"
#include "cloudclient/internal.h"
#include "cloudprotocol/protocol.h"

namespace cloudclient {

const base::Error ErrResponseTooLarge = base::Error::New("本地响应超过云中继大小限制");

namespace {

constexpr std::string_view kPathRefused = "云端请求路径未获允许";
constexpr std::string_view kBuildFailed = "构造本地请求失败";

// The response recorder of relayed requests: keeps the first status, and
// refuses (stickily) any write that would take the body past the limit.
class captureWriter : public httpserver::ResponseWriter {
 public:
  explicit captureWriter(size_t limit) : limit_(limit) {}

  httpserver::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    if (!err_.ok()) return;
    if (body_.size() + data.size() > limit_) {
      err_ = ErrResponseTooLarge;
      return;
    }
    body_.append(data);
  }
  int Status() const override { return status_; }

  const base::Error& err() const { return err_; }
  std::string& body() { return body_; }

 private:
  httpserver::Headers header_;
  std::string body_;
  int status_ = 0;
  size_t limit_;
  base::Error err_;
};

bool isTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Go's CanonicalHeaderKey: "content-type" -> "Content-Type"; names with
// characters outside a token are left as they are.
std::string canonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!isTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

}  // namespace

cloudprotocol::Message Dispatch(const httpserver::Handler& handler, const base::ContextPtr& ctx,
                                const cloudprotocol::Message& msg, size_t limit) {
  cloudprotocol::Message resp;
  resp.type = cloudprotocol::kTypeResponse;
  resp.id = msg.id;
  if (!cloudprotocol::RelayPathAllowed(msg.path)) {
    resp.error = kPathRefused;
    return resp;
  }
  httpserver::Request req;
  req.method = msg.method.empty() ? "GET" : msg.method;
  req.target = msg.path;
  bool methodOK = true;
  for (char c : req.method) methodOK = methodOK && isTokenChar(c);
  if (!methodOK || !httpserver::ParseTarget(req)) {
    resp.error = kBuildFailed;
    return resp;
  }
  req.body = msg.body;
  // A local caller: the access gate lets it through like a browser on the
  // controller itself, and the header tells the API it came by the cloud.
  req.remoteAddr = "127.0.0.1:0";
  req.host = "localhost";
  for (const auto& [name, values] : msg.headers) {
    std::string key = canonicalHeaderKey(name);
    for (const auto& v : values) req.headers.Add(key, v);
  }
  req.headers.Del("Host");
  req.headers.Set(cloudprotocol::kRelayHeader, cloudprotocol::kRelayHeaderValue);
  // The cloud's name for its signed-in user goes to the API in-process only:
  // a header alone would let any local caller claim to be a cloud user.
  if (std::string user = req.headers.Get(cloudprotocol::kCloudUserHeader); !user.empty()) {
    req.values[cloudprotocol::kCloudUserValue] = user;
  }
  req.ctx = ctx;

  captureWriter w(limit);
  try {
    handler(w, req);
  } catch (const std::exception&) {
    captureWriter failed(limit);
    httpserver::Error(failed, "Internal Server Error", 500);
    resp.status = 500;
    resp.body = std::move(failed.body());
    resp.headers = {{"Content-Type", failed.Header().Values("Content-Type")}, {"Content-Language", {}}};
    return resp;
  }
  if (!w.err().ok()) {
    resp.error = w.err().Text();
    return resp;
  }
  resp.status = w.Status() == 0 ? 200 : w.Status();
  for (std::string_view key : cloudprotocol::kResponseHeaders) {
    resp.headers[std::string(key)] = w.Header().Values(key);
  }
  resp.body = std::move(w.body());
  return resp;
}

cloudprotocol::Message BusyResponse(const std::string& id) {
  cloudprotocol::Message resp;
  resp.type = cloudprotocol::kTypeResponse;
  resp.id = id;
  resp.status = 503;
  resp.headers = {{"Content-Type", {"application/json; charset=utf-8"}}, {"Content-Language", {}}};
  resp.body = "{\"code\":1,\"message\":\"控制器繁忙，请稍后重试\"}\n";
  return resp;
}

std::string DispatchRelayed(const httpserver::Handler& handler, const base::ContextPtr& ctx,
                            const std::string& requestJSON) {
  auto msg = cloudprotocol::Decode(requestJSON);
  if (!msg.ok()) return "";
  auto out = cloudprotocol::Encode(Dispatch(handler, ctx, *msg, kRelayResponseLimit));
  return out.ok() ? *out : std::string();
}

}  // namespace cloudclient
