// The socket a worker keeps between a quick client's requests: taken from
// the I/O thread and given back, read with a bounded wait, written without
// blocking, and ended from outside while a worker holds it.
#include "httpserver/kept_socket.h"

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using httpserver::KeptSocket;

// A connected pair on loopback: `server` is the stream a session would
// have, `peer` the client's end (blocking).
struct Pair {
  asio::io_context ioc;
  std::unique_ptr<beast::tcp_stream> server;
  tcp::socket peer{ioc};

  Pair() {
    tcp::acceptor acc(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    peer.connect(acc.local_endpoint());
    server = std::make_unique<beast::tcp_stream>(acc.accept());
  }

  void send(const std::string& s) { asio::write(peer, asio::buffer(s)); }

  // What the peer receives within a few seconds, up to n bytes.
  std::string receive(size_t n) {
    std::string out(n, '\0');
    boost::system::error_code ec;
    size_t got = asio::read(peer, asio::buffer(out), ec);
    out.resize(got);
    return out;
  }

  // Reads on the server stream through Asio, as the session does once it
  // has the socket back.
  std::string asyncRead(boost::system::error_code& ec) {
    std::array<char, 64> b{};
    size_t got = 0;
    server->expires_after(5s);
    server->async_read_some(asio::buffer(b), [&](boost::system::error_code e, size_t n) {
      ec = e;
      got = n;
    });
    ioc.restart();
    ioc.run();
    return std::string(b.data(), got);
  }
};

std::string text(const beast::flat_buffer& b) {
  return std::string(static_cast<const char*>(b.data().data()), b.size());
}

const auto never = [] { return false; };

TEST(KeptSocketTest, AWorkerServesTheSocketAndGivesItBackToAsio) {
  Pair p;
  KeptSocket ks(*p.server);
  const int fd = ks.fd();
  ASSERT_TRUE(ks.Take());
  EXPECT_TRUE(ks.Take()) << "taken twice by the same worker";
  EXPECT_TRUE(ks.Open());
  EXPECT_EQ(ks.fd(), fd);

  beast::flat_buffer buf;
  p.send("GET /1");
  ASSERT_TRUE(ks.ReadWithin(buf, 5s, never));
  EXPECT_EQ(text(buf), "GET /1");
  // Bytes already in the buffer are the next request: no wait, no read.
  EXPECT_TRUE(ks.ReadWithin(buf, 0s, [] { return true; }));
  buf.consume(buf.size());

  size_t sent = 0;
  ASSERT_TRUE(ks.SendNow("answer", sent));
  EXPECT_EQ(sent, 6u);
  EXPECT_EQ(p.receive(6), "answer");

  ASSERT_TRUE(ks.GiveBack());
  EXPECT_TRUE(ks.GiveBack()) << "given back twice";
  EXPECT_TRUE(p.server->socket().is_open());
  EXPECT_EQ(p.server->socket().native_handle(), fd);
  p.send("again");
  boost::system::error_code ec;
  EXPECT_EQ(p.asyncRead(ec), "again");
  EXPECT_FALSE(ec) << ec.message();
}

// The wait for the next request ends without bytes in each of its ways.
TEST(KeptSocketTest, TheWaitForTheNextRequestEnds) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds window;
    bool giveUp;      // what the worker is told when it asks
    bool peerCloses;  // before the wait
  } cases[] = {
      {"the window passes", 20ms, false, false},
      {"a request waits for a worker", 30s, true, false},
      {"the peer closes", 30s, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    KeptSocket ks(*p.server);
    ASSERT_TRUE(ks.Take());
    if (c.peerCloses) p.peer.close();
    int asked = 0;
    beast::flat_buffer buf;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ks.ReadWithin(buf, c.window, [&] {
      ++asked;
      return c.giveUp;
    }));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(buf.size(), 0u);
    EXPECT_GE(asked, 1);
    if (c.window < 1s) {
      EXPECT_GE(took, c.window) << "gave up before the window passed";
    }
    EXPECT_LT(took, 10s) << "waited out a 30 s window";
    EXPECT_TRUE(ks.GiveBack());
  }
}

// A worker that writes an answer the socket does not take at once is not
// held up: it sends what fits and leaves the rest to the I/O thread.
TEST(KeptSocketTest, SendingNeverBlocks) {
  Pair p;
  KeptSocket ks(*p.server);
  ASSERT_TRUE(ks.Take());
  const std::string big(64 << 20, 'x');  // more than both socket buffers hold
  size_t sent = 0;
  ASSERT_TRUE(ks.SendNow(big, sent));
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, big.size());
  // Once the peer is gone, sending fails.
  p.peer.close();
  bool failed = false;
  for (int i = 0; i < 100 && !failed; ++i) {
    size_t more = 0;
    failed = !ks.SendNow("y", more);
    if (!failed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(failed);
}

// Shutdown, Close and eviction end a held connection by shutting the
// socket down: the worker's wait ends at once, the peer sees the end, and
// the descriptor stays this connection's until it is given back and
// closed. A socket that is not held is closed at once.
TEST(KeptSocketTest, EndedFromOutside) {
  {
    SCOPED_TRACE("held by a worker");
    Pair p;
    KeptSocket ks(*p.server);
    ASSERT_TRUE(ks.Take());
    auto waiting = std::async(std::launch::async, [&] {
      beast::flat_buffer buf;
      return ks.ReadWithin(buf, 30s, never);
    });
    std::this_thread::sleep_for(20ms);
    const auto start = std::chrono::steady_clock::now();
    ks.CloseFromOutside();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(ks.Open());
    EXPECT_EQ(p.receive(1), "") << "the peer sees the end of the connection";
    size_t sent = 0;
    EXPECT_FALSE(ks.SendNow("late", sent));
    ASSERT_TRUE(ks.GiveBack());
    boost::system::error_code ec;
    p.asyncRead(ec);
    EXPECT_TRUE(ec) << "the stream's next read fails";
  }
  {
    SCOPED_TRACE("on the I/O thread");
    Pair p;
    KeptSocket ks(*p.server);
    ks.CloseFromOutside();
    EXPECT_FALSE(ks.Open());
    EXPECT_FALSE(p.server->socket().is_open());
    EXPECT_FALSE(ks.Take()) << "a closed socket cannot be taken";
    EXPECT_FALSE(ks.Open());
  }
}

}  // namespace
