// handsim: simulated hands on SocketCAN interfaces, so that dashboard can be
// tried on any Linux machine with virtual CAN (vcan) and no hands at all.
//
//   handsim --iface vcan0 --hand R2:left --iface vcan1 --hand T8:right
//
// Each --iface opens one channel; the --hand entries after it put simulated
// hands on that channel. A hand is MODEL[:SIDE] with SIDE "left" or "right"
// (default "right"); an R7 may add its node id as "@NODE" (default 1), e.g.
// "R7:left@5". Classic models (family "can" of the catalogue) answer the
// classic protocol; R7, T6 and T8 answer their CAN FD protocols. An interface
// carrying a CAN FD hand is opened for CAN FD (its MTU must be 72: `ip link
// set vcan1 mtu 72`), unless --classic-only follows --iface; --fd forces FD.
//
// Options: --duration SECONDS (stop after that long; default: until SIGINT or
// SIGTERM), --verbose (print every frame), --help.
//
// Prints "handsim: ready" once every channel is open and the hands listen,
// and a count of frames per interface when it stops.
#include <csignal>
#include <cstdarg>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "canio/bus.h"
#include "canio/errors.h"
#include "config/descriptors.h"
#include "model/registry.h"
#include "sim/fd_channel.h"
#include "sim/fd_hands.h"
#include "sim/hand.h"

namespace {

using namespace std::chrono_literals;

struct HandEntry {
  std::string model;
  std::string side = "right";
  int node = 1;  // R7 only
  bool fd = false;
};

struct IfaceEntry {
  std::string name;
  std::vector<HandEntry> hands;
  int forceFD = -1;  // -1 automatic, 0 classic, 1 FD
};

std::mutex outMu;

// printf-style, so the compiler checks every format against its arguments.
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
  std::lock_guard lock(outMu);
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
  std::fflush(stdout);
}

void usage(FILE* to) {
  std::fprintf(to,
               "usage: handsim --iface IF --hand MODEL[:SIDE][@NODE] [--hand ...] [--iface IF ...]\n"
               "               [--fd | --classic-only] [--duration SECONDS] [--verbose]\n"
               "  MODEL: a classic model of the catalogue, or R7, T6, T8 (CAN FD)\n"
               "  SIDE:  left or right (default right); NODE: R7 node id 1..31 (default 1)\n");
}

// MODEL[:SIDE][@NODE], the node also allowed right after the model.
bool parseHand(const model::Registry& reg, const std::string& given, HandEntry* out, std::string* why) {
  HandEntry h;
  std::string entry = given;
  auto at = entry.find('@');
  if (at != std::string::npos) {
    std::string node = entry.substr(at + 1);
    auto colon = node.find(':');
    std::string rest;
    if (colon != std::string::npos) {
      rest = node.substr(colon);
      node = node.substr(0, colon);
    }
    try {
      size_t used = 0;
      h.node = std::stoi(node, &used);
      if (used != node.size()) throw std::invalid_argument(node);
    } catch (...) {
      *why = "bad node id in \"" + given + "\"";
      return false;
    }
    entry = entry.substr(0, at) + rest;
  }
  auto colon = entry.find(':');
  std::string model = entry.substr(0, colon);
  if (colon != std::string::npos) {
    h.side = base::ToLowerASCII(entry.substr(colon + 1));
    if (h.side != "left" && h.side != "right") {
      *why = "side must be left or right in \"" + entry + "\"";
      return false;
    }
  }
  std::shared_ptr<const model::Descriptor> desc;
  for (const auto& d : reg.All()) {
    if (base::ToLowerASCII(d->model) == base::ToLowerASCII(model)) desc = d;
  }
  if (!desc) {
    *why = "unknown model \"" + model + "\"";
    return false;
  }
  h.model = desc->model;
  h.fd = desc->family != model::kFamilyCAN;
  if (h.fd && !sim::fd::NewHand(h.model, h.side, 1)) {
    *why = "no simulator for model \"" + h.model + "\"";
    return false;
  }
  if (h.fd && h.model == "R7" && (h.node < 1 || h.node > 31)) {
    *why = "R7 node id must be 1..31 in \"" + given + "\"";
    return false;
  }
  if (!h.fd && !desc->can) {
    *why = "model \"" + h.model + "\" has no classic CAN description";
    return false;
  }
  *out = h;
  return true;
}

