#include "provisioning/session.h"

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <set>

#include "base/format.h"
#include "base/json_text.h"
#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/threads.h"

namespace provisioning {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* kIdle = "idle";
constexpr const char* kReceiving = "receiving";
constexpr const char* kNetwork = "network";
constexpr const char* kEnrolling = "enrolling";
constexpr const char* kComplete = "complete";
constexpr const char* kError = "error";

constexpr unsigned char kPacketReset = 0x01;
constexpr unsigned char kPacketFragment = 0x02;
constexpr unsigned char kPacketCommit = 0x03;

constexpr size_t kMaxMessageRunes = 160;
constexpr size_t kMaxCloudField = 256;
constexpr size_t kMaxSSID = 32;
constexpr size_t kMaxPassword = 256;

struct Request {
  std::string cloudURL;
  std::string enrollmentCode;
  std::string wifiSSID;
  std::string wifiPassword;
};

Bytes encode(const json& doc) {
  std::string text;
  // Texts that reach a document (an nmcli output, say) may hold bytes that
  // are not UTF-8; they become U+FFFD instead of failing the encoding.
  base::AppendHTMLSafeJSON(text, doc.dump(-1, ' ', false, json::error_handler_t::replace));
  return Bytes(text.begin(), text.end());
}

Bytes encodeStatus(const std::string& state, const std::string& message) {
  json doc = json::object();
  doc["state"] = state;
  if (!message.empty()) doc["message"] = message;
  return encode(doc);
}

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the object or array that opens at s[pos] ends (one past its
// closing bracket), by counting brackets outside strings; npos when the
// text ends first. The parser checks the value itself afterwards.
size_t compositeEnd(std::string_view s, size_t pos) {
  int depth = 0;
  bool inString = false;
  for (size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

std::string kindName(const json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  return v.type_name();  // "string", "array", "object", "null"
}

// The parser's text quotes what it read, which may be any byte the phone
// sent; it is made UTF-8 before it becomes the error text.
base::Error parseError(std::string_view text) {
  return base::Errorf("解析配网数据: %w", base::Error::New(base::ToValidUTF8(text)));
}

bool validCloudURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  const boost::urls::url_view u = *parsed;
  // Letter case of a scheme carries no meaning; the cloud link reads it
  // the same way.
  std::string scheme = base::ToLowerASCII(std::string_view(u.scheme()));
  if (scheme != "http" && scheme != "https") return false;
  return u.has_authority() && !u.encoded_host().empty();
}

// One request: exactly one JSON object whose members are the four request
// fields, matched without regard to letter case. A field named twice (in
// any spelling) is refused rather than letting the last copy win silently.
base::Result<Request> decodeRequest(std::string_view buf) {
  size_t start = 0;
  while (start < buf.size() && isJSONSpace(buf[start])) ++start;
  if (start == buf.size()) return parseError("unexpected end of JSON input");
  size_t end = std::string_view::npos;
  if (buf[start] == '{' || buf[start] == '[') end = compositeEnd(buf, start);
  std::string_view first = end == std::string_view::npos ? buf : buf.substr(0, end);

  std::set<std::string> seen;
  std::string duplicate;
  json doc;
  try {
    doc = json::parse(first.begin(), first.end(), [&](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::key && depth == 1 && parsed.is_string()) {
        const auto& key = parsed.get_ref<const std::string&>();
        if (!seen.insert(base::ToLowerASCII(key)).second && duplicate.empty()) duplicate = key;
      }
      return true;
    });
  } catch (const json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed
    // tag is the library's, not the phone's business.
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string::npos) what.erase(0, close + 2);
    }
    return parseError(what);
  }
  if (!doc.is_object()) return parseError("json: cannot unmarshal " + kindName(doc) + " into a request object");
  if (!duplicate.empty()) return parseError("json: duplicate field " + base::Quote(duplicate));

