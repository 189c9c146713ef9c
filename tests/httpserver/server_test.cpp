#include "httpserver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "api/ws_client.h"
#include "httpserver/http_client.h"
#include "httpserver/mux.h"
#include "httpserver/upgrade.h"
#include "httpserver/websocket.h"
#include "testutil/status.h"

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using testhttp::Conn;
using testhttp::RunningServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A latch a handler waits on until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return open_; });
  }
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

httpserver::ServerOptions Options(httpserver::Handler h) {
  httpserver::ServerOptions o;
  o.handler = std::move(h);
  o.log = std::make_shared<base::Logger>(base::Level::kError, [](std::string_view) {});
  return o;
}

TEST(ListenTest, AddressForms) {
  struct Case {
    std::string addr;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1:"},
      {":0", "[::]:"},
      {"localhost:0", "127.0.0.1:"},
      {"0.0.0.0:0", "0.0.0.0:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto l = httpserver::Listen(c.addr);
    ASSERT_OK(l);
    EXPECT_THAT((*l)->Addr(), StartsWith(c.wantPrefix));
    EXPECT_NE((*l)->Port(), 0);
    EXPECT_EQ((*l)->Addr(), c.wantPrefix + std::to_string((*l)->Port()));
  }
}

TEST(ListenTest, Failures) {
  EXPECT_THAT(httpserver::Listen("7081").error().Text(), HasSubstr("missing port in address"));
  auto first = httpserver::Listen("127.0.0.1:0");
  ASSERT_OK(first);
  auto again = httpserver::Listen("127.0.0.1:" + std::to_string((*first)->Port()));
  ASSERT_FALSE(again.ok());
  EXPECT_THAT(again.error().Text(), HasSubstr("bind: address already in use"));
}

TEST(ServerTest, BufferedResponseHeadersAndHead) {
  RunningServer s(Options([](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Path", r.path);
    w.Header().Set("X-Query", r.QueryValue("q"));
    w.Write("hello ");
    w.Write("world");
  }));
  auto get = testhttp::Do(s.port(), "GET", "/a%20b?q=x+y%21");
  ASSERT_TRUE(get.ok);
  EXPECT_EQ(get.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(get.body, "hello world");
  EXPECT_EQ(get.headers.Get("Content-Length"), "11");
  EXPECT_EQ(get.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(get.headers.Get("X-Path"), "/a b");
  EXPECT_EQ(get.headers.Get("X-Query"), "x y!");
  EXPECT_TRUE(get.headers.Has("Date"));

  // HEAD: the same length, no body; the next response on the connection
  // must start cleanly right after the header.
  Conn c(s.port());
  ASSERT_TRUE(c.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto head = c.Read(false);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.Get("Content-Length"), "11");
  auto next = c.Read();
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(next.headers.Get("X-Path"), "/y");
  EXPECT_EQ(next.body, "hello world");
}

TEST(ServerTest, StatusWithoutBodyAndExplicitHeaders) {
  RunningServer s(Options([](ResponseWriter& w, Request& r) {
    if (r.path == "/204") {
      w.Header().Set("X-A", "1");
      w.WriteHeader(204);
      w.Write("ignored");
      return;
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(418);
    w.Header().Set("X-Late", "dropped");  // after WriteHeader: not sent
    w.Write("{}");
  }));
  auto r204 = testhttp::Do(s.port(), "GET", "/204");
  ASSERT_TRUE(r204.ok);
  EXPECT_EQ(r204.status, 204);
  EXPECT_EQ(r204.headers.Get("X-A"), "1");
  EXPECT_FALSE(r204.headers.Has("Content-Length"));
  EXPECT_EQ(r204.body, "");
  auto r418 = testhttp::Do(s.port(), "POST", "/x", "body");
  ASSERT_TRUE(r418.ok);
  EXPECT_EQ(r418.status, 418);
  EXPECT_EQ(r418.headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(r418.headers.Has("X-Late"));
  EXPECT_EQ(r418.body, "{}");
}

TEST(ServerTest, RequestFieldsReachHandler) {
  Request seen;
  bool ctxDoneInHandler = true;
  std::mutex mu;
  RunningServer s(Options([&](ResponseWriter& w, Request& r) {
    std::lock_guard lk(mu);
    seen = r;
    ctxDoneInHandler = !r.ctx || r.ctx->Done();
    w.Write("ok");
  }));
  auto r = testhttp::Do(s.port(), "POST", "/p/q?x=1", "{\"a\":1}", "X-Custom: v1\r\nx-custom: v2\r\n");
  ASSERT_TRUE(r.ok);
  std::lock_guard lk(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/p/q?x=1");
  EXPECT_EQ(seen.rawQuery, "x=1");
  EXPECT_EQ(seen.body, "{\"a\":1}");
  EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(s.port()));
  EXPECT_THAT(seen.remoteAddr, StartsWith("127.0.0.1:"));
  EXPECT_FALSE(seen.tls);
  EXPECT_EQ(seen.headers.Values("X-CUSTOM"), (std::vector<std::string>{"v1", "v2"}));
  ASSERT_TRUE(seen.ctx);
  EXPECT_FALSE(ctxDoneInHandler);
  EXPECT_TRUE(seen.ctx->Done()) << "a request's context ends with its handler";
}

TEST(ServerTest, KeepAliveReusesConnection) {
  RunningServer s(Options([](ResponseWriter& w, Request& r) { w.Write(r.remoteAddr); }));
  Conn c(s.port());
  std::string addr;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r.ok) << "request " << i;
    EXPECT_FALSE(r.headers.Has("Connection"));
    if (i == 0) addr = r.body;
    EXPECT_EQ(r.body, addr) << "same peer address means the same connection";
  }
  // HTTP/1.0 without keep-alive closes after the answer.
  Conn old(s.port());
  ASSERT_TRUE(old.Send("GET / HTTP/1.0\r\n\r\n"));
  auto r = old.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(old.WaitClosed(std::chrono::seconds(5)));
}

TEST(ServerTest, MalformedRequests) {
  httpserver::ServerOptions o = Options([](ResponseWriter& w, Request&) { w.Write("ok"); });
  o.maxHeaderBytes = 1024;
  RunningServer s(std::move(o));
  struct Case {
    std::string name, raw;
    int status;
  };
  const Case cases[] = {
      {"garbage", "NOT HTTP\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s.port());
    ASSERT_TRUE(conn.Send(c.raw));
    auto r = conn.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(5)));
  }
}

TEST(ServerTest, SlowHandlerDoesNotBlockOthers) {
  Gate release;
  std::atomic<int> slowStarted{0};
  RunningServer s(Options([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      ++slowStarted;
      release.Wait();
    }
    w.Write(r.path);
  }));
  // Several handlers blocked at once, more than any fixed small pool.
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 6; ++i) {
    slow.push_back(std::make_unique<Conn>(s.port()));
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  for (int i = 0; i < 500 && slowStarted < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slowStarted.load(), 6);
  auto fast = testhttp::Do(s.port(), "GET", "/fast");
  ASSERT_TRUE(fast.ok);
  EXPECT_EQ(fast.body, "/fast");
  release.Open();
  for (auto& c : slow) {
    auto r = c->Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "/slow");
  }
}

