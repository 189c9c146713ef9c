#include "discovery/advertise.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "discovery/mdns.h"

namespace discovery {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kMDNSPort = 5353;
constexpr milliseconds kProbeInterval{250};
constexpr int kProbeCount = 3;
constexpr milliseconds kAnnounceInterval{1000};
constexpr int kAnnounceCount = 2;
constexpr milliseconds kRescanInterval{2000};
constexpr size_t kMaxPacket = 9000;

// A host name of our own, stable for a controller and unlike anybody
// else's: 64-bit FNV-1a of the controller id.
std::string HostLabel(std::string_view id) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : id) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return base::Sprintf("zelvix-%016x", h);
}

base::Error SysError(std::string_view op, int err) { return base::ErrnoError(op, "", err); }

// One address of an interface with its network mask (same length).
struct Net {
  std::vector<uint8_t> addr;
  std::vector<uint8_t> mask;
};

struct Iface {
  int index = 0;
  std::string name;
  mdns::Addrs addrs;
  std::vector<Net> nets;  // the directly connected networks
  bool joined4 = false;
  bool joined6 = false;
};

bool InNet(const Net& n, const uint8_t* a, size_t len) {
  if (n.addr.size() != len || n.mask.size() != len) return false;
  for (size_t i = 0; i < len; ++i) {
    if ((a[i] & n.mask[i]) != (n.addr[i] & n.mask[i])) return false;
  }
  return true;
}

// The on-link rule of multicast DNS: a packet deserves an answer only when
// its sender is a neighbour on the interface it arrived on (its address is
// in one of that interface's networks, or IPv6 link-local) or this machine
// itself. Anything else crossed a router: answering it would make the
// responder an amplifier and tell strangers what runs here.
bool SenderOnLink(const sockaddr_storage& from, const Iface& in, const std::map<int, Iface>& all) {
  const uint8_t* a = nullptr;
  size_t len = 0;
  if (from.ss_family == AF_INET) {
    a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in&>(from).sin_addr);
    len = 4;
  } else if (from.ss_family == AF_INET6) {
    a = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6&>(from).sin6_addr);
    len = 16;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10
  } else {
    return false;
  }
  for (const auto& n : in.nets) {
    if (InNet(n, a, len)) return true;
  }
  for (const auto& [idx, i] : all) {
    for (const auto& n : i.nets) {
      if (n.addr.size() == len && std::equal(n.addr.begin(), n.addr.end(), a)) return true;
    }
  }
  return false;
}

// Every interface that is up and can carry multicast, with its addresses.
std::map<int, Iface> ScanInterfaces() {
  std::map<int, Iface> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_MULTICAST) == 0) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    unsigned index = ::if_nametoindex(ifa->ifa_name);
    if (index == 0) continue;
    Iface& i = out[static_cast<int>(index)];
    i.index = static_cast<int>(index);
    i.name = ifa->ifa_name;
    Net net;
    if (family == AF_INET) {
      std::array<uint8_t, 4> a;
      std::memcpy(a.data(), &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, 4);
      i.addrs.v4.push_back(a);
      net.addr.assign(a.begin(), a.end());
      net.mask.assign(4, 0xff);
      if (ifa->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr);
        net.mask.assign(m, m + 4);
      }
    } else {
      std::array<uint8_t, 16> a;
      std::memcpy(a.data(), &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr, 16);
      i.addrs.v6.push_back(a);
      net.addr.assign(a.begin(), a.end());
      net.mask.assign(16, 0xff);
      if (ifa->ifa_netmask != nullptr) {
        const auto* m = reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(ifa->ifa_netmask)->sin6_addr);
        net.mask.assign(m, m + 16);
      }
    }
    i.nets.push_back(std::move(net));
  }
  ::freeifaddrs(list);
  return out;
}

in_addr Group4() {
  in_addr a{};
  ::inet_pton(AF_INET, "224.0.0.251", &a);
  return a;
}

in6_addr Group6() {
  in6_addr a{};
  ::inet_pton(AF_INET6, "ff02::fb", &a);
  return a;
}

