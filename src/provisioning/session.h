// Headless set-up over Bluetooth LE: a phone writes one request (cloud
// address, one-time enrolment code, optional Wi-Fi credentials) in packets;
// the session reassembles and checks it, applies it in the background and
// publishes its progress as small JSON status documents.
//
// The session knows nothing about Bluetooth: the BlueZ service (ble.h)
// feeds it the bytes written to its write characteristic and turns the
// status documents into notifications.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"

namespace provisioning {

using Bytes = std::vector<unsigned char>;

// Enrols the controller with the cloud at cloudURL and starts the link.
using CloudConfigurer =
    std::function<base::Error(const base::ContextPtr& ctx, const std::string& cloudURL, const std::string& code)>;
// Joins the Wi-Fi network ssid (an empty password means an open network).
using WiFiConfigurer =
    std::function<base::Error(const base::ContextPtr& ctx, const std::string& ssid, const std::string& password)>;

struct SessionConfig {
  std::string ControllerID;  // required
  std::string Name;
  std::string Version;
  std::function<bool()> CloudConfigured;  // may be empty: reads as false
  CloudConfigurer ConfigureCloud;         // required
  WiFiConfigurer ConfigureWiFi;           // may be empty: no Wi-Fi set-up here
};

// The largest request the session reassembles.
inline constexpr size_t kMaxRequestBytes = 2048;

// A subscriber's queue of status documents and the call that ends the
// subscription (only the first call counts; the queue is not closed).
struct StatusSubscription {
  std::shared_ptr<base::BoundedQueue<Bytes>> queue;
  std::function<void()> unsubscribe;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;

  // The information document: protocol, controllerId, name, version,
  // cloudConfigured.
  virtual Bytes Info() const = 0;
  // The current status document: {"state":"...","message":"..."}.
  virtual Bytes Status() const = 0;
  // Handles one packet written by the phone. An accepted commit is applied
  // under ctx in the background; this call returns at once. The apply task
  // holds a reference to the session until the configurers have returned,
  // so dropping the last other reference meanwhile is safe; end ctx to cut
  // the apply short (nmcli is killed, the cloud configurer sees ctx end).
  virtual base::Error WritePacket(const base::ContextPtr& ctx, std::span<const unsigned char> packet) = 0;
  // A new subscriber holding the current status; later documents are
  // offered without waiting (a full queue misses them).
  virtual StatusSubscription Subscribe(size_t size) = 0;
};

using SessionPtr = std::shared_ptr<Session>;

base::Result<SessionPtr> NewSession(SessionConfig cfg);

// Joins a Wi-Fi network through NetworkManager's nmcli. The password goes
// to nmcli's standard input only, never onto its command line.
base::Error ConfigureWiFi(const base::ContextPtr& ctx, const std::string& ssid, const std::string& password);

// Trims an error text and cuts it to 160 characters (code points), the
// form in which errors reach the phone.
std::string CompactMessage(std::string_view text);

}  // namespace provisioning