std::string describe(const canio::Frame& f) {
  std::string s;
  char buf[32];
  std::snprintf(buf, sizeof buf, f.Has(canio::FlagExtended) ? "%08X" : "%03X", f.ID);
  s += buf;
  s += f.Has(canio::FlagFD) ? " FD [" : " [";
  s += std::to_string(f.Data.size()) + "]";
  for (size_t i = 0; i < f.Data.size() && i < 16; ++i) {
    std::snprintf(buf, sizeof buf, " %02X", f.Data[i]);
    s += buf;
  }
  if (f.Data.size() > 16) s += " ...";
  return s;
}

// One opened interface with its hands.
class Node {
 public:
  Node(IfaceEntry entry, bool verbose) : entry_(std::move(entry)), verbose_(verbose) {}

  bool Start(const model::Registry& reg) {
    bool anyFD = std::any_of(entry_.hands.begin(), entry_.hands.end(), [](const HandEntry& h) { return h.fd; });
    fd_ = entry_.forceFD == -1 ? anyFD : entry_.forceFD == 1;
    if (anyFD && !fd_) {
      std::fprintf(stderr, "handsim: %s: a CAN FD hand needs a CAN FD channel\n", entry_.name.c_str());
      return false;
    }
    auto ch = canio::SocketCAN(entry_.name);
    auto bus = fd_ ? canio::OpenFD(ch, "") : canio::Open(ch);
    if (!bus.ok()) {
      std::fprintf(stderr, "handsim: open %s: %s\n", entry_.name.c_str(), bus.error().Text().c_str());
      return false;
    }
    bus_ = *bus;
    for (const auto& h : entry_.hands) {
      if (h.fd) {
        auto hand = sim::fd::NewHand(h.model, h.side, static_cast<uint8_t>(h.node));
        say("handsim: %s (%s): %s %s%s\n", entry_.name.c_str(), fd_ ? "CAN FD" : "classic", h.model.c_str(),
            h.side.c_str(), h.model == "R7" ? (" node " + std::to_string(h.node)).c_str() : "");
        fdHands_.push_back(std::shared_ptr<sim::fd::Hand>(std::move(hand)));
        continue;
      }
      sim::Options opts;
      opts.side = h.side;
      auto hand = sim::NewHandForModel(reg, h.model, opts);
      if (!hand.ok()) {
        std::fprintf(stderr, "handsim: %s: %s\n", h.model.c_str(), hand.error().Text().c_str());
        return false;
      }
      (*hand)->SetOutput([this](canio::Frame f) { send(f); });
      say("handsim: %s (%s): %s %s, identifier 0x%03X, device string \"%s\"\n", entry_.name.c_str(),
          fd_ ? "CAN FD" : "classic", h.model.c_str(), h.side.c_str(), (*hand)->CANID(),
          (*hand)->DeviceString().c_str());
      hands_.push_back(*hand);
    }
    thread_ = std::thread([this] { run(); });
    return true;
  }