base::Result<int> OpenSocket(int family) {
  const char* fam = family == AF_INET ? "udp4" : "udp6";
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return base::Errorf("mdns: socket %s: %w", fam, SysError("socket", errno));
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    return base::Errorf("mdns: %s %s: %w", op, fam, SysError(op, err));
  };
  int one = 1, ttl = 255;
  // Shares the port with a system responder that may already hold it.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt");
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (family == AF_INET) {
    if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0) {
      return fail("setsockopt");
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kMDNSPort);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  } else {
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl) != 0 ||
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one) != 0) {
      return fail("setsockopt");
    }
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(kMDNSPort);
    sa.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind");
  }
  return fd;
}

}  // namespace

std::vector<std::string> TXTRecords(std::string_view id, std::string_view apiVersion, std::string_view programVersion,
                                    bool secure, std::string_view fingerprint) {
  std::string_view api = base::TrimSpace(apiVersion);
  std::string_view version = base::TrimSpace(programVersion);
  std::string_view fp = base::TrimSpace(fingerprint);
  std::vector<std::string> out = {
      "id=" + std::string(base::TrimSpace(id)),
      "api=" + std::string(api.empty() ? "v1" : api),
      "version=" + std::string(version.empty() ? "dev" : version),
      std::string(secure ? "secure=1" : "secure=0"),
      "pairing=0",
  };
  if (!fp.empty()) out.push_back("fingerprint=" + std::string(fp));
  return out;
}

// ---- the responder ----------------------------------------------------------

class Advertiser::Impl {
 public:
  Impl(mdns::Service svc, std::string requested)
      : svc_(std::move(svc)), requested_(std::move(requested)), instance_(svc_.instance) {}

