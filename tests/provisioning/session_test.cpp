/*
 * Drives a provisioning session from the outside by writing packets, reading its status document
 * and recording what reaches its two configurers. The first byte of a packet selects reset,
 * fragment or commit; fragments build up a JSON request, and a commit checks it before an apply
 * runs in the background. The write of a commit can therefore return while the apply is still
 * going, so tests poll the status or read a subscriber's queue to learn how it ended. The
 * fixture's fakes outlive the individual sessions of a table test, which is why call counts there
 * are taken relative to an earlier count.
 */
#include "provisioning/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "testutil/status.h"

namespace provisioning {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

constexpr auto kBound = 10s;  // every wait in these tests

// The kind byte comes first and the payload follows unchanged, so packet(0x02, "ab") is the three
// bytes 02 61 62.
Bytes packet(unsigned char kind, std::string_view data = "") {
  Bytes b{kind};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
// A reset and a commit are the kind byte alone. The "long reset" and "long commit" cases show that
// one extra byte gets them refused.
Bytes reset() { return packet(0x01); }
Bytes commit() { return packet(0x03); }

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Tests compare status documents as exact text. The ordered JSON type keeps insertion order, so
// "state" has to be set before "message", and an empty message leaves the member out instead of
// writing "".
std::string statusDoc(const std::string& state, const std::string& message = "") {
  json j = json::object();
  j["state"] = state;
  if (!message.empty()) j["message"] = message;
  return j.dump();
}

// Throws if the document is not JSON or has no "state", which fails the calling test.
std::string stateOf(const Bytes& doc) { return json::parse(text(doc)).at("state").get<std::string>(); }

// A request as a phone writes it; members left out when nullopt.
std::string request(std::optional<std::string> url = "https://cloud.example.com",
                    std::optional<std::string> code = "ABC123", std::optional<std::string> ssid = std::nullopt,
                    std::optional<std::string> password = std::nullopt) {
  // Starting from an object makes a request without members come out as {} and not null. An empty
  // string is still written, so "" and nullopt give different requests.
  json j = json::object();
  if (url) j["cloudUrl"] = *url;
  if (code) j["enrollmentCode"] = *code;
  if (ssid) j["wifiSsid"] = *ssid;
  if (password) j["wifiPassword"] = *password;
  return j.dump();
}

// A reset, the request cut into fragments of at most n bytes, a commit.
std::vector<Bytes> fragments(std::string_view req, size_t n = 20) {
  // The cut is by bytes and may split a UTF-8 character between two packets. A 45-byte request
  // with n = 20 gives five packets: reset, 20, 20 and 5 bytes, commit. An empty request gives just
  // reset and commit. n must not be 0, or the loop would never advance.
  std::vector<Bytes> out{reset()};
  for (size_t i = 0; i < req.size(); i += n) out.push_back(packet(0x02, req.substr(i, n)));
  out.push_back(commit());
  return out;
}

// Stand-ins for the Wi-Fi and cloud configurers: they record their calls,
// answer with a set error and can be held until released (or until the
// apply's context ends).
class Fakes {
 public:
  // a and b are the network name and password of a "wifi" call, or the URL and enrollment code of
  // a "cloud" call. The context is kept so that a test can check which one the apply ran under.
  struct Call {
    std::string what, a, b;
    base::ContextPtr ctx;
  };

  base::Error wifi(const base::ContextPtr& ctx, const std::string& ssid, const std::string& pw) {
    return record({"wifi", ssid, pw, ctx}, wifiErr);
  }
  base::Error cloud(const base::ContextPtr& ctx, const std::string& url, const std::string& code) {
    return record({"cloud", url, code, ctx}, cloudErr);
  }

  // Has to come before the commit is written: a call that is already past the check in record is
  // not stopped.
  void Hold() {
    std::lock_guard l(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard l(mu_);
    held_ = false;
    // WaitHeld and the held call wait on the same condition variable, so all waiters are woken and
    // each checks its own predicate.
    cv_.notify_all();
  }
  // Waits until a call is being held.
  bool WaitHeld() {
    std::unique_lock l(mu_);
    // waiting_ is true just while a call sits in the hold, so a true result means the apply is
    // inside a configurer. False means that none arrived within the bound.
    return cv_.wait_for(l, kBound, [&] { return waiting_; });
  }
  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  // Copied into record's argument when the call comes in, before mu_ is taken. Set both errors
  // before writing the commit; a change made during a hold does not alter that call's answer.
  base::Error wifiErr;
  base::Error cloudErr;

 private:
  base::Error record(Call c, base::Error result) {
    // Copied out first because c is moved into calls_ below, while the context is still needed for
    // the hold.
    base::ContextPtr ctx = c.ctx;
    std::unique_lock l(mu_);
    // Recorded before the hold, so a held or cancelled call counts in Calls() too.
    calls_.push_back(std::move(c));
    if (held_) {
      waiting_ = true;
      cv_.notify_all();
      // The context's end wakes the hold too; both are bounded.
      auto stop = ctx->OnDone([this] {
        // The context's state is not guarded by mu_. Taking the lock before notifying keeps the
        // wake-up from falling between the waiter's predicate check and its sleep, where it would
        // be lost.
        std::lock_guard g(mu_);
        cv_.notify_all();
      });
      // wait_for returns the predicate's last value, so false means that neither a release nor the
      // context's end came in time.
      bool released = cv_.wait_for(l, kBound, [&] { return !held_ || ctx->Done(); });
      waiting_ = false;
      // The callback takes mu_ as well. Were the lock still held here, a stop that waits for a
      // running callback would deadlock.
      l.unlock();
      ctx->StopOnDone(stop);
      if (!released) return base::Error::New("fake held too long");
      // The context's end wins over a release: a cancelled call returns the context's error even
      // if it was also released.
      if (ctx->Done()) return ctx->Err();
    }
    return result;
  }

  // Guards held_, waiting_ and calls_. Tests touch them from their own thread while an apply may
  // be in record.
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool waiting_ = false;
  std::vector<Call> calls_;
};

// The configurers capture the fixture, and a running apply keeps its session alive. A test that
// starts an apply must therefore see it finish before returning, or the apply could call into
// fakes_ after the fixture is destroyed.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = Make(true); }

  SessionPtr Make(bool withWiFi) {
    SessionConfig cfg;
    cfg.ControllerID = "zx-0001";
    // The angle brackets and ampersand are there for InfoDocument, which checks how they are
    // escaped.
    cfg.Name = "Bench <A&B>";
    cfg.Version = "1.2.3";
    cfg.CloudConfigured = [] { return true; };
    cfg.ConfigureCloud = [this](const base::ContextPtr& c, const std::string& u, const std::string& k) {
      return fakes_.cloud(c, u, k);
    };
    // Without this the configurer stays empty, and a request naming a network fails in the
    // "network" step without a call to the fakes.
    if (withWiFi) {
      cfg.ConfigureWiFi = [this](const base::ContextPtr& c, const std::string& s, const std::string& p) {
        return fakes_.wifi(c, s, p);
      };
    }
    auto s = NewSession(std::move(cfg));
    // EXPECT and not ASSERT, because googletest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_OK(s);
    return *s;
  }

  // Writes each packet; the errors' texts ("" for success).
  std::vector<std::string> Write(const std::vector<Bytes>& packets, const base::ContextPtr& ctx = nullptr) {
    std::vector<std::string> errs;
    for (const auto& p : packets) errs.push_back(session_->WritePacket(ctx ? ctx : ctx_, p).Text());
    return errs;
  }

  // Waits (bounded) until the status document is want; the last one seen.
  std::string WaitStatus(const std::string& want) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    for (;;) {
      std::string s = text(session_->Status());
      if (s == want || std::chrono::steady_clock::now() > deadline) return s;
      std::this_thread::sleep_for(1ms);
    }
  }

  // The distinct states a subscriber saw, in order, until `last`.
  static std::vector<std::string> StatesUntil(base::BoundedQueue<Bytes>& q, const std::string& last) {
    std::vector<std::string> seen;
    for (;;) {
      // The bound applies to each document, not to the whole sequence. A timeout adds a marker
      // entry, so the caller's comparison fails with the states seen so far.
      auto doc = q.PopFor(kBound);
      if (!doc.ok()) {
        seen.push_back("<timeout>");
        return seen;
      }
      std::string s = stateOf(*doc);
      // Only neighbouring repeats collapse: idle, receiving, receiving, complete becomes idle,
      // receiving, complete, while a state that returns later is listed again.
      if (seen.empty() || seen.back() != s) seen.push_back(s);
      if (s == last) return seen;
    }
  }

  Fakes fakes_;
  base::ContextPtr ctx_ = base::Context::Background();
  SessionPtr session_;
};

TEST(NewSession, RefusesAMissingIdOrCloudConfigurer) {
  SessionConfig cfg;
  // An ID of nothing but white space counts as missing.
  cfg.ControllerID = " \t";
  cfg.ConfigureCloud = [](const base::ContextPtr&, const std::string&, const std::string&) { return base::Error(); };
  EXPECT_EQ(NewSession(cfg).error().Text(), "BLE 配网缺少控制器 ID");
  cfg.ControllerID = "zx-1";
  cfg.ConfigureCloud = nullptr;
  EXPECT_EQ(NewSession(cfg).error().Text(), "BLE 配网缺少云连接配置器");
  cfg.ConfigureCloud = [](const base::ContextPtr&, const std::string&, const std::string&) { return base::Error(); };
  // Neither CloudConfigured nor ConfigureWiFi is set here, so both are optional.
  auto s = NewSession(cfg);
  ASSERT_OK(s);
  EXPECT_EQ(text((*s)->Status()), R"({"state":"idle"})");
  // No cloud-configured test reads as false.
  EXPECT_EQ(text((*s)->Info()),
            R"({"protocol":1,"controllerId":"zx-1","name":"","version":"","cloudConfigured":false})");
}

TEST_F(SessionTest, InfoDocument) {
  EXPECT_EQ(text(session_->Info()),
            R"({"protocol":1,"controllerId":"zx-0001","name":"Bench \u003cA\u0026B\u003e","version":"1.2.3",)"
            R"("cloudConfigured":true})");
}

// Packet sequences and where they leave the session. Sequences that reach
// an apply run against fakes that succeed.
TEST_F(SessionTest, PacketSequences) {
  // A malformed packet returns an error but leaves the state alone, so an empty fragment keeps
  // "idle" and a long commit keeps "receiving". In this table only an overflow or a failed decode
  // moves the session to "error".
  struct Case {
    std::string name;
    std::vector<Bytes> packets;
    std::vector<std::string> errs;  // per packet
    std::string status;             // the settled status document
  };
  const std::string ok = request();
  // The write's error starts with "BLE " and the message in the status document does not, so the
  // two texts are spelled out separately.
  const std::string tooBig = "BLE 配网数据超过大小限制";
  // Two chunks make 2000 bytes and fit under the 2048 limit; a third would make 3000.
  const std::string chunk(1000, ' ');
  std::vector<Case> cases = {
      {"empty packet", {Bytes{}}, {"BLE 配网数据包为空"}, statusDoc("idle")},
      {"commit with nothing received", {commit()}, {"BLE 提交数据包格式无效"}, statusDoc("idle")},
      {"commit after a reset only", {reset(), commit()}, {"", "BLE 提交数据包格式无效"}, statusDoc("receiving")},
      {"long reset", {packet(0x01, "x")}, {"BLE 重置数据包格式无效"}, statusDoc("idle")},
      {"empty fragment", {packet(0x02)}, {"BLE 分片数据为空"}, statusDoc("idle")},
      {"long commit", {packet(0x02, ok), packet(0x03, "x")}, {"", "BLE 提交数据包格式无效"}, statusDoc("receiving")},
      {"unknown kind", {packet(0x04)}, {"未知的 BLE 配网数据包"}, statusDoc("idle")},
      // Three fragments of 1000 bytes: the third overflows and empties
      // the buffer, so the commit that follows finds nothing.
      {"oversized",
       {packet(0x02, chunk), packet(0x02, chunk), packet(0x02, chunk), commit()},
       {"", "", tooBig, "BLE 提交数据包格式无效"},
       statusDoc("error", "配网数据超过大小限制")},
      // Exactly the limit is accepted: a request padded with white space
      // to 2048 bytes.
      {"exactly 2048 bytes",
       {packet(0x02, ok + std::string(1024 - ok.size(), ' ')), packet(0x02, std::string(1024, '\n')), commit()},
       {"", "", ""},
       statusDoc("complete")},
      // After a failure a reset starts again.
      {"reset after an error",
       {packet(0x02, "{"), commit(), reset()},
       {"",
        "解析配网数据: parse error at line 1, column 2: syntax error while parsing object key - unexpected end of "
        "input; expected string literal",
        ""},
       statusDoc("receiving")},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case, so no buffer or state carries over.
    session_ = Make(true);
    EXPECT_EQ(Write(c.packets), c.errs);
    // Polled because "complete" is set by the background apply, possibly after the commit has
    // returned.
    EXPECT_EQ(WaitStatus(c.status), c.status);
  }
}

// Requests that fail their checks: the commit returns the error and the
// session shows it as "error".
TEST_F(SessionTest, RequestChecks) {
  const std::string url = "云服务地址必须是有效的 HTTP 或 HTTPS URL";
  struct Case {
    std::string name;
    std::string body;
    std::string err;
  };
  std::vector<Case> cases = {
      {"unknown member", R"({"cloudUrl":"https://c.example","enrollmentCode":"A","extra":1})",
       R"(解析配网数据: json: unknown field "extra")"},
      {"wrong type", R"({"cloudUrl":5,"enrollmentCode":"A"})",
       "解析配网数据: json: cannot unmarshal number into field cloudUrl of type string"},
      {"wrong type bool", R"({"cloudUrl":"https://c.example","enrollmentCode":true})",
       "解析配网数据: json: cannot unmarshal bool into field enrollmentCode of type string"},
      {"not an object", R"(["https://c.example"])", "解析配网数据: json: cannot unmarshal array into a request object"},
      {"a member in two spellings",
       R"({"cloudUrl":"https://a.example","CLOUDURL":"https://b.example","enrollmentCode":"A"})",
       R"(解析配网数据: json: duplicate field "CLOUDURL")"},
      {"a member twice", R"({"enrollmentCode":"A","cloudUrl":"https://a.example","enrollmentCode":"B"})",
       R"(解析配网数据: json: duplicate field "enrollmentCode")"},
      {"two objects", request() + " " + request(), "配网数据只能包含一个 JSON 对象"},
      {"trailing text", request() + "x", "配网数据只能包含一个 JSON 对象"},
      {"ftp", request("ftp://files.example.com/x"), url},
      {"https without host", request("https://"), url},
      {"https with an empty host", request("https:///path"), url},
      {"no scheme", request("cloud.example.com"), url},
      {"websocket", request("wss://cloud.example.com"), url},
      {"no url", request(std::nullopt), url},
      {"code blank", request("https://c.example", "   "), "设备接入码不能为空"},
      {"code missing", request("https://c.example", std::nullopt), "设备接入码不能为空"},
      {"code 257 bytes", request("https://c.example", std::string(257, 'k')), "云服务地址或接入码过长"},
      {"url 257 bytes", request("https://c.example/" + std::string(257 - 18, 'p')), "云服务地址或接入码过长"},
      {"ssid 33 bytes", request("https://c.example", "A", std::string(33, 's')), "Wi-Fi 名称不能超过 32 字节"},
      {"password 257 bytes", request("https://c.example", "A", "home", std::string(257, 'p')), "Wi-Fi 密码过长"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = Make(true);
    // Cut into pieces of 20 bytes, so longer bodies also pass through reassembly. The last entry
    // is the commit's result, where the checks report.
    auto errs = Write(fragments(c.body));
    EXPECT_EQ(errs.back(), c.err);
    // Read without waiting: a request that fails its checks has set the status by the time the
    // commit returns.
    EXPECT_EQ(text(session_->Status()), statusDoc("error", c.err));
    // The buffer went with the failed commit.
    EXPECT_EQ(session_->WritePacket(ctx_, commit()).Text(), "BLE 提交数据包格式无效");
  }
  // A syntax error names the parser's complaint behind the fixed prefix.
  session_ = Make(true);
  auto errs = Write(fragments(R"({"cloudUrl": )"));
  // rfind with position 0 tests for a prefix. The parser's own wording is not pinned, only that
  // something follows the prefix.
  EXPECT_EQ(errs.back().rfind("解析配网数据: ", 0), 0u) << errs.back();
  EXPECT_GT(errs.back().size(), std::string("解析配网数据: ").size());
  EXPECT_EQ(stateOf(session_->Status()), "error");
  // fakes_ is shared by the sessions of this whole test, so this covers each case above: no
  // refused request reached a configurer.
  EXPECT_TRUE(fakes_.Calls().empty());
}

// Whatever bytes a request holds, the error text and the status document
// are UTF-8 (the error goes back over D-Bus, which refuses anything else);
// the phone's bytes are replaced, not dropped.
TEST_F(SessionTest, ErrorTextsOfRequestsThatAreNotUTF8AreUTF8) {
  struct Case {
    std::string name;
    std::string body;
    std::string wantPrefix;
  };
  // Each body breaks UTF-8 differently: fc and ff never occur in it, c3 needs a continuation byte
  // that 28 is not, and e4 b8 are the first two bytes of a three-byte character.
  const Case cases[] = {
      {"a string value", "{\"a\":\"\xfc\"}", "解析配网数据: "},
      {"a bare byte", "{\xff:1}", "解析配网数据: "},
      {"a member name", "{\"\xc3\x28\":1}", "解析配网数据: "},
      {"a truncated character at the end", "{\"cloudUrl\":\"\xe4\xb8", "解析配网数据: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = Make(true);
    auto errs = Write(fragments(c.body));
    ASSERT_FALSE(errs.empty());
    const std::string& err = errs.back();
    EXPECT_EQ(err.rfind(c.wantPrefix, 0), 0u) << err;
    EXPECT_TRUE(base::ValidUTF8(err)) << base::Quote(err);
    // EF BF BD is U+FFFD, the replacement character. Finding it shows that the bad bytes were
    // replaced, where a text with them dropped would also be valid UTF-8.
    EXPECT_NE(err.find("\xEF\xBF\xBD"), std::string::npos) << err;
    EXPECT_EQ(stateOf(session_->Status()), "error");
    EXPECT_TRUE(base::ValidUTF8(text(session_->Status())));
  }
  // Each bad byte gets its own replacement character, and the outer spaces are trimmed.
  EXPECT_EQ(CompactMessage(" nmcli: \xfc\xfd "), "nmcli: \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(SessionTest, ALongDecodingErrorIsCutForTheStatus) {
  std::string name(300, 'q');
  auto errs = Write(fragments(R"({")" + name + R"(":1})"));
  const std::string full = "解析配网数据: json: unknown field \"" + name + "\"";
  // The writer gets the whole text; the cut to 160 characters applies to the status document
  // alone.
  EXPECT_EQ(errs.back(), full);
  // The text before the name is 29 characters of the 160.
  EXPECT_EQ(text(session_->Status()),
            statusDoc("error", "解析配网数据: json: unknown field \"" + std::string(160 - 29, 'q')));
}

// Accepted requests and what reaches the configurers.
TEST_F(SessionTest, AcceptedRequests) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::vector<std::string>> calls;  // what, a, b
  };
  // Cloud fields are trimmed before use, while Wi-Fi fields pass through byte for byte, since
  // spaces can be part of a network name or password. A null member counts as left out, and a
  // password without a network name is ignored. The URL keeps the letter case it was sent with.
  std::vector<Case> cases = {
      {"names in any letter case, trimmed cloud fields",
       R"({"CLOUDURL":"  https://cloud.example.com/base  ","EnrollmentCODE":" K-1 \n"})",
       {{"cloud", "https://cloud.example.com/base", "K-1"}}},
      {"scheme letter case", request("HTTP://10.0.0.2:8080"), {{"cloud", "HTTP://10.0.0.2:8080", "ABC123"}}},
      {"wifi fields are not trimmed",
       request("https://c.example", "A", " my net ", " pw "),
       {{"wifi", " my net ", " pw "}, {"cloud", "https://c.example", "A"}}},
      {"ssid 32 bytes, password 256 bytes",
       request("https://c.example", "A", std::string(32, 's'), std::string(256, 'p')),
       {{"wifi", std::string(32, 's'), std::string(256, 'p')}, {"cloud", "https://c.example", "A"}}},
      {"open network",
       request("https://c.example", "A", "cafe"),
       {{"wifi", "cafe", ""}, {"cloud", "https://c.example", "A"}}},
      {"empty ssid leaves the network",
       request("https://c.example", "A", "", "ignored"),
       {{"cloud", "https://c.example", "A"}}},
      {"null members",
       R"({"cloudUrl":"https://c.example","enrollmentCode":"A","wifiSsid":null})",
       {{"cloud", "https://c.example", "A"}}},
      {"white space around the object",
       "\n\t " + request() + " \r\n",
       {{"cloud", "https://cloud.example.com", "ABC123"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes_.wifiErr = fakes_.cloudErr = base::Error();
    session_ = Make(true);
    // The fakes keep calls from earlier cases, so only those from this index on belong to the
    // current one.
    size_t before = fakes_.Calls().size();
    auto errs = Write(fragments(c.body));
    EXPECT_EQ(errs.back(), "");
    // "complete" comes after the configurers have returned, so once it is seen the list of calls
    // is final.
    EXPECT_EQ(WaitStatus(statusDoc("complete")), statusDoc("complete"));
    auto calls = fakes_.Calls();
    std::vector<std::vector<std::string>> got;
    for (size_t i = before; i < calls.size(); ++i) {
      got.push_back({calls[i].what, calls[i].a, calls[i].b});
      EXPECT_EQ(calls[i].ctx, ctx_);  // applied under the writer's context
    }
    EXPECT_EQ(got, c.calls);
  }
}

TEST_F(SessionTest, AFullRunSeenByASubscriber) {
  // Subscribing queues the current document at once, which is why the first run's states begin
  // with "idle". The second run's do not, because the queue was read up to "complete".
  auto sub = session_->Subscribe(64);
  Write(fragments(request("https://c.example", "CODE", "home", "secret")));
  EXPECT_EQ(StatesUntil(*sub.queue, "complete"),
            (std::vector<std::string>{"idle", "receiving", "network", "enrolling", "complete"}));
  EXPECT_EQ(text(session_->Status()), R"({"state":"complete"})");

  // Without a network name the run goes straight to enrolling.
  Write(fragments(request("https://c.example", "CODE2")));
  EXPECT_EQ(StatesUntil(*sub.queue, "complete"), (std::vector<std::string>{"receiving", "enrolling", "complete"}));
  auto calls = fakes_.Calls();
  // Two calls from the first run, Wi-Fi then cloud, and one cloud call from the second, at index
  // 2.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2].what, "cloud");
  EXPECT_EQ(calls[2].b, "CODE2");

  // After unsubscribing (twice: the second call does nothing) the queue
  // gets nothing more and is not closed.
  sub.unsubscribe();
  sub.unsubscribe();
  // This moves the session to "receiving", a change that a live subscriber would be sent.
  Write({reset()});
  EXPECT_EQ(sub.queue->Size(), 0u);
  EXPECT_FALSE(sub.queue->Closed());
}

// The BLE notifier reads with a queue of 8 while a request arrives in
// dozens of fragments: the repeated "receiving" must not crowd out the
// transitions that follow, so every state arrives once.
TEST_F(SessionTest, ManyFragmentsDoNotCrowdOutTheTransitions) {
  auto sub = session_->Subscribe(8);
  const std::string body = request("https://c.example", std::string(200, 'C'), "home", std::string(200, 'p'));
  // The body is 488 bytes, so pieces of 5 make 98 fragments. One document per fragment would fill
  // the 8 slots long before the apply began.
  Write(fragments(body, 5));
  // Polls the status and leaves the queue unread, so that the 8 slots have to hold the whole run.
  for (auto until = std::chrono::steady_clock::now() + kBound;
       text(session_->Status()) != R"({"state":"complete"})" && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Repeats are not collapsed here as StatesUntil does, so a second "receiving" would fail the
  // comparison.
  std::vector<std::string> seen;
  while (auto doc = sub.queue->TryPop()) seen.push_back(stateOf(*doc));
  EXPECT_EQ(seen, (std::vector<std::string>{"idle", "receiving", "network", "enrolling", "complete"}));
}

TEST_F(SessionTest, ApplyFailures) {
  struct Case {
    std::string name;
    bool withWiFi;
    base::Error wifiErr, cloudErr;
    std::string body;
    std::vector<std::string> states;
    std::string message;
    size_t calls;
  };
  const std::string longText(300, 'x');
  // The step's prefix is added before trimming and cutting, so the leading spaces of "  bad
  // code\n" survive behind it and only the newline goes. In the last case the prefix is 9
  // characters and the first character of the error makes 10, which leaves 150 x's.
  std::vector<Case> cases = {
      {"no wifi configurer",
       false,
       {},
       {},
       request("https://c.example", "A", "home"),
       {"receiving", "network", "error"},
       "当前系统不支持自动配置 Wi-Fi",
       0},
      {"wifi fails",
       true,
       base::Error::New("nmcli: no network"),
       {},
       request("https://c.example", "A", "home", "pw"),
       {"receiving", "network", "error"},
       "配置 Wi-Fi: nmcli: no network",
       1},
      {"cloud fails",
       true,
       {},
       base::Error::New("  bad code\n"),
       request("https://c.example", "A"),
       {"receiving", "enrolling", "error"},
       "登记云端控制器:   bad code",
       1},
      {"a long failure is cut to 160 characters",
       true,
       {},
       base::Error::New("错" + longText),
       request("https://c.example", "A"),
       {"receiving", "enrolling", "error"},
       "登记云端控制器: 错" + std::string(160 - 10, 'x'),
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    session_ = Make(c.withWiFi);
    fakes_.wifiErr = c.wifiErr;
    fakes_.cloudErr = c.cloudErr;
    size_t before = fakes_.Calls().size();
    auto sub = session_->Subscribe(64);
    // Taken off here so that the expected states can start at "receiving".
    ASSERT_TRUE(sub.queue->TryPop().has_value());  // the idle document
    Write(fragments(c.body));
    EXPECT_EQ(StatesUntil(*sub.queue, "error"), c.states);
    EXPECT_EQ(text(session_->Status()), statusDoc("error", c.message));
    EXPECT_EQ(fakes_.Calls().size() - before, c.calls);
  }
}

TEST_F(SessionTest, AWriteDuringEnrollingIsRefusedAndChangesNothing) {
  fakes_.Hold();
  auto sub = session_->Subscribe(64);
  Write(fragments(request("https://c.example", "CODE")));
  ASSERT_TRUE(fakes_.WaitHeld());
  EXPECT_EQ(text(session_->Status()), R"({"state":"enrolling"})");
  // The busy check comes before the kind is looked at: even the unknown kind 0x07 gets the busy
  // error.
  for (const Bytes& p : {reset(), packet(0x02, "{}"), commit(), packet(0x07)}) {
    EXPECT_EQ(session_->WritePacket(ctx_, p).Text(), "上一项 BLE 配网请求仍在执行");
  }
  // An empty packet is refused for its own reason first.
  EXPECT_EQ(session_->WritePacket(ctx_, Bytes{}).Text(), "BLE 配网数据包为空");
  EXPECT_EQ(text(session_->Status()), R"({"state":"enrolling"})");
  fakes_.Release();
  // The refused packets published nothing, or an extra state would show between "enrolling" and
  // "complete".
  EXPECT_EQ(StatesUntil(*sub.queue, "complete"),
            (std::vector<std::string>{"idle", "receiving", "enrolling", "complete"}));
  ASSERT_EQ(fakes_.Calls().size(), 1u);
  EXPECT_EQ(fakes_.Calls()[0].b, "CODE");
  // Nothing of the refused packets was kept: a commit finds no buffer.
  EXPECT_EQ(session_->WritePacket(ctx_, commit()).Text(), "BLE 提交数据包格式无效");
}

TEST_F(SessionTest, TheApplyEndsWithItsContext) {
  // Never released in this test: the cancelled context alone has to end the hold.
  fakes_.Hold();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Write(fragments(request("https://c.example", "CODE", "home")), ctx);
  ASSERT_TRUE(fakes_.WaitHeld());
  EXPECT_EQ(stateOf(session_->Status()), "network");
  cancel();
  // The fake returns the context's own error, and the session puts the name of the failed step in
  // front.
  const std::string want = statusDoc("error", "配置 Wi-Fi: context canceled");
  EXPECT_EQ(WaitStatus(want), want);
  EXPECT_EQ(fakes_.Calls().size(), 1u);  // no enrolment after the Wi-Fi failed
}

TEST_F(SessionTest, TheSessionCanBeDroppedWhileAnApplyRuns) {
  fakes_.Hold();
  auto sub = session_->Subscribe(64);
  Write(fragments(request("https://c.example", "CODE")));
  ASSERT_TRUE(fakes_.WaitHeld());
  std::weak_ptr<Session> weak = session_;
  // Drops the test's only owning reference. sub still holds the queue, so the final states can be
  // read without the session.
  session_.reset();
  // The running apply keeps it.
  EXPECT_FALSE(weak.expired());
  fakes_.Release();
  EXPECT_EQ(StatesUntil(*sub.queue, "complete").back(), "complete");
  // The apply may let go of the session slightly after publishing "complete", so expiry is waited
  // for.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(weak.expired());
  sub.unsubscribe();  // harmless after the session is gone
}

TEST_F(SessionTest, ASubscriberThatNeverReadsMissesLaterDocuments) {
  auto stuck = session_->Subscribe(1);
  auto zero = session_->Subscribe(0);  // at least one slot
  auto reader = session_->Subscribe(64);
  Write(fragments(request("https://c.example", "CODE")));
  EXPECT_EQ(StatesUntil(*reader.queue, "complete"),
            (std::vector<std::string>{"idle", "receiving", "enrolling", "complete"}));
  // The idle document from subscribing took the single slot. Later documents were dropped for
  // these queues: they neither replaced the old one nor held up the session, as the reader's full
  // run shows.
  for (auto* q : {stuck.queue.get(), zero.queue.get()}) {
    EXPECT_EQ(q->Size(), 1u);
    auto only = q->TryPop();
    ASSERT_TRUE(only.has_value());
    EXPECT_EQ(text(*only), R"({"state":"idle"})");
  }
  // A new subscriber starts from the current status.
  auto late = session_->Subscribe(4);
  // Dereferenced without a wait, because Subscribe itself queues the current document.
  EXPECT_EQ(text(*late.queue->TryPop()), R"({"state":"complete"})");
}

TEST(CompactMessage, TrimsAndCutsByCharacter) {
  EXPECT_EQ(CompactMessage("  \n ok \t"), "ok");
  std::string chinese;
  for (int i = 0; i < 170; ++i) chinese += "网";
  std::string want;
  for (int i = 0; i < 160; ++i) want += "网";
  // Each character is 3 bytes, so a cut at 160 bytes would keep 53 of them and a broken one. The
  // leading space is trimmed before counting; otherwise only 159 would remain.
  EXPECT_EQ(CompactMessage(" " + chinese), want);
  // Exactly at the limit nothing is cut.
  EXPECT_EQ(CompactMessage(std::string(160, 'a')), std::string(160, 'a'));
  EXPECT_EQ(CompactMessage(""), "");
}

}  // namespace
}  // namespace provisioning