  void Stop() {
    if (!bus_) return;  // never opened
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& h : hands_) h->Stop();
    if (bus_) (void)bus_->Close();
    say("handsim: %s: %llu frames received, %llu sent, %llu send failures\n", entry_.name.c_str(),
        static_cast<unsigned long long>(received_.load()), static_cast<unsigned long long>(sent_.load()),
        static_cast<unsigned long long>(sendFailures_.load()));
  }

 private:
  void send(const canio::Frame& f) {
    if (verbose_) say("handsim: %s > %s\n", entry_.name.c_str(), describe(f).c_str());
    if (base::Error err = bus_->Send(nullptr, f); !err.ok()) {
      if (sendFailures_++ < 5) say("handsim: %s: send failed: %s\n", entry_.name.c_str(), err.Text().c_str());
      return;
    }
    ++sent_;
  }

  void run() {
    auto rx = bus_->Receive();
    auto errs = bus_->Errors();
    int reported = 0;
    while (!stop_) {
      while (auto e = errs.TryPop()) {
        if (reported++ < 5) say("handsim: %s: %s\n", entry_.name.c_str(), e->Text().c_str());
      }
      auto f = rx.PopFor(100ms);
      if (!f.ok()) continue;
      ++received_;
      if (verbose_) say("handsim: %s < %s\n", entry_.name.c_str(), describe(*f).c_str());
      for (const auto& h : hands_) {
        if (h->Accepts(*f)) h->Deliver(*f);
      }
      if (!fdHands_.empty()) {
        const sim::fd::WireFrame in = sim::fd::ToWire(*f);
        for (const auto& h : fdHands_) {
          for (const auto& out : h->Handle(in)) send(sim::fd::FromWire(out));
        }
      }
    }
  }

  const IfaceEntry entry_;
  const bool verbose_;
  bool fd_ = false;
  canio::BusPtr bus_;
  std::vector<sim::HandPtr> hands_;
  std::vector<std::shared_ptr<sim::fd::Hand>> fdHands_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0}, sent_{0}, sendFailures_{0};
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  auto reg = config::LoadRegistry();
  if (!reg.ok()) {
    std::fprintf(stderr, "handsim: %s\n", reg.error().Text().c_str());
    return 1;
  }
  std::vector<IfaceEntry> ifaces;
  double duration = 0;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "handsim: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      usage(stdout);
      return 0;
    } else if (a == "--iface") {
      ifaces.push_back(IfaceEntry{value(), {}, -1});
    } else if (a == "--hand" || a == "--fd" || a == "--classic-only") {
      if (ifaces.empty()) {
        std::fprintf(stderr, "handsim: %s must follow an --iface\n", a.c_str());
        return 2;
      }
      if (a == "--fd") {
        ifaces.back().forceFD = 1;
        continue;
      }
      if (a == "--classic-only") {
        ifaces.back().forceFD = 0;
        continue;
      }
      HandEntry h;
      std::string why;
      if (!parseHand(**reg, value(), &h, &why)) {
        std::fprintf(stderr, "handsim: %s\n", why.c_str());
        return 2;
      }
      ifaces.back().hands.push_back(h);
    } else if (a == "--duration") {
      try {
        duration = std::stod(value());
      } catch (...) {
        std::fprintf(stderr, "handsim: bad --duration\n");
        return 2;
      }
    } else if (a == "--verbose" || a == "-v") {
      verbose = true;
    } else {
      std::fprintf(stderr, "handsim: unknown argument \"%s\"\n", a.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (ifaces.empty()) {
    usage(stderr);
    return 2;
  }
  std::map<std::string, int> seen;
  for (const auto& s : ifaces) {
    if (seen[s.name]++) {
      std::fprintf(stderr, "handsim: interface %s given twice\n", s.name.c_str());
      return 2;
    }
  }

  // Stop signals are taken by sigtimedwait below; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::vector<std::unique_ptr<Node>> nodes;
  bool ok = true;
  for (auto& s : ifaces) {
    nodes.push_back(std::make_unique<Node>(s, verbose));
    if (!nodes.back()->Start(**reg)) {
      ok = false;
      break;
    }
  }
  if (ok) {
    say("handsim: ready\n");
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(duration);
    for (;;) {
      timespec ts{0, 200'000'000};
      int sig = sigtimedwait(&stopSignals, nullptr, &ts);
      if (sig == SIGINT || sig == SIGTERM) break;
      if (duration > 0 && std::chrono::steady_clock::now() >= end) break;
    }
  }
  for (auto& n : nodes) n->Stop();
  return ok ? 0 : 1;
}
