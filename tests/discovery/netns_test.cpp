// End to end: the advertisement is browsed by python3-zeroconf inside a
// private network namespace created here, so no packet reaches the
// machine's real interfaces. The namespace has a multicast-capable loopback
// and a veth pair, like a controller with one Ethernet port.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_exit.h"
#include "discovery/advertise.h"

#include "testutil/status.h"

namespace discovery {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPython = "/usr/bin/python3";

int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The browser child: JSON lines on its standard output, stopped by closing
// its standard input.
class Browser {
 public:
  ~Browser() { Stop(); }

  bool Start() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(kPython, kPython, ZELVIX_BROWSE_SCRIPT, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    return pid_ > 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::close(stdin_);
    auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      ::usleep(20000);
    }
    ::close(stdout_);
    pid_ = -1;
  }

  // Reads events until pred accepts one or the time is up.
  std::optional<nlohmann::json> WaitFor(const std::function<bool(const nlohmann::json&)>& pred,
                                        std::chrono::milliseconds limit) {
    for (size_t i = seenChecked_.size(); i < events_.size(); ++i) seenChecked_.push_back(false);
    for (size_t i = 0; i < events_.size(); ++i) {
      if (!seenChecked_[i] && pred(events_[i])) {
        seenChecked_[i] = true;
        return events_[i];
      }
    }
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;  // the browser died
      pending_.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending_.find('\n')) != std::string::npos) {
        auto ev = nlohmann::json::parse(pending_.substr(0, nl), nullptr, false);
        pending_.erase(0, nl + 1);
        if (ev.is_discarded()) continue;
        events_.push_back(ev);
        seenChecked_.push_back(false);
        if (pred(ev)) {
          seenChecked_.back() = true;
          return ev;
        }
      }
    }
    return std::nullopt;
  }

  const std::vector<nlohmann::json>& events() const { return events_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string pending_;
  std::vector<nlohmann::json> events_;
  std::vector<bool> seenChecked_;
};

std::function<bool(const nlohmann::json&)> Event(std::string kind, std::string name) {
  return
      [kind, name](const nlohmann::json& ev) { return ev.value("event", "") == kind && ev.value("name", "") == name; };
}

// Moves this process into a fresh network namespace with a multicast-capable
// loopback and a veth pair, or skips the test where that is impossible.
#define ENTER_PRIVATE_NETWORK()                                                             \
  do {                                                                                      \
    if (Shell(std::string(kPython) + " -c 'import zeroconf' 2>/dev/null") != 0) {           \
      GTEST_SKIP() << "python3-zeroconf is not installed (scripts/setup.sh installs it)";   \
    }                                                                                       \
    if (::unshare(CLONE_NEWNET) != 0) {                                                     \
      GTEST_SKIP() << "cannot create a private network namespace: " << std::strerror(errno) \
                   << " (needs root or CAP_SYS_ADMIN)";                                     \
    }                                                                                       \
    ASSERT_EQ(Shell("ip link set lo up multicast on && "                                    \
                    "ip link add zv0 type veth peer name zv1 && "                           \
                    "ip addr add 10.231.0.1/24 dev zv0 && ip link set zv0 up && "           \
                    "ip link set zv1 up"),                                                  \
              0);                                                                           \
  } while (0)

TEST(AdvertiseNetnsTest, BrowsedResolvedAndWithdrawn) {
  ENTER_PRIVATE_NETWORK();

  Browser browser;
  ASSERT_TRUE(browser.Start());
  ASSERT_TRUE(
      browser.WaitFor([](const auto& ev) { return ev.value("event", "") == "ready"; }, std::chrono::seconds(15)))
      << "the browser did not start";

  auto first = Advertise("", "ctl-one", 7081, "v1", "1.2.3", false, "");
  ASSERT_OK(first);
  auto second = Advertise("  实验室 手 2 ", " ctl-two ", 8443, "", "", true, "AB:CD:EF");
  ASSERT_OK(second);

  const std::string firstName = "ZelvixBot Controller._zelvixhand._tcp.local.";
  const std::string secondName = "实验室 手 2._zelvixhand._tcp.local.";

  auto a = browser.WaitFor(Event("added", firstName), std::chrono::seconds(20));
  ASSERT_TRUE(a.has_value()) << "not browsed; events: " << nlohmann::json(browser.events()).dump();
  EXPECT_EQ((*a)["port"], 7081);
  EXPECT_EQ((*a)["txt"], nlohmann::json({"id=ctl-one", "api=v1", "version=1.2.3", "secure=0", "pairing=0"}));
  EXPECT_FALSE((*a)["addresses"].empty());

  auto b = browser.WaitFor(Event("added", secondName), std::chrono::seconds(20));
  ASSERT_TRUE(b.has_value()) << "not browsed; events: " << nlohmann::json(browser.events()).dump();
  EXPECT_EQ((*b)["port"], 8443);
  EXPECT_EQ((*b)["txt"],
            nlohmann::json({"id=ctl-two", "api=v1", "version=dev", "secure=1", "pairing=0", "fingerprint=AB:CD:EF"}));
  EXPECT_EQ((*first)->InstanceName(), "ZelvixBot Controller");
  EXPECT_EQ((*second)->InstanceName(), "实验室 手 2");

  // Goodbye records withdraw exactly the closed instance.
  (*first)->Close();
  EXPECT_TRUE(browser.WaitFor(Event("removed", firstName), std::chrono::seconds(10)).has_value())
      << "no goodbye seen; events: " << nlohmann::json(browser.events()).dump();
  EXPECT_FALSE(browser.WaitFor(Event("removed", secondName), std::chrono::milliseconds(1500)).has_value());
  (*first)->Close();  // a second Close does nothing

  second->reset();  // destruction closes too
  EXPECT_TRUE(browser.WaitFor(Event("removed", secondName), std::chrono::seconds(10)).has_value())
      << "no goodbye seen; events: " << nlohmann::json(browser.events()).dump();
}

