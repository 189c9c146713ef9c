#include "device/simulate.h"

#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "sim/fd_channel.h"
#include "sim/hand.h"

namespace device {

namespace {

bool isR7(const model::Descriptor& d) { return d.canfd && d.canfd->adapter == "r7"; }

// The bus of one simulated hand. The hand lives as long as the source; each
// Open puts it on a fresh in-memory channel (a closed channel cannot be
// reopened), so reconnecting finds the same hand in the same state.
class simSource {
 public:
  static base::Result<std::shared_ptr<simSource>> New(const model::Registry& registry, const SimulatedHand& hand);
  ~simSource();

  bool IsFD() const { return fd_ != nullptr; }
  // Opens a bus to the hand; for a CAN FD hand also the session that owns it.
  base::Result<canio::BusPtr> Open(canfd::SessionPtr* session);

 private:
  simSource() = default;

  std::shared_ptr<sim::Hand> classic_;
  std::shared_ptr<sim::fd::Hand> fd_;
  std::mutex mu_;
  std::shared_ptr<sim::Channel> classicChannel_;  // guarded by mu_
  std::shared_ptr<sim::fd::Channel> fdChannel_;   // guarded by mu_
};

}  // namespace

base::Result<SimulatedHand> ParseSimulatedHand(const model::Registry& registry, std::string_view entryIn) {
  const std::string_view entry = base::TrimSpace(entryIn);
  if (entry.empty()) return base::Error::New("模拟手条目为空");

  // Split off "@NODE" wherever it stands, then "MODEL[:SIDE]".
  std::string rest(entry);
  std::string nodeText;
  bool hasNode = false;
  if (auto at = rest.find('@'); at != std::string::npos) {
    hasNode = true;
    if (rest.find('@', at + 1) != std::string::npos) return base::Errorf("模拟手 %q: NodeID 只能给一次", entry);
    auto end = rest.find(':', at);
    nodeText = rest.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    rest.erase(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string_view modelText = rest;
  std::string_view sideText;
  bool hasSide = false;
  if (auto colon = rest.find(':'); colon != std::string::npos) {
    hasSide = true;
    modelText = std::string_view(rest).substr(0, colon);
    sideText = std::string_view(rest).substr(colon + 1);
  }

  SimulatedHand out;
  out.model = base::ToUpperASCII(base::TrimSpace(modelText));
  if (out.model.empty()) return base::Errorf("模拟手 %q: 缺少型号", entry);
  auto desc = registry.Get(out.model);
  if (!desc) return base::Errorf("模拟手 %q: 型号不存在: %s", entry, out.model);

  if (hasSide) {
    std::string side = base::ToLowerASCII(base::TrimSpace(sideText));
    if (side != "left" && side != "right") {
      return base::Errorf("模拟手 %q: 左右手必须是 left 或 right", entry);
    }
    out.side = side;
  }

  if (hasNode) {
    if (!isR7(*desc)) return base::Errorf("模拟手 %q: 只有 R7 可以指定 NodeID", entry);
    std::string_view digits = base::TrimSpace(nodeText);
    unsigned v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || v < 1 || v > 31) {
      return base::Errorf("模拟手 %q: NodeID 必须是 1 到 31 的整数", entry);
    }
    out.nodeID = static_cast<uint8_t>(v);
  } else if (isR7(*desc)) {
    out.nodeID = kDefaultSimulatedR7Node;
  }
  return out;
}

base::Result<std::vector<SimulatedHand>> ParseSimulatedHands(const model::Registry& registry, std::string_view list) {
  std::vector<SimulatedHand> out;
  size_t n = 0;
  for (;;) {
    ++n;
    auto comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    if (base::TrimSpace(entry).empty()) return base::Errorf("模拟手第 %d 项为空", n);
    auto h = ParseSimulatedHand(registry, entry);
    if (!h.ok()) return base::Errorf("模拟手第 %d 项: %w", n, h.error());
    out.push_back(std::move(h).value());
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

base::Result<std::shared_ptr<simSource>> simSource::New(const model::Registry& registry, const SimulatedHand& hand) {
  auto desc = registry.Get(hand.model);
  if (!desc) return base::Errorf("型号不存在: %s", hand.model);
  auto src = std::shared_ptr<simSource>(new simSource());
  if (desc->family == model::kFamilyCANFD) {
    std::unique_ptr<sim::fd::Hand> h = sim::fd::NewHand(hand.model, hand.side, hand.nodeID);
    if (!h) return base::Errorf("模拟手 %s: 没有该型号的 CAN FD 模拟器", hand.model);
    src->fd_ = std::move(h);
    return src;
  }
  sim::Options opts;
  opts.side = hand.side;
  auto h = sim::NewHandForModel(registry, hand.model, opts);
  if (!h.ok()) return base::Errorf("模拟手 %s: %w", hand.model, h.error());
  src->classic_ = std::move(h).value();
  return src;
}

simSource::~simSource() {
  std::lock_guard lock(mu_);
  if (classicChannel_) classicChannel_->Close();
  if (classic_) classic_->Stop();
}

base::Result<canio::BusPtr> simSource::Open(canfd::SessionPtr* session) {
  std::lock_guard lock(mu_);
  if (fd_) {
    auto ch = std::make_shared<sim::fd::Channel>();
    ch->Add(fd_);
    auto bus = ch->Open();
    if (!bus.ok()) return bus.error();
    fdChannel_ = ch;
    canio::BusPtr b = *bus;
    if (session) *session = canfd::NewOwnedSession(b, [b] { return b->Close(); });
    return b;
  }
  auto ch = sim::Channel::New();
  if (classicChannel_) classicChannel_->Detach(classic_);
  if (auto err = ch->Attach(classic_); !err.ok()) return err;
  auto bus = ch->OpenBus();
  if (!bus.ok()) {
    ch->Detach(classic_);
    if (classicChannel_) (void)classicChannel_->Attach(classic_);
    return bus.error();
  }
  classicChannel_ = ch;
  if (session) *session = nullptr;
  return bus;
}

NamedAdapterPlugin SimulatedHandsPlugin(std::vector<SimulatedHand> hands) {
  return {kBackendSim,
          [hands = std::move(hands)](const model::RegistryPtr& registry, const base::LoggerPtr& log) -> AdapterSource {
            std::vector<std::shared_ptr<simSource>> sources;
            for (const auto& h : hands) {
              auto src = simSource::New(*registry, h);
              if (!src.ok()) {
                log->Warn("模拟手创建失败", {{"model", h.model}, {"side", h.side}, {"err", src.error()}});
                continue;
              }
              sources.push_back(std::move(src).value());
            }
            if (sources.empty()) return nullptr;
            return [sources = std::move(sources)] {
              std::vector<TransportAdapter> out;
              for (size_t i = 0; i < sources.size(); ++i) {
                const auto& src = sources[i];
                TransportAdapter a;
                a.iface = base::Sprintf("sim%d", i);
                a.idPath = base::Sprintf("sim/%d", i);
                a.backend = kBackendSim;
                a.protocol = src->IsFD() ? kProtocolCANFD : kProtocolCAN;
                a.open = [src]() -> base::Result<OpenedTransport> {
                  OpenedTransport t;
                  auto bus = src->Open(&t.session);
                  if (!bus.ok()) return bus.error();
                  t.bus = *bus;
                  return t;
                };
                out.push_back(std::move(a));
              }
              return out;
            };
          }};
}

}  // namespace device