  Request req;
  static const std::pair<const char*, std::string Request::*> kFields[] = {
      {"cloudUrl", &Request::cloudURL},
      {"enrollmentCode", &Request::enrollmentCode},
      {"wifiSsid", &Request::wifiSSID},
      {"wifiPassword", &Request::wifiPassword},
  };
  for (const auto& [key, value] : doc.items()) {
    std::string Request::*field = nullptr;
    const char* name = nullptr;
    for (const auto& [n, f] : kFields) {
      if (base::EqualFoldASCII(n, key)) {
        field = f;
        name = n;
      }
    }
    if (field == nullptr) return parseError("json: unknown field " + base::Quote(key));
    if (value.is_null()) continue;  // null leaves the field empty
    if (!value.is_string()) {
      return parseError("json: cannot unmarshal " + kindName(value) + " into field " + name + " of type string");
    }
    req.*field = value.get<std::string>();
  }
  if (end != std::string_view::npos) {
    for (size_t i = end; i < buf.size(); ++i) {
      if (!isJSONSpace(buf[i])) return base::Error::New("配网数据只能包含一个 JSON 对象");
    }
  }

  req.cloudURL = std::string(base::TrimSpace(req.cloudURL));
  req.enrollmentCode = std::string(base::TrimSpace(req.enrollmentCode));
  if (req.cloudURL.size() > kMaxCloudField || req.enrollmentCode.size() > kMaxCloudField) {
    return base::Error::New("云服务地址或接入码过长");
  }
  if (!validCloudURL(req.cloudURL)) return base::Error::New("云服务地址必须是有效的 HTTP 或 HTTPS URL");
  if (req.enrollmentCode.empty()) return base::Error::New("设备接入码不能为空");
  if (req.wifiSSID.size() > kMaxSSID) return base::Error::New("Wi-Fi 名称不能超过 32 字节");
  if (!base::ValidUTF8(req.wifiSSID) || !base::ValidUTF8(req.wifiPassword))
    return base::Error::New("Wi-Fi 配置必须使用 UTF-8 文本");
  if (req.wifiPassword.size() > kMaxPassword) return base::Error::New("Wi-Fi 密码过长");
  return req;
}

class sessionImpl final : public Session {
 public:
  explicit sessionImpl(SessionConfig cfg) : cfg_(std::move(cfg)) {
    base::MutexLock lock(mu_);
    statusDoc_ = encodeStatus(state_, message_);
  }

  Bytes Info() const override {
    bool configured = cfg_.CloudConfigured ? cfg_.CloudConfigured() : false;
    json doc = json::object();
    doc["protocol"] = 1;
    doc["controllerId"] = cfg_.ControllerID;
    doc["name"] = cfg_.Name;
    doc["version"] = cfg_.Version;
    doc["cloudConfigured"] = configured;
    return encode(doc);
  }

  Bytes Status() const override {
    base::MutexLock lock(mu_);
    return statusDoc_;
  }

  base::Error WritePacket(const base::ContextPtr& ctx, std::span<const unsigned char> packet) override {
    if (packet.empty()) return base::Error::New("BLE 配网数据包为空");
    base::MutexLock lock(mu_);
    if (applying_) return base::Error::New("上一项 BLE 配网请求仍在执行");
    switch (packet[0]) {
      case kPacketReset:
        if (packet.size() != 1) return base::Error::New("BLE 重置数据包格式无效");
        buffer_.clear();
        setStatusLocked(kReceiving, "");
        return {};
      case kPacketFragment:
        if (packet.size() == 1) return base::Error::New("BLE 分片数据为空");
        if (buffer_.size() + (packet.size() - 1) > kMaxRequestBytes) {
          buffer_.clear();
          setStatusLocked(kError, "配网数据超过大小限制");
          return base::Error::New("BLE 配网数据超过大小限制");
        }
        buffer_.insert(buffer_.end(), packet.begin() + 1, packet.end());
        setStatusLocked(kReceiving, "");
        return {};
      case kPacketCommit: {
        if (packet.size() != 1 || buffer_.empty()) return base::Error::New("BLE 提交数据包格式无效");
        auto req = decodeRequest(std::string_view(reinterpret_cast<const char*>(buffer_.data()), buffer_.size()));
        buffer_.clear();
        if (!req.ok()) {
          setStatusLocked(kError, CompactMessage(req.error().Text()));
          return req.error();
        }
        applying_ = true;
        // The task holds the session: whoever drops the last other
        // reference meanwhile does not pull it from under the apply, which
        // ends on its own once ctx does.
        auto self = std::static_pointer_cast<sessionImpl>(shared_from_this());
        base::ContextPtr applyCtx = ctx ? ctx : base::Context::Background();
        base::Error err =
            base::StartDetached([self, applyCtx, r = std::move(req).value()] { self->apply(applyCtx, r); });
        if (!err.ok()) {
          applying_ = false;
          setStatusLocked(kError, CompactMessage(err.Text()));
          return err;
        }
        return {};
      }
      default:
        return base::Error::New("未知的 BLE 配网数据包");
    }
  }

