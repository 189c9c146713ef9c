// Shared pieces of the cloud link tests: a temporary data directory, a
// captured log, a recording API handler and configurations.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/hub.h"
#include "base/context.h"
#include "base/log.h"
#include "cloudclient/client.h"
#include "dashboard/test_certs.h"
#include "httpserver/server.h"
#include "testutil/status.h"

namespace cloudtest {

using namespace std::chrono_literals;

inline constexpr const char* kDeviceID = "ctl-0123456789abcdef";
inline constexpr const char* kSecret = "s3cr3t-device-secret";

// What the API handler saw of one request.
struct Served {
  std::string method, target, path, rawQuery, body, remoteAddr, host;
  httpserver::Headers headers;
};

class CloudFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<base::Logger>(base::Level::kDebug, [this](std::string_view line) {
      std::lock_guard l(mu_);
      logText_ += line;
    });
    statePath_ = dir_.path() + "/data/cloud.json";
  }

  void TearDown() override {
    // The secret is the controller's only credential: never in a log line.
    EXPECT_THAT(LogText(), ::testing::Not(::testing::HasSubstr(kSecret)));
    EXPECT_THAT(LogText(), ::testing::Not(::testing::HasSubstr("new-secret-after-reenrol")));
  }

  std::string LogText() {
    std::lock_guard l(mu_);
    return logText_;
  }

  // Waits until the log holds text.
  bool WaitLog(std::string_view text, std::chrono::milliseconds wait = 5s) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (LogText().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::vector<Served> ServedRequests() {
    std::lock_guard l(mu_);
    return served_;
  }

  // The controller's API as the tests script it.
  void Handle(httpserver::ResponseWriter& w, httpserver::Request& r) {
    {
      std::lock_guard l(mu_);
      served_.push_back({r.method, r.target, r.path, r.rawQuery, r.body, r.remoteAddr, r.host, r.headers});
    }
    if (r.path == "/api/devices") {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.Header().Set("Content-Language", "zh-CN");
      w.WriteHeader(200);
      w.Write(R"({"code":0,"data":[]})");
      w.Write("\n");
    } else if (r.path == "/api/devices/big") {
      // Two writes that together pass the limit by one byte.
      w.Header().Set("Content-Type", "application/octet-stream");
      w.Write(std::string(4u << 20, 'a'));
      w.Write(std::string((4u << 20) + 1, 'b'));
    } else if (r.path == "/api/devices/exact") {
      w.Write(std::string(4u << 20, 'a'));
      w.Write(std::string(4u << 20, 'b'));
    } else if (r.path == "/api/models/empty") {
      w.WriteHeader(204);
    } else if (r.path == "/api/gestures/echo") {
      w.Header().Set("Content-Type", "text/plain");
      w.Header().Add("Content-Type", "charset=utf-8");
      w.WriteHeader(201);
      w.Write(r.body);
    } else {
      w.Header().Set("Content-Type", "application/json; charset=utf-8");
      w.WriteHeader(200);
      w.Write(R"({"code":0})");
    }
  }

  cloudclient::Config MakeConfig(const std::string& url, const std::string& code = "") {
    cloudclient::Config c;
    c.cloudURL = url;
    c.enrollmentCode = code;
    c.statePath = statePath_;
    c.deviceID = kDeviceID;
    c.deviceName = "ZelvixBot 测试";
    c.version = "v26.9.3";
    c.handler = [this](httpserver::ResponseWriter& w, httpserver::Request& r) { Handle(w, r); };
    c.events = events_;
    c.log = log_;
    c.timing.httpLimit = 5s;
    c.timing.handshakeLimit = 5s;
    c.timing.pingInterval = 100ms;
    c.timing.readLimit = 3s;
    c.timing.writeLimit = 3s;
    // Reconnect at once in tests; the delays are recorded.
    c.sleep = [this](const base::ContextPtr& ctx, std::chrono::nanoseconds d) -> base::Error {
      {
        std::lock_guard l(mu_);
        delays_.push_back(d);
      }
      if (ctx->WaitFor(5ms)) return ctx->Err();
      return {};
    };
    return c;
  }

  std::vector<std::chrono::nanoseconds> Delays() {
    std::lock_guard l(mu_);
    return delays_;
  }

  void WriteState(const std::string& url, const std::string& id = kDeviceID, const std::string& secret = kSecret) {
    ASSERT_OK(cloudclient::saveState(statePath_, {1, url, id, secret}));
  }

  dashboard_test::TempDir dir_;
  std::string statePath_;
  base::LoggerPtr log_;
  events::EventQueuePtr events_ = std::make_shared<events::EventQueue>(4096);
  std::mutex mu_;
  std::string logText_;
  std::vector<Served> served_;
  std::vector<std::chrono::nanoseconds> delays_;
};

// Runs a client's Run on a thread until the fixture stops it.
class Running {
 public:
  explicit Running(std::shared_ptr<cloudclient::Client> c) : client_(std::move(c)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
    thread_ = std::thread([this] { result_ = client_->Run(ctx_); });
  }
  ~Running() { Stop().Ignore(); }
  base::Error Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  std::shared_ptr<cloudclient::Client> client_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Error result_;
};

// A loopback port with nothing listening.
inline uint16_t ClosedPort() {
  auto l = httpserver::Listen("127.0.0.1:0");
  uint16_t p = (*l)->Port();
  (*l)->Close();
  return p;
}

}  // namespace cloudtest