TEST(ServerTest, ShutdownWaitsForActiveAndClosesIdle) {
  Gate release;
  Gate slowRunning;
  RunningServer s(Options([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      slowRunning.Open();
      release.Wait();
    }
    w.Write("done");
  }));
  Conn idle(s.port());
  ASSERT_TRUE(idle.Send("GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read().ok);

  Conn active(s.port());
  ASSERT_TRUE(active.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(slowRunning.WaitFor(std::chrono::seconds(5)));

  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(20));
  auto shutdown = std::async(std::launch::async, [&, c = ctx] { return s.server().Shutdown(c); });

  EXPECT_TRUE(idle.WaitClosed(std::chrono::seconds(5))) << "idle keep-alive connection closed";
  EXPECT_TRUE(base::Is(s.ServeResult(), httpserver::ErrServerClosed));
  EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "Shutdown waits while a request is active";
  // New connections are refused once the listener is closed.
  Conn late(s.port());
  EXPECT_FALSE(late.connected() && late.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n") && late.Read().ok);

  release.Open();
  auto r = active.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  ASSERT_EQ(shutdown.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_OK(shutdown.get());
  cancel();
}

TEST(ServerTest, ShutdownGivesUpWhenContextEnds) {
  Gate release;
  Gate running;
  RunningServer s(Options([&](ResponseWriter& w, Request&) {
    running.Open();
    release.Wait();
    w.Write("late");
  }));
  Conn c(s.port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(running.WaitFor(std::chrono::seconds(5)));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  base::Error err = s.server().Shutdown(ctx);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Text();
  release.Open();
  auto r = c.Read();
  ASSERT_TRUE(r.ok) << "the request still finishes";
  EXPECT_EQ(r.body, "late");
  cancel();
}

TEST(ServerTest, HeaderReadTimeoutClosesConnection) {
  httpserver::ServerOptions o = Options([](ResponseWriter& w, Request&) { w.Write("ok"); });
  o.readHeaderTimeout = std::chrono::milliseconds(200);
  RunningServer s(std::move(o));
  Conn partial(s.port());
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: h\r\n"));  // header never ends
  EXPECT_TRUE(partial.WaitClosed(std::chrono::seconds(5)));
  EXPECT_EQ(partial.leftover(), "") << "a timed-out header gets no answer";

  // An idle keep-alive connection is not limited by the header timeout.
  Conn idle(s.port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read().ok);
  EXPECT_FALSE(idle.WaitClosed(std::chrono::milliseconds(600)));
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  EXPECT_TRUE(idle.Read().ok);
}

TEST(ServerTest, BodyReadAndExpectContinue) {
  RunningServer s(Options([](ResponseWriter& w, Request& r) { w.Write(std::to_string(r.body.size())); }));
  Conn c(s.port());
  std::string body(300000, 'x');
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n"));
  // The interim answer arrives before the body is sent.
  pollfd p{c.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char interim[64] = {};
  ASSERT_GT(::recv(c.fd(), interim, 25, 0), 0);
  EXPECT_STREQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send(body));
  auto r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "300000");

  Conn chunked(s.port());
  ASSERT_TRUE(
      chunked.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto rc = chunked.Read();
  ASSERT_TRUE(rc.ok);
  EXPECT_EQ(rc.body, "5");
}

TEST(ServerTest, RequestContextEndsWhenClientGoesAway) {
  Gate running;
  std::atomic<bool> sawCancel{false};
  std::atomic<bool> doneWhileConnected{false};
  RunningServer s(Options([&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      running.Open();
      sawCancel = r.ctx->WaitFor(std::chrono::seconds(10));
      return;
    }
    // A pipelined request behind this one is unread input, not a departure.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    if (r.ctx->Done()) doneWhileConnected = true;
    w.Write(r.path);
  }));

  {
    Conn c(s.port());
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(running.WaitFor(std::chrono::seconds(5)));
  }  // the client hangs up while the handler runs
  for (int i = 0; i < 500 && !sawCancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sawCancel.load()) << "the handler saw its context end";

  Conn c(s.port());
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.body, "/a");
  EXPECT_EQ(b.body, "/b");
  EXPECT_FALSE(doneWhileConnected.load());
}

TEST(ServerTest, BodyOverTheLimitIsNotRead) {
  std::atomic<int> calls{0};
  std::string lastErr;
  std::mutex mu;
  httpserver::ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    ++calls;
    std::lock_guard lk(mu);
    lastErr = r.bodyErr.Text();
    if (base::Is(r.bodyErr, httpserver::ErrBodyTooLarge)) {
      w.WriteHeader(413);
      w.Write("too large");
      return;
    }
    w.Write(std::to_string(r.body.size()));
  });
  o.maxBodyBytes = 1 << 20;
  o.bodyLimit = [](const Request& r) -> uint64_t { return r.path == "/small" ? 10 : 1 << 20; };
  RunningServer s(std::move(o));

  // Declared too large with Expect: no "100 Continue", the handler answers
  // at once and the connection closes.
  Conn c(s.port());
  ASSERT_TRUE(c.Send("POST /big HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 62914560\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "too large");
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5)));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(lastErr, "http: request body too large");
  }

  // Declared too large and sent anyway: the answer still arrives intact.
  Conn eager(s.port());
  ASSERT_TRUE(eager.Send("POST /big HTTP/1.1\r\nHost: h\r\nContent-Length: 3000000\r\n\r\n"));
  eager.Send(std::string(200000, 'x'));
  auto re = eager.Read();
  ASSERT_TRUE(re.ok);
  EXPECT_EQ(re.status, 413);

  // Chunked bodies are cut off once they pass the per-request limit.
  Conn chunked(s.port());
  ASSERT_TRUE(
      chunked.Send("POST /small HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                   "8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n"));
  auto rc = chunked.Read();
  ASSERT_TRUE(rc.ok);
  EXPECT_EQ(rc.status, 413);

  // Within the limit everything is as before.
  auto ok = testhttp::Do(s.port(), "POST", "/small", "0123456789");
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "10");
  EXPECT_EQ(calls.load(), 4);
}

