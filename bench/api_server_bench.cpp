// Serves the API with the real model catalogue on 127.0.0.1 (port 0 unless
// an address is given) for load tests; prints "addr=<host:port>" once
// listening, then serves until stdin closes or SIGINT/SIGTERM arrives.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "api/hub.h"
#include "api/server.h"
#include "config/descriptors.h"
#include "httpserver/server.h"
#include "motion/motion.h"
#include "web/embedded.h"

int main(int argc, char** argv) {
  // Port 0 lets the kernel choose a free port, which is why the bound address is printed below.
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  auto log = std::make_shared<base::Logger>(base::Level::kWarn);
  auto reg = config::LoadRegistry();
  if (!reg.ok()) {
    std::cerr << "catalogue: " << reg.error().Text() << "\n";
    return 1;
  }
  auto web = EmbeddedWebFS().Sub("dist");
  // A missing "dist" is not fatal: the server is then built without web files.
  auto api = api::NewServer({.registry = *reg,
                             .events = api::hub::New(log),
                             .motion = motion::Arbiter::New(nullptr, log),
                             .web = web.ok() ? std::optional<base::EmbeddedFS>(*web) : std::nullopt,
                             .log = log,
                             .version = "bench"});
  auto l = httpserver::Listen(addr);
  if (!l.ok()) {
    std::cerr << l.error().Text() << "\n";
    return 1;
  }
  httpserver::ServerOptions opts;
  opts.handler = api->Handler();
  opts.log = log;
  httpserver::Server srv(std::move(opts));
  std::printf("addr=%s\n", (*l)->Addr().c_str());
  // Output to a pipe is block-buffered, so without the flush a waiting load tester would not see
  // the address.
  std::fflush(stdout);

  // Blocked before the serving thread starts, which inherits the mask, so that sigwait can collect
  // the signal instead of its default action ending the process.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread serving([&] { srv.Serve(*l).Ignore(); });
  int sig = 0;
  sigwait(&set, &sig);
  // Gives the shutdown at most five seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  srv.Shutdown(ctx).Ignore();
  cancel();
  // The thread uses srv and l by reference, so it must finish before main returns and destroys
  // them.
  serving.join();
  return 0;
}
