// Frames per second through the bus layer: one Bus sends, another receives.
//
//   vcan_bench [--frames N] [--classic IF] [--fd IF]
//
// SocketCAN: the two buses are in two processes on the same vcan interface
// (one process may open an interface only once), so every frame crosses the
// kernel: the sender's write, vcan's local loopback, the receiver's socket
// and the receiver's reader task. In-memory: the sender bus's link hands each
// frame to the receiver bus's link. Both runs use the same flow control: at
// most kWindow frames in flight, acknowledged in steps of kAck through a pipe,
// so that neither the socket buffer nor the in-memory queue overflows and
// nothing is lost. Every frame carries its sequence number, checked on arrival.
//
// Figures only; the exit status is non-zero just when a run could not be made
// or lost or reordered frames.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "canio/bus.h"
#include "canio/errors.h"
#include "canio/memory.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWindow = 128;
constexpr int kAck = 16;

canio::Frame frameFor(int i, bool fd) {
  canio::Frame f;
  f.ID = 0x321;
  f.Data.assign(fd ? 64 : 8, 0);
  std::memcpy(f.Data.data(), &i, sizeof i);
  if (fd) f.Flags = canio::FlagFD | canio::FlagBRS;
  return f;
}

bool writeByte(int fd) {
  char c = 1;
  return ::write(fd, &c, 1) == 1;
}
bool readByte(int fd) {
  char c;
  return ::read(fd, &c, 1) == 1;
}

// Sends n frames, never more than kWindow ahead of the acknowledgements
// read from ackFd. Returns false on a send failure other than a full
// transmit queue (which is retried).
bool sendAll(canio::Bus& bus, int n, bool fd, int ackFd) {
  int acked = 0;
  for (int i = 0; i < n; ++i) {
    while (i - acked * kAck >= kWindow) {
      if (!readByte(ackFd)) return false;
      ++acked;
    }
    canio::Frame f = frameFor(i, fd);
    for (;;) {
      base::Error err = bus.Send(nullptr, f);
      if (err.ok()) break;
      if (base::Is(err, canio::ErrTransmitQueueFull)) {
        std::this_thread::sleep_for(50us);
        continue;
      }
      std::fprintf(stderr, "bench: send %d failed: %s\n", i, err.Text().c_str());
      return false;
    }
  }
  return true;
}

struct Outcome {
  int received = 0;
  bool inOrder = true;
  double seconds = 0;
};

// Receives n frames, acknowledging every kAck on ackFd; the clock runs from
// the first frame to the last.
Outcome receiveAll(canio::Bus& bus, int n, int ackFd) {
  Outcome o;
  Clock::time_point first{};
  auto view = bus.Receive();
  while (o.received < n) {
    auto f = view.PopFor(3s);
    if (!f.ok()) break;  // lost frames: the run ends short
    if (o.received == 0) first = Clock::now();
    int seq = -1;
    if (f->Data.size() >= sizeof seq) std::memcpy(&seq, f->Data.data(), sizeof seq);
    if (seq != o.received) o.inOrder = false;
    ++o.received;
    if (o.received % kAck == 0) writeByte(ackFd);
  }
  o.seconds = std::chrono::duration<double>(Clock::now() - first).count();
  return o;
}

bool report(const std::string& what, int n, const Outcome& o) {
  double rate = o.seconds > 0 ? (o.received - 1) / o.seconds : 0;
  std::printf("BENCH %-44s %7d frames  %8.3f s  %10.0f frames/s%s\n", what.c_str(), o.received, o.seconds, rate,
              (o.received == n && o.inOrder) ? "" : "  (LOST OR REORDERED)");
  std::fflush(stdout);
  return o.received == n && o.inOrder;
}

// Two buses on one SocketCAN interface, in two processes.
bool runSocketCAN(const std::string& iface, bool fd, int n) {
  int ack[2], ready[2];
  if (::pipe(ack) != 0 || ::pipe(ready) != 0) return false;
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(ack[1]);
    ::close(ready[0]);
    auto bus = fd ? canio::OpenFD(canio::SocketCAN(iface), "") : canio::Open(canio::SocketCAN(iface));
    if (!bus.ok()) {
      std::fprintf(stderr, "bench: sender open %s: %s\n", iface.c_str(), bus.error().Text().c_str());
      _exit(2);
    }
    writeByte(ready[1]);
    // Wait for the receiver's "go" (a first acknowledgement byte).
    if (!readByte(ack[0])) _exit(2);
    bool ok = sendAll(**bus, n, fd, ack[0]);
    (void)(*bus)->Close();
    _exit(ok ? 0 : 1);
  }
  ::close(ack[0]);
  ::close(ready[1]);
  bool ok = false;
  if (readByte(ready[0])) {
    auto bus = fd ? canio::OpenFD(canio::SocketCAN(iface), "") : canio::Open(canio::SocketCAN(iface));
    if (!bus.ok()) {
      std::fprintf(stderr, "bench: receiver open %s: %s\n", iface.c_str(), bus.error().Text().c_str());
    } else {
      writeByte(ack[1]);  // go
      Outcome o = receiveAll(**bus, n, ack[1]);
      ok = report(std::string("SocketCAN ") + (fd ? "FD 64-byte" : "classic 8-byte") + " on " + iface, n, o);
      (void)(*bus)->Close();
    }
  }
  ::close(ack[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Two buses over in-memory links, sender and receiver on two threads.
bool runMemory(bool fd, int n) {
  auto txLink = canio::MemoryLink::New();
  auto rxLink = canio::MemoryLink::New();
  txLink->SetSendHandler([rxLink](const canio::Frame& f) {
    rxLink->Inject(f);
    return base::Error();
  });
  auto tx = canio::OpenMemory(txLink, fd);
  auto rx = canio::OpenMemory(rxLink, fd);
  if (!tx.ok() || !rx.ok()) return false;
  int ack[2];
  if (::pipe(ack) != 0) return false;
  bool sent = false;
  std::thread sender([&] { sent = sendAll(**tx, n, fd, ack[0]); });
  Outcome o = receiveAll(**rx, n, ack[1]);
  ::close(ack[1]);  // unblocks a sender still waiting for acknowledgements
  sender.join();
  ::close(ack[0]);
  bool ok = report(std::string("in-memory ") + (fd ? "FD 64-byte" : "classic 8-byte"), n, o);
  (void)(*tx)->Close();
  (void)(*rx)->Close();
  return ok && sent;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 20000;
  std::string classicIf = "vcan0", fdIf = "vcan1";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--frames")
      n = std::stoi(argv[i + 1]);
    else if (a == "--classic")
      classicIf = argv[i + 1];
    else if (a == "--fd")
      fdIf = argv[i + 1];
  }
  std::printf(
      "BENCH note: vcan has no wire and no bit timing, so the SocketCAN figures bound the software path\n"
      "BENCH note: from above (a 1 Mbit/s bus carries at most about 8k to 9k classic frames/s); inside a\n"
      "BENCH note: TCG-emulated VM all figures are far below native speed and vary with host load.\n");
  bool ok = true;
  // The SocketCAN runs fork, so they come before anything starts a thread.
  ok &= runSocketCAN(classicIf, false, n);
  ok &= runSocketCAN(fdIf, true, n);
  ok &= runMemory(false, n);
  ok &= runMemory(true, n);
  return ok ? 0 : 1;
}