TEST(ServerTest, SlowClientsAreDisconnected) {
  httpserver::ServerOptions o =
      Options([](ResponseWriter& w, Request& r) { w.Write(std::string(r.path == "/huge" ? 64 << 20 : 2, 'x')); });
  o.readHeaderTimeout = std::chrono::milliseconds(300);
  o.readTimeout = std::chrono::milliseconds(600);
  o.writeTimeout = std::chrono::milliseconds(500);
  o.idleTimeout = std::chrono::milliseconds(400);
  RunningServer s(std::move(o));
  auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::steady_clock::now() - t0; };

  // A body that trickles in (slow loris) is cut off by the read limit.
  Conn loris(s.port());
  ASSERT_TRUE(loris.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n"));
  bool closed = false;
  for (int i = 0; i < 40 && !closed; ++i) {
    loris.Send("x");
    closed = loris.WaitClosed(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed) << "a trickling body holds the connection for at most the read limit";
  EXPECT_LT(elapsed(), std::chrono::seconds(3));

  // A kept-alive connection that stays silent is closed after the idle limit.
  Conn idle(s.port());
  ASSERT_TRUE(idle.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(idle.Read().ok);
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(idle.WaitClosed(std::chrono::seconds(5)));
  EXPECT_GE(elapsed(), std::chrono::milliseconds(300));

  // A client that never reads its answer is dropped by the write limit.
  Conn deaf(s.port());
  int small = 4096;
  ::setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(deaf.Send("GET /huge HTTP/1.1\r\nHost: h\r\n\r\n"));
  bool dropped = false;
  for (int i = 0; i < 100 && !dropped; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dropped = s.server().ConnectionCount() == 0;
  }
  EXPECT_TRUE(dropped) << "the connection of a client that does not read is closed";
}

TEST(ServerTest, HandlerPoolIsCappedAndAnswers503WhenFull) {
  Gate release;
  std::atomic<int> running{0};
  httpserver::ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      ++running;
      release.Wait();
    }
    w.Write(r.path);
  });
  o.maxHandlers = 2;
  o.maxQueuedRequests = 1;
  o.maxQueueWait = std::chrono::seconds(30);
  RunningServer s(std::move(o));
  std::vector<std::unique_ptr<Conn>> blocked;
  for (int i = 0; i < 2; ++i) {
    blocked.push_back(std::make_unique<Conn>(s.port()));
    ASSERT_TRUE(blocked.back()->Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  // Polls cond for at most 5 s.
  auto eventually = [](const std::function<bool()>& cond) {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !cond() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  };
  ASSERT_TRUE(eventually([&] { return running == 2; }));
  // The third waits in the queue; the fourth finds it full.
  Conn queued(s.port());
  ASSERT_TRUE(queued.Send("GET /queued HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return s.server().QueuedRequests() == 1; }));
  auto full = testhttp::Do(s.port(), "GET", "/full");
  ASSERT_TRUE(full.ok);
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.headers.Get("Retry-After"), "1");
  EXPECT_EQ(running.load(), 2) << "no third handler thread";
  release.Open();
  auto q = queued.Read();
  ASSERT_TRUE(q.ok);
  EXPECT_EQ(q.body, "/queued");
  for (auto& c : blocked) EXPECT_TRUE(c->Read().ok);

  // A request that waits longer than the queue limit is answered 503 too.
  Gate release2;
  std::atomic<int> running2{0};
  httpserver::ServerOptions o2 = Options([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      ++running2;
      release2.Wait();
    }
    w.Write("x");
  });
  o2.maxHandlers = 1;
  o2.maxQueuedRequests = 4;
  o2.maxQueueWait = std::chrono::milliseconds(100);
  RunningServer s2(std::move(o2));
  Conn b(s2.port());
  ASSERT_TRUE(b.Send("GET /block HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return running2 == 1; }));
  Conn late(s2.port());
  ASSERT_TRUE(late.Send("GET /late HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return s2.server().QueuedRequests() == 1; }));
  // Queued for longer than the limit by the time the handler is free.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  release2.Open();
  auto lr = late.Read();
  ASSERT_TRUE(lr.ok);
  EXPECT_EQ(lr.status, 503);
  EXPECT_TRUE(b.Read().ok);
}

TEST(ServerTest, ManyIdleConnectionsStayBounded) {
  httpserver::ServerOptions o = Options([](ResponseWriter& w, Request&) { w.Write("ok"); });
  o.maxConnections = 50;
  RunningServer s(std::move(o));
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<Conn>(s.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(s.server().ConnectionCount(), 50u);
  // New clients are still served: the longest-waiting connection makes room.
  auto r = testhttp::Do(s.port(), "GET", "/");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "ok");
  EXPECT_LE(s.server().ConnectionCount(), 50u);
}

TEST(ServerTest, HandlerExceptionAnswers500) {
  RunningServer s(Options([](ResponseWriter&, Request&) { throw std::runtime_error("boom"); }));
  auto r = testhttp::Do(s.port(), "GET", "/");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 500);
}

// A client that sends its next request right after each answer keeps the
// worker that served it: the worker waits for the next request instead of
// going back to the pool, so another connection's request meanwhile needs
// another thread. After a pause longer than the wait the connection goes
// back to the I/O thread, and its worker to the pool.
TEST(ServerTest, AQuickClientKeepsItsWorker) {
  std::mutex mu;
  std::map<std::string, std::thread::id> servedBy;
  httpserver::ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    std::lock_guard lk(mu);
    servedBy[r.path] = std::this_thread::get_id();
    w.Write(r.path);
  });
  o.keepWorkerFor = std::chrono::milliseconds(300);
  RunningServer s(std::move(o));
  Conn a(s.port());
  for (const char* path : {"/a1", "/a2", "/a3", "/a4"}) {
    ASSERT_TRUE(a.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto r = a.Read();
    ASSERT_TRUE(r.ok) << path;
    EXPECT_EQ(r.body, path);
  }
  // The worker of /a2 to /a4 waits for a's next request; b gets another.
  auto b = testhttp::Do(s.port(), "GET", "/b");
  ASSERT_TRUE(b.ok);
  ASSERT_TRUE(a.Send("GET /a5 HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(a.Read().ok);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(servedBy["/a3"], servedBy["/a2"]);
    EXPECT_EQ(servedBy["/a4"], servedBy["/a2"]);
    EXPECT_EQ(servedBy["/a5"], servedBy["/a2"]);
    EXPECT_NE(servedBy["/b"], servedBy["/a2"]) << "b's request was served by the worker a kept";
  }
  // A pause: a's worker went back to the pool and serves whoever comes.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto c = testhttp::Do(s.port(), "GET", "/c");
  ASSERT_TRUE(c.ok);
  std::lock_guard lk(mu);
  EXPECT_TRUE(servedBy["/c"] == servedBy["/a2"] || servedBy["/c"] == servedBy["/b"]);
}

// What a kept connection serves in its worker and what it gives back to the
// I/O thread: every kind of request on one connection, back to back, gets
// the same answer as on a fresh connection.
TEST(ServerTest, KeptConnectionsAnswerEveryKindOfRequest) {
  const std::string big(4 << 20, 'x');  // more than a socket takes at once
  httpserver::ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    if (r.path == "/big") return w.Write(big);
    if (r.path == "/close") w.Header().Set("Connection", "close");
    if (!r.bodyErr.ok()) return httpserver::Error(w, "too large", 413);
    w.Write(r.method + " " + r.path + " " + r.body);
  });
  o.keepWorkerFor = std::chrono::seconds(2);
  o.maxBodyBytes = 64;
  RunningServer s(std::move(o));
  Conn c(s.port());
  auto ask = [&](const std::string& raw, bool bodyExpected = true) {
    EXPECT_TRUE(c.Send(raw));
    return c.Read(bodyExpected);
  };
  const std::string host = " HTTP/1.1\r\nHost: h\r\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(ask("GET /one" + host + "\r\n").body, "GET /one ");
    EXPECT_EQ(ask("POST /two" + host + "Content-Length: 5\r\n\r\nhello").body, "POST /two hello");
    EXPECT_EQ(ask("POST /chunked" + host + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n").body,
              "POST /chunked abc");
    auto head = ask("HEAD /three" + host + "\r\n", false);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.Get("Content-Length"), "12");  // "HEAD /three "
    auto large = ask("GET /big" + host + "\r\n");
    EXPECT_EQ(large.body.size(), big.size());
    // Two requests at once (the second is answered at once, not after the
    // wait for more bytes), and a request that arrives in two parts.
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send("GET /p1" + host + "\r\nGET /p2" + host + "\r\n"));
    EXPECT_EQ(c.Read().body, "GET /p1 ");
    EXPECT_EQ(c.Read().body, "GET /p2 ");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(1));
    ASSERT_TRUE(c.Send("POST /split" + host + "Content-Length: 4\r\n\r\nab"));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(ask("cd").body, "POST /split abcd");
    auto cont = ask("POST /continue" + host + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(cont.body, "POST /continue ok");
  }
  // A body over the limit is answered by the handler, then the connection
  // closes; so does an answer that says so, and a malformed request.
  auto tooLarge = ask("POST /x" + host + "Content-Length: 100\r\n\r\n" + std::string(100, 'y'));
  EXPECT_EQ(tooLarge.status, 413);
  EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5)));
  Conn d(s.port());
  ASSERT_TRUE(d.Send("GET /a" + host + "\r\n"));
  ASSERT_TRUE(d.Read().ok);
  ASSERT_TRUE(d.Send("GET /close" + host + "\r\n"));
  auto closing = d.Read();
  EXPECT_EQ(closing.headers.Get("Connection"), "close");
  EXPECT_TRUE(d.WaitClosed(std::chrono::seconds(5)));
  Conn e(s.port());
  ASSERT_TRUE(e.Send("GET /a" + host + "\r\n"));
  ASSERT_TRUE(e.Read().ok);
  ASSERT_TRUE(e.Send("NOT HTTP\r\n\r\n"));
  EXPECT_EQ(e.Read().status, 400);
  EXPECT_TRUE(e.WaitClosed(std::chrono::seconds(5)));
}

