// The BLE provisioning session, fed what a phone can write: the input is
// a sequence of packets (one length byte, then that many bytes), and once
// more the whole input as one request sent in fragments and committed.
// Every answer and every status document must be UTF-8 (they go back over
// D-Bus), the status a known state with a message of at most 160
// characters; a request that is accepted reaches the cloud configurer only
// with an HTTP(S) address, a code and Wi-Fi texts within their limits.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/format.h"
#include "base/strings.h"
#include "provisioning/session.h"

namespace {

using provisioning::Bytes;

size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s, i).second;
  return n;
}

void checkText(std::string_view s) {
  if (!base::ValidUTF8(s)) abort();
}

std::string stateOf(const Bytes& doc) {
  std::string text(doc.begin(), doc.end());
  checkText(text);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.contains("state") || !j["state"].is_string()) abort();
  if (j.contains("message")) {
    if (!j["message"].is_string() || runes(j["message"].get<std::string>()) > 160) abort();
  }
  return j["state"].get<std::string>();
}

provisioning::SessionPtr newSession(bool wifi) {
  provisioning::SessionConfig cfg;
  cfg.ControllerID = "5be0-41aa-9f03";
  cfg.Name = "ZelvixBot lab";
  cfg.Version = "v26.9.3";
  cfg.ConfigureCloud = [](const base::ContextPtr&, const std::string& url, const std::string& code) {
    if (url.empty() || url.size() > 256 || code.empty() || code.size() > 256) abort();
    const std::string scheme = base::ToLowerASCII(std::string_view(url).substr(0, 8));
    if (scheme.rfind("http://", 0) != 0 && scheme.rfind("https://", 0) != 0) abort();
    checkText(url);
    checkText(code);
    return code == "fail" ? base::Error::New("云端拒绝: \xfc") : base::Error();
  };
  if (wifi) {
    cfg.ConfigureWiFi = [](const base::ContextPtr&, const std::string& ssid, const std::string& password) {
      if (ssid.empty() || ssid.size() > 32 || password.size() > 256) abort();
      checkText(ssid);
      checkText(password);
      // What nmcli prints is any bytes.
      return password == "wrong" ? base::Errorf("nmcli: %s", "Error: \xff\xfe secrets") : base::Error();
    };
  }
  auto s = provisioning::NewSession(std::move(cfg));
  if (!s.ok()) abort();
  return *s;
}

// Writes one packet; a commit that was taken waits for the apply to end.
void write(const provisioning::SessionPtr& s, std::span<const unsigned char> packet) {
  base::Error err = s->WritePacket(base::Context::Background(), packet);
  if (!err.ok()) {
    checkText(err.Text());
    checkText(provisioning::CompactMessage(err.Text()));
  }
  std::string state = stateOf(s->Status());
  static const std::set<std::string> kStates = {"idle", "receiving", "network", "enrolling", "complete", "error"};
  if (!kStates.count(state)) abort();
  if (err.ok() && !packet.empty() && packet[0] == 0x03) {
    // The apply runs on its own thread; wait until it has finished.
    for (int i = 0; i < 20000; ++i) {
      state = stateOf(s->Status());
      if (state == "complete" || state == "error") return;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    abort();  // an apply with instant configurers never ends
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool wifi = (data[0] & 1) != 0;
  {
    auto s = newSession(wifi);
    auto sub = s->Subscribe(4);
    for (size_t pos = 1; pos < size;) {
      const size_t want = data[pos++];
      const size_t len = std::min(want, size - pos);
      write(s, std::span<const unsigned char>(data + pos, len));
      pos += len;
    }
    while (auto doc = sub.queue->TryPop()) stateOf(*doc);
    sub.unsubscribe();
  }
  {
    auto s = newSession(wifi);
    const unsigned char reset[] = {0x01}, commit[] = {0x03};
    write(s, reset);
    for (size_t pos = 1; pos < size; pos += 180) {
      Bytes packet{0x02};
      packet.insert(packet.end(), data + pos, data + std::min(size, pos + 180));
      write(s, packet);
    }
    write(s, commit);
    const Bytes info = s->Info();
    auto j = nlohmann::json::parse(info.begin(), info.end(), nullptr, false);
    if (!j.is_object() || j["protocol"] != 1) abort();
  }
  return 0;
}