  ~Impl() {
    Close();
    for (int fd : {fd4_, fd6_, wake_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  base::Error Start() {
    ASSIGN_OR_RETURN(fd4_, OpenSocket(AF_INET));
    auto v6 = OpenSocket(AF_INET6);
    if (v6.ok()) {
      fd6_ = *v6;
    } else {
      // A machine without IPv6 still gets the IPv4 announcement; any other
      // failure is real.
      int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      bool noIPv6 = fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT);
      if (fd >= 0) ::close(fd);
      if (!noIPv6) return v6.error();
    }
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) return base::Errorf("mdns: %w", SysError("eventfd", errno));

    Rescan(SteadyClock::now());
    std::random_device rd;
    nextProbe_ = SteadyClock::now() + milliseconds(std::uniform_int_distribution<int>(0, 250)(rd));
    thread_ = std::thread([this] { Run(); });
    return base::Error();
  }

  void Close() {
    std::call_once(closeOnce_, [this] {
      if (!thread_.joinable()) return;
      uint64_t one = 1;
      ssize_t n = ::write(wake_, &one, sizeof one);
      (void)n;
      thread_.join();
    });
  }

  std::string InstanceName() const {
    std::lock_guard l(mu_);
    return instance_;
  }

 private:
  enum class Phase { kProbing, kAnnounced };
  struct Pending {
    int remaining = 0;
    SteadyClock::time_point next;
  };

  void Run() {
    std::vector<uint8_t> buf(kMaxPacket);
    nextScan_ = SteadyClock::now() + kRescanInterval;
    for (;;) {
      auto now = SteadyClock::now();
      Tick(now);
      auto deadline = nextScan_;
      if (phase_ == Phase::kProbing) deadline = std::min(deadline, nextProbe_);
      for (const auto& [idx, p] : announce_) deadline = std::min(deadline, p.next);
      auto wait = std::chrono::duration_cast<milliseconds>(deadline - now).count();
      pollfd fds[3] = {{wake_, POLLIN, 0}, {fd4_, POLLIN, 0}, {fd6_, POLLIN, 0}};
      int nfds = fd6_ >= 0 ? 3 : 2;
      int rc = ::poll(fds, nfds, static_cast<int>(std::clamp<long long>(wait + 1, 0, 60000)));
      if (rc < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) Drain(fd4_, false, buf);
      if (nfds == 3 && (fds[2].revents & POLLIN)) Drain(fd6_, true, buf);
    }
    if (phase_ == Phase::kAnnounced) {
      for (const auto& [idx, iface] : ifaces_) SendMulticast(iface, mdns::Announcement(svc_, iface.addrs, true));
    }
  }

  void Tick(SteadyClock::time_point now) {
    if (now >= nextScan_) {
      Rescan(now);
      nextScan_ = now + kRescanInterval;
    }
    if (phase_ == Phase::kProbing && now >= nextProbe_) {
      if (probesSent_ < kProbeCount) {
        for (const auto& [idx, iface] : ifaces_) SendMulticast(iface, mdns::Probe(svc_));
        ++probesSent_;
        nextProbe_ = now + kProbeInterval;
      } else {
        phase_ = Phase::kAnnounced;
        for (const auto& [idx, iface] : ifaces_) announce_[idx] = {kAnnounceCount, now};
      }
    }
    for (auto it = announce_.begin(); it != announce_.end();) {
      auto& [idx, p] = *it;
      auto iface = ifaces_.find(idx);
      if (iface == ifaces_.end()) {
        it = announce_.erase(it);
        continue;
      }
      if (now >= p.next) {
        SendMulticast(iface->second, mdns::Announcement(svc_, iface->second.addrs, false));
        p.next = now + kAnnounceInterval;
        if (--p.remaining == 0) {
          it = announce_.erase(it);
          continue;
        }
      }
      ++it;
    }
  }

  void Rescan(SteadyClock::time_point now) {
    auto current = ScanInterfaces();
    for (auto it = ifaces_.begin(); it != ifaces_.end();) {
      if (current.count(it->first) == 0) {
        Leave(it->second);
        it = ifaces_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [idx, fresh] : current) {
      auto it = ifaces_.find(idx);
      if (it == ifaces_.end()) {
        Join(fresh);
        ifaces_[idx] = fresh;
        if (phase_ == Phase::kAnnounced) announce_[idx] = {kAnnounceCount, now};
      } else if (!(it->second.addrs == fresh.addrs)) {
        it->second.addrs = fresh.addrs;
        it->second.nets = fresh.nets;
        Join(it->second);
        if (phase_ == Phase::kAnnounced) announce_[idx] = {kAnnounceCount, now};
      } else {
        it->second.nets = fresh.nets;  // a changed netmask
      }
    }
  }

  void Join(Iface& i) {
    if (!i.joined4 && !i.addrs.v4.empty()) {
      ip_mreqn m{};
      m.imr_multiaddr = Group4();
      m.imr_ifindex = i.index;
      i.joined4 = ::setsockopt(fd4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE;
    }
    if (fd6_ >= 0 && !i.joined6 && !i.addrs.v6.empty()) {
      ipv6_mreq m{};
      m.ipv6mr_multiaddr = Group6();
      m.ipv6mr_interface = static_cast<unsigned>(i.index);
      i.joined6 = ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0 || errno == EADDRINUSE;
    }
  }

  void Leave(const Iface& i) {
    if (i.joined4) {
      ip_mreqn m{};
      m.imr_multiaddr = Group4();
      m.imr_ifindex = i.index;
      ::setsockopt(fd4_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
    }
    if (i.joined6) {
      ipv6_mreq m{};
      m.ipv6mr_multiaddr = Group6();
      m.ipv6mr_interface = static_cast<unsigned>(i.index);
      ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_LEAVE_GROUP, &m, sizeof m);
    }
  }

  void SendMulticast(const Iface& i, const mdns::Message& m) {
    auto packet = mdns::Encode(m);
    if (!packet.ok()) return;
    if (i.joined4) {
      ip_mreqn mif{};
      mif.imr_ifindex = i.index;
      ::setsockopt(fd4_, IPPROTO_IP, IP_MULTICAST_IF, &mif, sizeof mif);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kMDNSPort);
      to.sin_addr = Group4();
      ::sendto(fd4_, packet->data(), packet->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (i.joined6) {
      unsigned idx = static_cast<unsigned>(i.index);
      ::setsockopt(fd6_, IPPROTO_IPV6, IPV6_MULTICAST_IF, &idx, sizeof idx);
      sockaddr_in6 to{};
      to.sin6_family = AF_INET6;
      to.sin6_port = htons(kMDNSPort);
      to.sin6_addr = Group6();
      to.sin6_scope_id = idx;
      ::sendto(fd6_, packet->data(), packet->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  void Drain(int fd, bool v6, std::vector<uint8_t>& buf) {
    for (int n = 0; n < 64; ++n) {  // bounded, so a flood cannot starve Close
      sockaddr_storage from{};
      char control[256];
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t len = ::recvmsg(fd, &msg, 0);
      if (len < 0) return;
      int ifindex = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (!v6 && c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          ifindex = info.ipi_ifindex;
        } else if (v6 && c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          ifindex = static_cast<int>(info.ipi6_ifindex);
        }
      }
      Handle(fd, v6, std::span<const uint8_t>(buf.data(), static_cast<size_t>(len)), ifindex, from, msg.msg_namelen);
    }
  }

  void Handle(int fd, bool v6, std::span<const uint8_t> packet, int ifindex, const sockaddr_storage& from,
              socklen_t fromLen) {
    auto iface = ifaces_.find(ifindex);
    if (iface == ifaces_.end()) return;
    if (!SenderOnLink(from, iface->second, ifaces_)) return;
    auto msg = mdns::Decode(packet);
    if (!msg.ok()) return;
    if (phase_ == Phase::kProbing) {
      if (mdns::Conflicts(*msg, svc_)) Rename();
      return;
    }
    uint16_t srcPort = v6 ? ntohs(reinterpret_cast<const sockaddr_in6&>(from).sin6_port)
                          : ntohs(reinterpret_cast<const sockaddr_in&>(from).sin_port);
    bool legacy = srcPort != kMDNSPort;
    auto answer = mdns::Answer(*msg, svc_, iface->second.addrs, legacy);
    if (!answer) return;
    // Questions asking for a unicast answer (probes among them) are still
    // answered by multicast: several responders may share port 5353 on the
    // querier's machine, and a unicast datagram reaches only one of them.
    if (legacy) {
      auto bytes = mdns::Encode(*answer);
      if (bytes.ok()) ::sendto(fd, bytes->data(), bytes->size(), 0, reinterpret_cast<const sockaddr*>(&from), fromLen);
      return;
    }
    SendMulticast(iface->second, *answer);
  }

  // Somebody else holds the name: take the next "Name (n)" and probe again.
  void Rename() {
    ++attempt_;
    svc_.instance = mdns::InstanceLabel(requested_, attempt_);
    {
      std::lock_guard l(mu_);
      instance_ = svc_.instance;
    }
    probesSent_ = 0;
    nextProbe_ = SteadyClock::now() + (attempt_ > 15 ? milliseconds(1000) : milliseconds(0));
  }

  // Owned by the responder thread once it runs.
  mdns::Service svc_;
  const std::string requested_;
  int attempt_ = 1;
  Phase phase_ = Phase::kProbing;
  int probesSent_ = 0;
  SteadyClock::time_point nextProbe_;
  SteadyClock::time_point nextScan_;
  std::map<int, Iface> ifaces_;
  std::map<int, Pending> announce_;

  int fd4_ = -1;
  int fd6_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::once_flag closeOnce_;

  mutable std::mutex mu_;
  std::string instance_;  // guarded by mu_
};

Advertiser::Advertiser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Advertiser::~Advertiser() { Close(); }
void Advertiser::Close() {
  if (impl_) impl_->Close();
}
std::string Advertiser::InstanceName() const { return impl_ ? impl_->InstanceName() : std::string(); }

base::Result<std::unique_ptr<Advertiser>> Advertise(std::string_view name, std::string_view id, int port,
                                                    std::string_view apiVersion, std::string_view programVersion,
                                                    bool secure, std::string_view fingerprint) {
  std::string_view trimmedID = base::TrimSpace(id);
  if (trimmedID.empty()) return base::Error::New("mDNS 服务 ID 不能为空");
  if (port < 1 || port > 65535) return base::Errorf("mDNS 端口无效: %d", port);

  std::string requested(base::TrimSpace(name));
  if (requested.empty()) requested = std::string(kDefaultInstanceName);

  mdns::Service svc;
  svc.instance = mdns::InstanceLabel(requested, 1);
  svc.type = mdns::ParseName(std::string(kServiceType) + "." + std::string(kDomain));
  svc.host = {HostLabel(trimmedID), "local"};
  svc.port = static_cast<uint16_t>(port);
  ASSIGN_OR_RETURN(svc.txt, mdns::EncodeTXT(TXTRecords(id, apiVersion, programVersion, secure, fingerprint)));

  auto impl = std::make_unique<Advertiser::Impl>(std::move(svc), std::move(requested));
  RETURN_IF_ERROR(impl->Start());
  return std::make_unique<Advertiser>(std::move(impl));
}

}  // namespace discovery