// On a kept connection too, a client that goes away ends the running
// request's context, and shutting the server down ends a worker's wait for
// the next request at once.
TEST(ServerTest, KeptConnectionsEndWithTheirClientAndWithTheServer) {
  Gate running;
  std::atomic<bool> sawCancel{false};
  httpserver::ServerOptions o = Options([&](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      running.Open();
      sawCancel = r.ctx->WaitFor(std::chrono::seconds(10));
      return;
    }
    w.Write("ok");
  });
  o.keepWorkerFor = std::chrono::seconds(30);
  auto s = std::make_unique<RunningServer>(std::move(o));
  {
    Conn c(s->port());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
      ASSERT_TRUE(c.Read().ok);
    }
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(running.WaitFor(std::chrono::seconds(5)));
  }  // the client hangs up while the handler runs
  for (int i = 0; i < 500 && !sawCancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(sawCancel.load());

  Conn kept(s->port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(kept.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(kept.Read().ok);
  }
  // Its worker now waits up to 30 s for the next request.
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  EXPECT_OK(s->server().Shutdown(ctx));
  cancel();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(kept.WaitClosed(std::chrono::seconds(5)));
}

// With every handler busy, a worker that kept its connection gives it back
// as soon as another connection's request waits for a worker.
TEST(ServerTest, AKeptWorkerMakesWayForWaitingRequests) {
  httpserver::ServerOptions o = Options([](ResponseWriter& w, Request& r) { w.Write(r.path); });
  o.keepWorkerFor = std::chrono::seconds(30);
  o.maxHandlers = 1;
  o.maxQueuedRequests = 4;
  o.maxQueueWait = std::chrono::seconds(5);
  RunningServer s(std::move(o));
  Conn busy(s.port());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(busy.Send("GET /busy HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_TRUE(busy.Read().ok);
  }
  // The only worker waits for busy's next request; this one is queued and
  // must not wait for the 30 s to pass.
  auto start = std::chrono::steady_clock::now();
  auto other = testhttp::Do(s.port(), "GET", "/other");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, "/other");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(ServerTest, HijackHandsOverTheConnection) {
  RunningServer s(Options([](ResponseWriter& w, Request& r) {
    auto up = r.Hijack();
    if (!up) {
      w.WriteHeader(500);
      return;
    }
    EXPECT_EQ(up->request.target(), "/ws");
    EXPECT_EQ(r.Hijack(), nullptr) << "only once";
    auto* plain = std::get_if<std::unique_ptr<httpserver::PlainStream>>(&up->stream);
    ASSERT_NE(plain, nullptr);
    // Bytes the client sent right after the request were read already.
    std::string early(static_cast<const char*>(up->buffer.data().data()), up->buffer.size());
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\n\r\nearly=" + early;
    boost::system::error_code ec;
    boost::asio::write((*plain)->socket(), boost::asio::buffer(reply), ec);
    (*plain)->socket().close(ec);
  }));
  Conn c(s.port());
  ASSERT_TRUE(c.Send("GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: x\r\n\r\nPING"));
  EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(5)));
  EXPECT_EQ(c.leftover(), "HTTP/1.1 101 Switching Protocols\r\n\r\nearly=PING");

  // Without a socket there is nothing to take over.
  Request mem;
  mem.method = "GET";
  mem.target = "/";
  EXPECT_EQ(mem.Hijack(), nullptr);
}