// A second controller with the same name notices the first while probing and
// takes "Name (2)"; both stay reachable.
TEST(AdvertiseNetnsTest, NameConflictRenames) {
  ENTER_PRIVATE_NETWORK();
  Browser browser;
  ASSERT_TRUE(browser.Start());
  ASSERT_TRUE(
      browser.WaitFor([](const auto& ev) { return ev.value("event", "") == "ready"; }, std::chrono::seconds(15)));

  auto first = Advertise("Bench", "ctl-a", 7000, "v1", "dev", false, "");
  ASSERT_OK(first);
  const std::string name = "Bench._zelvixhand._tcp.local.";
  auto a = browser.WaitFor(Event("added", name), std::chrono::seconds(20));
  ASSERT_TRUE(a.has_value()) << nlohmann::json(browser.events()).dump();
  EXPECT_EQ((*a)["port"], 7000);

  auto second = Advertise("Bench", "ctl-b", 7001, "v1", "dev", false, "");
  ASSERT_OK(second);
  auto b = browser.WaitFor(Event("added", "Bench (2)._zelvixhand._tcp.local."), std::chrono::seconds(20));
  ASSERT_TRUE(b.has_value()) << nlohmann::json(browser.events()).dump();
  EXPECT_EQ((*b)["port"], 7001);
  EXPECT_EQ((*b)["txt"][0], "id=ctl-b");
  EXPECT_EQ((*second)->InstanceName(), "Bench (2)");
  EXPECT_EQ((*first)->InstanceName(), "Bench");
  // The first keeps its name and its data.
  EXPECT_FALSE(browser.WaitFor(Event("removed", name), std::chrono::milliseconds(500)).has_value());
}

// A legacy unicast query for the service type from inside the namespace
// netns, sent from source to 10.231.0.1:5353; the length of the answer, or 0
// when none comes within two seconds.
int QueryFrom(const std::string& netns, const std::string& source) {
  const std::string script =
      "import socket,struct,sys\n"
      "q=struct.pack('>HHHHHH',0x1234,0,1,0,0,0)\n"
      "for l in (b'_zelvixhand',b'_tcp',b'local'): q+=bytes([len(l)])+l\n"
      "q+=b'\\x00'+struct.pack('>HH',12,1)\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.bind((sys.argv[1],0)); s.settimeout(2)\n"
      "s.sendto(q,('10.231.0.1',5353))\n"
      "try: print(len(s.recv(9000)))\n"
      "except socket.timeout: print(0)\n";
  std::string cmd = "ip netns exec " + netns + " " + kPython + " -c \"" + script + "\" " + source;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return n == 0 ? -1 : std::atoi(buf);
}

// Queries are answered only for neighbours: a sender whose address lies
// outside the receiving interface's networks came through a router.
TEST(AdvertiseNetnsTest, AnswersOnlyDirectlyConnectedSenders) {
  ENTER_PRIVATE_NETWORK();
  const std::string far = "zvfar" + std::to_string(::getpid());
  ASSERT_EQ(Shell("ip netns add " + far + " && ip link set zv1 netns " + far +
                  " && "
                  "ip netns exec " +
                  far +
                  " sh -c 'ip link set lo up && ip link set zv1 up && "
                  "ip addr add 10.231.0.2/24 dev zv1 && ip addr add 198.51.100.7/32 dev zv1 && "
                  "ip route add default dev zv1' && "
                  "ip route add 198.51.100.7/32 dev zv0"),
            0);
  base::ScopeExit deleteNamespace([&far] { Shell("ip netns del " + far + " 2>/dev/null"); });

  auto adv = Advertise("Onlink", "ctl-link", 7081, "v1", "dev", false, "");
  ASSERT_OK(adv);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // probing is over
  EXPECT_GT(QueryFrom(far, "10.231.0.2"), 0) << "a neighbour gets an answer";
  EXPECT_EQ(QueryFrom(far, "198.51.100.7"), 0) << "a sender from another network gets nothing";
}

}  // namespace
}  // namespace discovery
