// Announces the controller's HTTP service on the local network over
// multicast DNS service discovery ("_zelvixhand._tcp" in "local.").
//
// Why an in-process responder and not the system's Avahi daemon: a
// controller is often a minimal image without avahi-daemon or a D-Bus system
// bus, and a controller set up over Bluetooth starts before its network
// exists. Answering for one service instance needs only a UDP socket per
// address family, so the advertisement depends on nothing but the kernel,
// and a failure to open those sockets is reported to the caller at once
// instead of surfacing later as a D-Bus state change. The responder shares
// port 5353 with an Avahi daemon when one runs (SO_REUSEADDR), and announces
// under a host name of its own ("zelvix-<hash of id>.local.") so it never
// competes with the daemon for the machine's host name.
//
// What it does: probes for the instance name and renames it ("Name (2)") when
// another host already uses it; announces twice, one second apart; answers
// PTR, SRV, TXT, A and AAAA queries (with known-answer suppression and
// legacy unicast answers) on every multicast-capable interface, picking up
// interfaces and addresses that appear later; and sends goodbye records
// (TTL 0) at Close. Only senders on a directly connected network of the
// receiving interface (or this machine) are heard: a query that crossed a
// router gets nothing, so the responder neither amplifies traffic towards
// a forged source nor describes the controller to strangers.
//
// Thread safety: Advertise may be called from any thread; an Advertiser's
// members are safe to call concurrently. The responder runs on one thread
// of its own until Close.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace discovery {

inline constexpr std::string_view kServiceType = "_zelvixhand._tcp";
inline constexpr std::string_view kDomain = "local.";
inline constexpr std::string_view kDefaultInstanceName = "ZelvixBot Controller";

// The TXT records in their fixed order: "id=", "api=", "version=", "secure=",
// "pairing=0" and, when a fingerprint is given, "fingerprint=".
std::vector<std::string> TXTRecords(std::string_view id, std::string_view apiVersion, std::string_view programVersion,
                                    bool secure, std::string_view fingerprint);

class Advertiser {
 public:
  class Impl;
  explicit Advertiser(std::unique_ptr<Impl> impl);
  ~Advertiser();  // closes
  Advertiser(const Advertiser&) = delete;
  Advertiser& operator=(const Advertiser&) = delete;

  // Withdraws the announcement (goodbye records on every interface) and
  // stops the responder. Always succeeds; later calls do nothing.
  void Close();

  // The instance label currently registered: the requested name, or a
  // renamed one after a conflict.
  std::string InstanceName() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Registers the instance and starts answering. Fails with "mDNS 服务 ID 不能为空"
// or "mDNS 端口无效: %d", or with the responder's own error when its sockets
// cannot be opened.
base::Result<std::unique_ptr<Advertiser>> Advertise(std::string_view name, std::string_view id, int port,
                                                    std::string_view apiVersion, std::string_view programVersion,
                                                    bool secure, std::string_view fingerprint);

// Closes a possibly absent advertiser.
inline void Close(Advertiser* a) {
  if (a != nullptr) a->Close();
}

}  // namespace discovery