TEST(ServerTest, InMemoryRequestsUseTheSameFinishing) {
  httpserver::Handler h = [](ResponseWriter& w, Request& r) {
    w.Header().Set("X-M", r.method);
    w.Write("<!DOCTYPE html><p>" + r.path);
  };
  Request get;
  get.method = "GET";
  get.target = "/x%2Fy?z=1";
  auto resp = httpserver::ServeInMemory(h, get);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "<!DOCTYPE html><p>/x/y");
  EXPECT_EQ(resp.headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(resp.headers.Get("Content-Length"), std::to_string(resp.body.size()));
  Request head;
  head.method = "HEAD";
  head.target = "/x";
  auto hresp = httpserver::ServeInMemory(h, head);
  EXPECT_EQ(hresp.body, "");
  EXPECT_EQ(hresp.headers.Get("Content-Length"), "20");
}

TEST(ServerTest, ServeOnClosedListenerAndAfterShutdown) {
  auto l = httpserver::Listen("127.0.0.1:0");
  ASSERT_OK(l);
  (*l)->Close();
  httpserver::Server srv(Options(nullptr));
  EXPECT_THAT(srv.Serve(*l).Text(), HasSubstr("use of closed network connection"));
  EXPECT_OK(srv.Shutdown(base::Context::Background()));
  auto l2 = httpserver::Listen("127.0.0.1:0");
  ASSERT_OK(l2);
  EXPECT_TRUE(base::Is(srv.Serve(*l2), httpserver::ErrServerClosed));
}