  StatusSubscription Subscribe(size_t size) override {
    auto queue = std::make_shared<base::BoundedQueue<Bytes>>(size == 0 ? 1 : size);
    uint64_t id;
    {
      base::MutexLock lock(mu_);
      id = nextSubscriber_++;
      queue->Offer(statusDoc_);
      subscribers_[id] = queue;
    }
    std::weak_ptr<sessionImpl> weak = std::static_pointer_cast<sessionImpl>(shared_from_this());
    return StatusSubscription{queue, [weak, id] {
                                if (auto self = weak.lock()) {
                                  base::MutexLock lock(self->mu_);
                                  self->subscribers_.erase(id);
                                }
                              }};
  }

 private:
  void apply(const base::ContextPtr& ctx, const Request& req) {
    base::Error err = [&]() -> base::Error {
      if (!req.wifiSSID.empty()) {
        setStatus(kNetwork);
        if (!cfg_.ConfigureWiFi) return base::Error::New("当前系统不支持自动配置 Wi-Fi");
        if (base::Error e = cfg_.ConfigureWiFi(ctx, req.wifiSSID, req.wifiPassword); !e.ok()) {
          return base::Errorf("配置 Wi-Fi: %w", e);
        }
      }
      setStatus(kEnrolling);
      if (base::Error e = cfg_.ConfigureCloud(ctx, req.cloudURL, req.enrollmentCode); !e.ok()) {
        return base::Errorf("登记云端控制器: %w", e);
      }
      return {};
    }();
    finish(err);
  }

  void finish(const base::Error& err) {
    base::MutexLock lock(mu_);
    applying_ = false;
    if (!err.ok()) {
      setStatusLocked(kError, CompactMessage(err.Text()));
    } else {
      setStatusLocked(kComplete, "");
    }
  }

  void setStatus(const char* state) {
    base::MutexLock lock(mu_);
    setStatusLocked(state, "");
  }

  void setStatusLocked(std::string state, std::string message) REQUIRES(mu_) {
    Bytes doc = encodeStatus(state, message);
    state_ = std::move(state);
    message_ = std::move(message);
    // Every fragment sets "receiving" again. Offering those repeats would
    // fill a small subscriber queue (the BLE notifier's holds 8, a request
    // is up to a hundred fragments) and push out the transitions that
    // follow, so only a changed document is offered.
    if (doc == statusDoc_) return;
    statusDoc_ = std::move(doc);
    // Never waits: a subscriber that does not keep up misses documents.
    for (const auto& [id, q] : subscribers_) q->Offer(statusDoc_);
  }

  const SessionConfig cfg_;
  mutable base::Mutex mu_;
  Bytes buffer_ GUARDED_BY(mu_);
  bool applying_ GUARDED_BY(mu_) = false;
  std::string state_ GUARDED_BY(mu_) = kIdle;
  std::string message_ GUARDED_BY(mu_);
  Bytes statusDoc_ GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<base::BoundedQueue<Bytes>>> subscribers_ GUARDED_BY(mu_);
  uint64_t nextSubscriber_ GUARDED_BY(mu_) = 1;
};

}  // namespace

base::Result<SessionPtr> NewSession(SessionConfig cfg) {
  if (base::TrimSpace(cfg.ControllerID).empty()) return base::Error::New("BLE 配网缺少控制器 ID");
  if (!cfg.ConfigureCloud) return base::Error::New("BLE 配网缺少云连接配置器");
  return SessionPtr(std::make_shared<sessionImpl>(std::move(cfg)));
}

std::string CompactMessage(std::string_view text) {
  const std::string valid = base::ToValidUTF8(base::TrimSpace(text));
  std::string_view t = valid;
  size_t i = 0;
  for (size_t runes = 0; i < t.size() && runes < kMaxMessageRunes; ++runes) i += base::DecodeRune(t, i).second;
  return std::string(t.substr(0, i));
}

}  // namespace provisioning