TEST(ServerTest, ClosingTheListenerEndsServe) {
  RunningServer s(Options([](ResponseWriter& w, Request&) { w.Write("x"); }));
  ASSERT_TRUE(testhttp::Do(s.port(), "GET", "/").ok);
  s.listener()->Close();
  base::Error err = s.ServeResult();
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(base::Is(err, httpserver::ErrServerClosed));
}

// Something that throws on an I/O thread ends only the connection it was
// serving, logged: a WebSocket callback, or any completion handler of a
// connection taken over. The server goes on serving everyone else.
TEST(ServerExceptions, AThrowOnTheIOThreadEndsOnlyItsConnection) {
  auto logged = std::make_shared<std::string>();
  auto logMu = std::make_shared<std::mutex>();
  auto log = std::make_shared<base::Logger>(base::Level::kDebug, [logged, logMu](std::string_view line) {
    std::lock_guard l(*logMu);
    *logged += line;
  });
  httpserver::ServeMux mux;
  mux.HandleOrDie("GET /ws", [log](ResponseWriter& w, Request& r) {
    httpserver::WsOptions opts;
    opts.log = log;
    httpserver::WsCallbacks cb;
    cb.onMessage = [](std::string_view m) {
      if (m == "throw") throw std::runtime_error("boom in a callback");
    };
    if (!httpserver::ServeWebSocket(r, std::move(opts), std::move(cb))) httpserver::Error(w, "no connection", 500);
  });
  mux.HandleOrDie("GET /taken", [](ResponseWriter& w, Request& r) {
    auto up = r.Hijack();
    if (!up) return httpserver::Error(w, "no connection", 500);
    auto held = std::make_shared<httpserver::UpgradedConnection>(std::move(*up));
    boost::asio::post(held->executor, [held] { throw std::runtime_error("boom in a handler"); });
  });
  mux.HandleOrDie("GET /ok", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  httpserver::ServerOptions o;
  o.handler = mux.AsHandler();
  o.log = log;
  RunningServer srv(std::move(o));

  testws::Client thrower, bystander;
  ASSERT_TRUE(thrower.Connect(srv.port(), "/ws", "")) << thrower.error();
  ASSERT_TRUE(bystander.Connect(srv.port(), "/ws", "")) << bystander.error();
  ASSERT_TRUE(thrower.Write("throw"));
  EXPECT_FALSE(thrower.Read(std::chrono::seconds(5)).has_value());
  EXPECT_TRUE(thrower.closed());
  EXPECT_TRUE(bystander.Write("hello"));
  EXPECT_TRUE(bystander.Ping());

  auto taken = testhttp::Do(srv.port(), "GET", "/taken");
  EXPECT_EQ(taken.status, 0);  // no answer: the connection just ends
  auto ok = testhttp::Do(srv.port(), "GET", "/ok");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "ok");
  std::lock_guard l(*logMu);
  EXPECT_THAT(*logged, HasSubstr("boom in a callback"));
  EXPECT_THAT(*logged, HasSubstr("boom in a handler"));
}

}  // namespace
