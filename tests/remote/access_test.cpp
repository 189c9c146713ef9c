#include "remote/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "testutil/private_mounts.h"
#include "testutil/status.h"

namespace remote {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A clock the tests move by hand.
class FakeClock {
 public:
  FakeClock()
      : now_(TimePoint(std::chrono::sys_days{std::chrono::year{2026} / 3 / 14}) + std::chrono::nanoseconds(123456789)) {
  }
  TimePoint Now() const {
    std::lock_guard l(mu_);
    return now_;
  }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard l(mu_);
    now_ += std::chrono::duration_cast<TimePoint::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
};

class AccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvix-remote-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dataDir_ = root_ + "/data/state";
    path_ = dataDir_ + "/controller.json";
    logger_ = std::make_shared<base::Logger>(base::Level::kDebug, [this](std::string_view line) {
      std::lock_guard l(logMu_);
      log_ += line;
    });
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  Options Opts() {
    return {.now = [this] { return clock_.Now(); }, .logger = logger_};
  }

  std::unique_ptr<Access> MustOpen(std::string_view name = "") {
    auto a = Open(path_, name, Opts());
    EXPECT_OK(a);
    return a.ok() ? std::move(a).value() : nullptr;
  }

  nlohmann::json ReadState() {
    auto data = base::ReadFile(path_);
    EXPECT_OK(data);
    return nlohmann::json::parse(data.value_or("null"));
  }

  std::string Log() {
    std::lock_guard l(logMu_);
    return log_;
  }

  static mode_t Mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  static std::string WrongCode(const std::string& code) {
    std::string w = code;
    w[0] = w[0] == '9' ? '0' : static_cast<char>(w[0] + 1);
    return w;
  }

  FakeClock clock_;
  std::string root_, dataDir_, path_;
  base::LoggerPtr logger_;
  std::mutex logMu_;
  std::string log_;
};

bool IsBase64URL(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
}

TEST_F(AccessTest, FreshDirectoryCreatesPrivateFile) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID().size(), 16u);
  EXPECT_TRUE(IsBase64URL(a->ID())) << a->ID();
  EXPECT_EQ(a->Name(), "ZelvixBot Controller");
  EXPECT_TRUE(a->Clients().empty());

  auto data = base::ReadFile(path_);
  ASSERT_OK(data);
  EXPECT_EQ(*data, "{\n  \"version\": 1,\n  \"id\": \"" + a->ID() + "\",\n  \"name\": \"ZelvixBot Controller\"\n}\n");
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(Mode(dataDir_), 0700u);
  EXPECT_EQ(Mode(root_ + "/data"), 0700u);

  const std::string code = a->PairingCode();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_TRUE(std::all_of(code.begin(), code.end(), ::isdigit)) << code;
  // The code is never written anywhere.
  EXPECT_THAT(*data, ::testing::Not(HasSubstr(code)));
}

// The id source decides a new identity's id and may replace a stored one;
// "" keeps the random form or the stored id, and its failure fails Open.
TEST_F(AccessTest, TheIdSourceGivesNewIdsAndMayReplaceStoredOnes) {
  std::vector<std::string> asked;
  std::string answer = "k1-aaaaaaaaaaaaaaaaaaaaaaaaaa";
  base::Error failure;
  auto opts = [&] {
    auto o = Opts();
    o.idSource = [&](std::string_view stored) -> base::Result<std::string> {
      asked.emplace_back(stored);
      if (!failure.ok()) return failure;
      return answer;
    };
    return o;
  };
  auto open = [&] {
    auto a = Open(path_, "", opts());
    EXPECT_OK(a);
    return a.ok() ? a.value()->ID() : std::string();
  };
  EXPECT_EQ(open(), "k1-aaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(ReadState()["id"], "k1-aaaaaaaaaaaaaaaaaaaaaaaaaa");
  // Keeping: the stored id stays, and the file is not rewritten.
  answer = "";
  auto before = base::ReadFile(path_);
  EXPECT_EQ(open(), "k1-aaaaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(base::ReadFile(path_).value_or(""), before.value_or("-"));
  // Replacing: the new id is stored, and the change is logged.
  answer = "k1-bbbbbbbbbbbbbbbbbbbbbbbbbb";
  EXPECT_EQ(open(), "k1-bbbbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(ReadState()["id"], "k1-bbbbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_THAT(Log(), HasSubstr("控制器 ID 已改为由密钥派生"));
  EXPECT_EQ(asked, (std::vector<std::string>{"", "k1-aaaaaaaaaaaaaaaaaaaaaaaaaa", "k1-aaaaaaaaaaaaaaaaaaaaaaaaaa"}));
  // A source that fails fails Open, for a stored id and for a new one.
  failure = base::Error::New("key unreadable");
  auto bad = Open(path_, "", opts());
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), HasSubstr("key unreadable"));
  fs::remove(path_);
  bad = Open(path_, "", opts());
  ASSERT_FALSE(bad.ok());
  EXPECT_FALSE(fs::exists(path_));
  // "" for a new identity: the random form.
  failure = {};
  answer = "";
  std::string random = open();
  EXPECT_EQ(random.size(), 16u);
  EXPECT_TRUE(IsBase64URL(random)) << random;
}

TEST_F(AccessTest, ReopenHandlesNameArgument) {
  struct Case {
    const char* label;
    const char* first;
    const char* second;
    const char* wantName;
    bool rewritten;
  };
  const Case cases[] = {
      {"no name keeps stored", "Lab bench", "", "Lab bench", false},
      {"same name leaves file", "Lab bench", "Lab bench", "Lab bench", false},
      {"same after normalising leaves file", "Lab bench", "  Lab bench\x01 ", "Lab bench", false},
      {"new name rewrites", "Lab bench", "Line 3", "Line 3", true},
      {"blank name means default", "Lab bench", "   ", "ZelvixBot Controller", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_ + "/data");
    std::string id;
    {
      auto a = MustOpen(c.first);
      ASSERT_TRUE(a);
      id = a->ID();
      ASSERT_OK(a->Pair("10.0.0.9", a->PairingCode(), "phone"));
    }
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    auto b = MustOpen(c.second);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->ID(), id);
    EXPECT_EQ(b->Name(), c.wantName);
    EXPECT_EQ(b->Clients().size(), 1u);
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // An atomic replacement always gives the file a new inode.
    EXPECT_EQ(before.st_ino != after.st_ino, c.rewritten);
    auto j = ReadState();
    EXPECT_EQ(j["name"], c.wantName);
    EXPECT_EQ(j["id"], id);
    EXPECT_EQ(j["clients"].size(), 1u);
  }
}

TEST_F(AccessTest, RejectsBadFiles) {
  struct Case {
    const char* label;
    std::string content;
    std::string want;  // exact text, or a prefix when it ends with ": "
  };
  const Case cases[] = {
      {"version 2", R"({"version":2,"id":"abcdefghijklmnop","name":"x"})", "控制服务状态版本无效: 2"},
      {"version missing", R"({"id":"abcdefghijklmnop","name":"x"})", "控制服务状态版本无效: 0"},
      {"negative version", R"({"version":-7,"id":"abcdefghijklmnop"})", "控制服务状态版本无效: -7"},
      {"blank id", R"({"version":1,"id":"  ","name":"x"})", "控制服务状态版本无效: 1"},
      {"truncated", R"({"version":1,"id":)", "解析控制服务状态: "},
      {"not an object", "[1,2]", "解析控制服务状态: "},
      {"version as text", R"({"version":"1","id":"abcdefghijklmnop"})", "解析控制服务状态: "},
      {"fractional version", R"({"version":1.5,"id":"abcdefghijklmnop"})", "解析控制服务状态: "},
      {"bad time", R"({"version":1,"id":"abcdefghijklmnop","clients":[{"createdAt":"yesterday"}]})",
       "解析控制服务状态: "},
      {"clients not a list", R"({"version":1,"id":"abcdefghijklmnop","clients":{}})", "解析控制服务状态: "},
      {"empty file", "", "解析控制服务状态: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::create_directories(dataDir_);
    ASSERT_OK(base::WriteFile(path_, c.content, 0600));
    auto a = Open(path_, "", Opts());
    ASSERT_FALSE(a.ok());
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(a.error().Text(), StartsWith(c.want));
      EXPECT_GT(a.error().Text().size(), c.want.size());
    } else {
      EXPECT_EQ(a.error().Text(), c.want);
    }
    // A rejected file is left exactly as it was.
    EXPECT_EQ(base::ReadFile(path_).value_or("?"), c.content);
  }
}

TEST_F(AccessTest, OpenPathAndReadFailures) {
  for (const char* p : {"", "   ", "\t\n"}) {
    auto a = Open(p, "", Opts());
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Text(), "控制服务状态文件路径不能为空");
  }
  fs::create_directories(path_);  // the state path is a directory
  auto a = Open(path_, "", Opts());
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.error().Text(), StartsWith("读取控制服务状态: "));
}

TEST_F(AccessTest, LoadsMembersInAnyLetterCaseAndFillsBlankName) {
  fs::create_directories(dataDir_);
  const std::string content =
      R"({"VERSION":1,"Id":"abcdefghijklmnop","name":" ","extra":true,)"
      R"("Clients":[{"ID":"cccccccccccccccc","Name":"tab","CreatedAt":"2026-01-02T03:04:05.25+08:00",)"
      R"("TOKENHASH":")" +
      TokenHash("tok") + R"("}]})";
  ASSERT_OK(base::WriteFile(path_, content, 0600));
  auto a = MustOpen();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ID(), "abcdefghijklmnop");
  EXPECT_EQ(a->Name(), "ZelvixBot Controller");
  auto auth = a->Authenticate("tok");
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->id, "cccccccccccccccc");
  EXPECT_EQ(FormatTime(auth->createdAt), "2026-01-01T19:04:05.25Z");
  // The blank name was replaced on disk, in the canonical member spelling.
  auto j = ReadState();
  EXPECT_EQ(j["name"], "ZelvixBot Controller");
  EXPECT_EQ(j["clients"][0]["createdAt"], "2026-01-01T19:04:05.25Z");
  EXPECT_FALSE(j.contains("extra"));
}

TEST_F(AccessTest, PairingCodeIsUniformDrawFromRandomSource) {
  // The first draw lies in the biased tail above the largest multiple of one
  // million and must be thrown away; the second gives 42.
  std::vector<std::vector<uint8_t>> draws = {
      std::vector<uint8_t>(12, 7),  // controller id
      {0xFF, 0xF1, 0x3D, 0x80},     // 4294000000: first value of the tail, rejected
      {0x00, 0x00, 0x00, 0x2A},
  };
  size_t next = 0;
  auto source = [&](std::span<uint8_t> out) -> base::Error {
    if (next >= draws.size()) return SystemRandom(out);
    const auto& d = draws[next++];
    EXPECT_EQ(d.size(), out.size());
    std::copy(d.begin(), d.end(), out.begin());
    return base::Error();
  };
  auto opts = Opts();
  opts.random = source;
  auto a = Open(path_, "", opts);
  ASSERT_OK(a);
  EXPECT_EQ((*a)->ID(), "BwcHBwcHBwcHBwcH");
  EXPECT_EQ((*a)->PairingCode(), "000042");
  EXPECT_EQ(next, 3u);

  // Boundary: the largest accepted draw maps to 999999.
  draws.assign(1, std::vector<uint8_t>{0xFF, 0xF1, 0x3D, 0x7F});  // 4293999999
  next = 0;
  auto b = Open(path_, "", opts);
  ASSERT_OK(b);
  EXPECT_EQ((*b)->PairingCode(), "999999");
  EXPECT_EQ(next, 1u);
}

TEST_F(AccessTest, RandomSourceFailuresAreReported) {
  const base::Error boom = base::Error::New("boom");
  struct Case {
    const char* label;
    int failOnCall;  // 0-based call that fails
    bool existing;
    const char* want;
  };
  const Case cases[] = {
      {"controller id", 0, false, "生成控制服务 ID: boom"},
      {"pairing code of a new identity", 1, false, "生成配对码: boom"},  // id, code
      {"pairing code of an existing identity", 0, true, "生成配对码: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_ + "/data");
    if (c.existing) {
      ASSERT_TRUE(MustOpen());
    }
    int calls = 0;
    auto opts = Opts();
    opts.random = [&](std::span<uint8_t> out) -> base::Error {
      if (calls++ == c.failOnCall) return boom;
      return SystemRandom(out);
    };
    auto a = Open(path_, "", opts);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Text(), c.want);
    EXPECT_TRUE(base::Is(a.error(), boom));
  }

  // During pairing: id first, then the token; nothing is stored.
  fs::remove_all(root_ + "/data");
  int calls = 0;
  int failAt = -1;
  auto opts = Opts();
  opts.random = [&](std::span<uint8_t> out) -> base::Error {
    if (calls++ == failAt) return boom;
    return SystemRandom(out);
  };
  auto a = Open(path_, "", opts);
  ASSERT_OK(a);
  for (auto [offset, want] : {std::pair{0, "生成客户端 ID: boom"}, std::pair{1, "生成客户端令牌: boom"}}) {
    failAt = calls + offset;
    auto cred = (*a)->Pair("10.1.1.1", (*a)->PairingCode(), "x");
    ASSERT_FALSE(cred.ok());
    EXPECT_EQ(cred.error().Text(), want);
    EXPECT_TRUE((*a)->Clients().empty());
  }
  EXPECT_FALSE(ReadState().contains("clients"));
}

TEST_F(AccessTest, PairAuthenticateAndPersist) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  auto cred = a->Pair(" 192.168.1.20 ", "  " + a->PairingCode() + "\t", "  Alice's phone ");
  ASSERT_OK(cred);
  EXPECT_EQ(cred->token.size(), 43u);
  EXPECT_TRUE(IsBase64URL(cred->token));
  EXPECT_EQ(cred->client.id.size(), 16u);
  EXPECT_TRUE(IsBase64URL(cred->client.id));
  EXPECT_EQ(cred->client.name, "Alice's phone");
  EXPECT_EQ(cred->client.createdAt, clock_.Now());

  nlohmann::ordered_json j = *cred;
  EXPECT_EQ(j.dump(), R"({"client":{"id":")" + cred->client.id +
                          R"(","name":"Alice's phone","createdAt":"2026-03-14T00:00:00.123456789Z"},"token":")" +
                          cred->token + R"("})");

  // Only the hash reaches the disk.
  auto data = base::ReadFile(path_);
  ASSERT_OK(data);
  EXPECT_THAT(*data, ::testing::Not(HasSubstr(cred->token)));
  auto state = nlohmann::ordered_json::parse(*data);
  ASSERT_EQ(state["clients"].size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : state["clients"][0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "createdAt", "tokenHash"));
  EXPECT_EQ(state["clients"][0]["tokenHash"], TokenHash(cred->token));
  EXPECT_EQ(state["clients"][0]["createdAt"], "2026-03-14T00:00:00.123456789Z");

  std::string changed = cred->token;
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  struct Case {
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {cred->token, true},
      {"  " + cred->token + " \n", true},
      {changed, false},
      {cred->token.substr(0, 42), false},
      {cred->token + "A", false},
      {"", false},
      {"   ", false},
      {TokenHash(cred->token), false},  // the stored hash is not a token
      {std::string("\0\xff\xfe garbage", 11), false},
  };
  auto b = MustOpen();  // a second instance reading the same file
  for (auto* acc : {a.get(), b.get()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.token);
      auto got = acc->Authenticate(c.token);
      ASSERT_EQ(got.has_value(), c.ok);
      if (c.ok) {
        EXPECT_EQ(*got, cred->client);
      }
    }
  }
  EXPECT_EQ(b->Clients(), std::vector<Client>{cred->client});
  // The code stays after a pairing; a new process draws a new one.
  EXPECT_OK(a->Pair("192.168.1.21", a->PairingCode(), ""));
  EXPECT_EQ(a->Clients().back().name, "Mobile client");
}

TEST_F(AccessTest, AttemptLimitsPerSource) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  const std::string code = a->PairingCode();
  const std::string wrong = WrongCode(code);
  const std::string attacker = "203.0.113.5";

  for (int i = 1; i <= 4; ++i) {
    auto r = a->Pair(attacker, wrong, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "配对码无效") << "attempt " << i;
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidPairingCode));
    clock_.Advance(seconds(5));
  }
  auto fifth = a->Pair(attacker, wrong, "");
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error().Text(), "配对尝试过多，请稍后重试");
  EXPECT_TRUE(base::Is(fifth.error(), ErrTooManyPairingAttempts));

  // Blocked: even the right code, from the same source spelled with blanks.
  for (auto src : {attacker, " " + attacker + " "}) {
    auto r = a->Pair(src, code, "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrTooManyPairingAttempts));
  }
  // Other sources are not affected.
  auto other = a->Pair("203.0.113.6", wrong, "");
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(base::Is(other.error(), ErrInvalidPairingCode));
  EXPECT_OK(a->Pair("203.0.113.6", code, ""));

  clock_.Advance(seconds(299));
  EXPECT_TRUE(base::Is(a->Pair(attacker, code, "").error(), ErrTooManyPairingAttempts));
  clock_.Advance(seconds(1));  // exactly 300 s after the block
  auto after = a->Pair(attacker, code, "late");
  ASSERT_OK(after);
  EXPECT_EQ(a->Clients().size(), 2u);
}

TEST_F(AccessTest, AttemptWindowScenarios) {
  struct Step {
    int advanceSeconds;
    bool right;
    const base::Error* want;  // nullptr: success
  };
  const base::Error* kInvalid = &ErrInvalidPairingCode;
  const base::Error* kBlocked = &ErrTooManyPairingAttempts;
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"window expires after 60 s",
       {{0, false, kInvalid},
        {1, false, kInvalid},
        {1, false, kInvalid},
        {1, false, kInvalid},
        {61, false, kInvalid},
        {0, false, kInvalid},
        {0, false, kInvalid},
        {0, false, kInvalid},
        {0, false, kBlocked}}},
      {"fifth failure exactly 60 s after the first still counts",
       {{0, false, kInvalid}, {0, false, kInvalid}, {0, false, kInvalid}, {0, false, kInvalid}, {60, false, kBlocked}}},
      {"right code clears failures",
       {{0, false, kInvalid},
        {0, false, kInvalid},
        {0, false, kInvalid},
        {0, false, kInvalid},
        {0, true, nullptr},
        {0, false, kInvalid},
        {0, false, kInvalid},
        {0, false, kInvalid},
        {0, false, kInvalid},
        {0, false, kBlocked}}},
      {"attempts while blocked are not counted",
       {{0, false, kInvalid},
        {0, false, kInvalid},
        {0, false, kInvalid},
        {0, false, kInvalid},
        {0, false, kBlocked},
        {100, false, kBlocked},
        {100, false, kBlocked},
        {100, false, kInvalid},
        {0, true, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_ + "/data");
    auto a = MustOpen();
    ASSERT_TRUE(a);
    const std::string code = a->PairingCode();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      clock_.Advance(seconds(s.advanceSeconds));
      auto r = a->Pair("", s.right ? code : WrongCode(code), "");
      if (s.want == nullptr) {
        EXPECT_OK(r);
      } else {
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(base::Is(r.error(), *s.want)) << r.error().Text();
      }
    }
  }
}

TEST_F(AccessTest, GlobalFailureBudgetReplacesTheCodeAndClosesPairing) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  const std::string code = a->PairingCode();
  auto paired = a->Pair("192.0.2.1", code, "phone");
  ASSERT_OK(paired);

  // Many sources, one guess each: the per-source rule never triggers.
  for (int i = 1; i < kGlobalFailureBudget; ++i) {
    auto r = a->Pair("2001:db8:" + std::to_string(i) + "::1", WrongCode(code), "");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidPairingCode)) << "guess " << i << ": " << r.error().Text();
    clock_.Advance(seconds(60));
  }
  auto last = a->Pair("2001:db8:ffff::1", WrongCode(code), "");
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(base::Is(last.error(), ErrTooManyPairingAttempts)) << last.error().Text();

  const std::string fresh = a->PairingCode();
  EXPECT_EQ(fresh.size(), 6u);
  EXPECT_NE(fresh, code) << "the code everybody guessed at is gone";
  EXPECT_THAT(Log(), HasSubstr("配对失败次数过多，已更换配对码并暂停配对"));
  EXPECT_THAT(Log(), Not(HasSubstr(code)));
  EXPECT_THAT(Log(), Not(HasSubstr(fresh)));

  // Closed for everybody until the hour that began with the first failure
  // is over, even with the right code and from a new source.
  EXPECT_TRUE(base::Is(a->Pair("192.0.2.77", fresh, "").error(), ErrTooManyPairingAttempts));
  clock_.Advance(kGlobalFailureWindow - seconds(60) * kGlobalFailureBudget - seconds(1));
  EXPECT_TRUE(base::Is(a->Pair("192.0.2.77", fresh, "").error(), ErrTooManyPairingAttempts));
  clock_.Advance(seconds(61));
  EXPECT_TRUE(base::Is(a->Pair("192.0.2.77", code, "").error(), ErrInvalidPairingCode)) << "the old code stays dead";
  auto again = a->Pair("192.0.2.78", fresh, "tablet");
  EXPECT_OK(again);

  // Tokens issued before stay valid.
  EXPECT_TRUE(a->Authenticate(paired->token).has_value());
}

TEST_F(AccessTest, WrongCodesOfEveryShape) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  const std::string code = a->PairingCode();
  const std::vector<std::string> wrong = {"",
                                          code.substr(0, 5),
                                          code + "0",
                                          WrongCode(code),
                                          " " + code.substr(1),
                                          "abcdef",
                                          std::string(6, '\0'),
                                          code.substr(0, 3) + " " + code.substr(3)};
  // Many sources, four failures each: nobody is blocked.
  for (int src = 0; src < 50; ++src) {
    for (const auto& w : wrong) {
      if (w == code) continue;
      std::string source = "198.51.100." + std::to_string(src);
      auto r = a->Pair(source, w, "");
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(base::Is(r.error(), ErrInvalidPairingCode) || base::Is(r.error(), ErrTooManyPairingAttempts));
    }
  }
  EXPECT_TRUE(a->Clients().empty());
}

TEST_F(AccessTest, ClientLimitAndRevoke) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  std::vector<Credential> creds;
  for (size_t i = 0; i < kMaxClients; ++i) {
    auto c = a->Pair("10.0.0.1", a->PairingCode(), "c" + std::to_string(i));
    ASSERT_OK(c) << i;
    creds.push_back(*c);
  }
  auto full = a->Pair("10.0.0.1", a->PairingCode(), "extra");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Text(), "已配对客户端数量已达上限");
  EXPECT_TRUE(base::Is(full.error(), ErrClientLimit));
  // A full list does not hide a wrong code.
  EXPECT_TRUE(base::Is(a->Pair("10.0.0.1", WrongCode(a->PairingCode()), "").error(), ErrInvalidPairingCode));

  auto unknown = a->Revoke("no-such-client");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.Text(), "已配对客户端不存在");
  EXPECT_TRUE(base::Is(unknown, ErrClientNotFound));
  // Ids match exactly.
  EXPECT_TRUE(base::Is(a->Revoke(" " + creds[5].client.id), ErrClientNotFound));

  ASSERT_OK(a->Revoke(creds[5].client.id));
  EXPECT_FALSE(a->Authenticate(creds[5].token).has_value());
  EXPECT_TRUE(a->Authenticate(creds[6].token).has_value());
  auto clients = a->Clients();
  ASSERT_EQ(clients.size(), kMaxClients - 1);
  EXPECT_EQ(clients[4].id, creds[4].client.id);
  EXPECT_EQ(clients[5].id, creds[6].client.id);  // order kept

  auto again = a->Pair("10.0.0.1", a->PairingCode(), "extra");
  ASSERT_OK(again);
  EXPECT_EQ(a->Clients().back().name, "extra");

  auto b = MustOpen();
  EXPECT_EQ(b->Clients(), a->Clients());
  EXPECT_FALSE(b->Authenticate(creds[5].token).has_value());
  EXPECT_TRUE(base::Is(b->Revoke(creds[5].client.id), ErrClientNotFound));
}

TEST_F(AccessTest, ConcurrentPairingsRespectTheLimit) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  const std::string code = a->PairingCode();
  std::atomic<int> ok{0}, full{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 6; ++i) {
        auto r = a->Pair("10.0.0." + std::to_string(t), code, "t");
        if (r.ok()) {
          ++ok;
          EXPECT_TRUE(a->Authenticate(r->token).has_value());
        } else if (base::Is(r.error(), ErrClientLimit)) {
          ++full;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
  EXPECT_EQ(full.load(), 16);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(ReadState()["clients"].size(), 32u);
}

TEST(NormalizeNameTest, Cases) {
  std::string hundred;
  std::string sixtyFour;
  for (int i = 0; i < 100; ++i) {
    hundred += "机";
    if (i < 64) sixtyFour += "机";
  }
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"Alice", "Alice"},
      {"  Alice  ", "Alice"},
      {"", "Mobile client"},
      {"\x01\x02 \t\r\n \x7f", "Mobile client"},
      {"\xc2\x85\xc2\xa0\xe3\x80\x80", "Mobile client"},  // U+0085 removed, NBSP and ideographic space trimmed
      {"Al\x1bice\xc2\x9f", "Alice"},
      {"a\tb", "ab"},  // tab is a control character and goes first
      {hundred, sixtyFour},
      {std::string(100, 'x'), std::string(64, 'x')},
      {" " + std::string(70, 'y'), std::string(64, 'y')},
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"手机 🤖", "手机 🤖"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    EXPECT_EQ(NormalizeName(c.in, "Mobile client"), c.want);
  }
}

TEST(HelpersTest, TimeRoundTripAndEncodings) {
  struct TimeCase {
    const char* in;
    const char* canonical;
  };
  const TimeCase times[] = {
      {"2026-03-14T00:00:00Z", "2026-03-14T00:00:00Z"},
      {"2026-03-14T00:00:00.500000000Z", "2026-03-14T00:00:00.5Z"},
      {"2026-03-14T08:30:00.000000001+08:30", "2026-03-14T00:00:00.000000001Z"},
      {"1999-12-31T23:59:59.999-01:00", "2000-01-01T00:59:59.999Z"},
  };
  for (const auto& t : times) {
    auto p = ParseTime(t.in);
    ASSERT_OK(p) << t.in;
    EXPECT_EQ(FormatTime(*p), t.canonical);
  }
  for (const char* bad :
       {"", "2026-03-14", "2026-03-14 00:00:00Z", "2026-13-14T00:00:00Z", "2026-02-30T00:00:00Z", "2026-03-14T00:00:00",
        "2026-03-14T00:00:00.Z", "2026-03-14T00:00:00Zjunk",
        // An offset cut short, and years a clock time point cannot hold.
        "2026-03-14T00:00:00+1:2", "1600-01-01T00:00:00Z", "2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseTime(bad).ok()) << bad;
  }

  EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Breaks the data directory in a way that even root cannot write through,
// runs op, and checks that memory still agrees with the file afterwards.
TEST_F(AccessTest, FailedWritesLeaveStateUnchanged) {
  struct Case {
    const char* label;
    std::function<void(const std::string& dir, const std::string& path)> sabotage;
    std::string wantPrefix;
  };
  const std::vector<Case> cases = {
      {"data directory replaced by a file",
       [](const std::string& dir, const std::string&) {
         fs::rename(dir, dir + ".moved");
         ASSERT_OK(base::WriteFile(dir, "not a directory", 0644));
       },
       "创建控制服务数据目录: mkdir "},
      {"state file replaced by a directory",
       [](const std::string&, const std::string& path) {
         fs::rename(path, path + ".moved");
         fs::create_directories(path + "/occupied");
       },
       "替换控制服务状态: rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(root_ + "/data");
    auto a = MustOpen();
    ASSERT_TRUE(a);
    auto first = a->Pair("10.2.0.1", a->PairingCode(), "first");
    ASSERT_OK(first);
    const auto before = a->Clients();

    c.sabotage(dataDir_, path_);

    auto pair = a->Pair("10.2.0.1", a->PairingCode(), "second");
    ASSERT_FALSE(pair.ok());
    EXPECT_THAT(pair.error().Text(), StartsWith(c.wantPrefix));
    EXPECT_EQ(a->Clients(), before);

    auto revoke = a->Revoke(first->client.id);
    ASSERT_FALSE(revoke.ok());
    EXPECT_THAT(revoke.Text(), StartsWith(c.wantPrefix));
    EXPECT_EQ(a->Clients(), before);
    EXPECT_TRUE(a->Authenticate(first->token).has_value());

    // Nothing half-written stays behind.
    if (fs::is_directory(dataDir_)) {
      for (const auto& e : fs::directory_iterator(dataDir_)) {
        EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith(".tmp-")));
      }
    }

    // Repair: the next operations write again and the file matches memory.
    fs::remove_all(dataDir_);
    if (fs::exists(dataDir_ + ".moved")) fs::rename(dataDir_ + ".moved", dataDir_);
    if (fs::exists(path_ + ".moved")) fs::rename(path_ + ".moved", path_);
    auto later = a->Pair("10.2.0.1", a->PairingCode(), "third");
    ASSERT_OK(later);
    auto b = MustOpen();
    EXPECT_EQ(b->Clients(), a->Clients());
    ASSERT_EQ(b->Clients().size(), 2u);
    EXPECT_EQ(b->Clients()[1].name, "third");
  }

  // A path where nothing can be created, not even by root.
  auto p = Open("/proc/zelvix-remote-test/controller.json", "", Opts());
  ASSERT_FALSE(p.ok());
  EXPECT_THAT(p.error().Text(), StartsWith("创建控制服务数据目录: mkdir /proc/zelvix-remote-test: "));
}

// The identity file is replaced whole or not at all: where the rename is
// refused although the file itself could be rewritten (a file mounted over
// the state file), the operation fails and the file keeps every byte. A
// rewrite in place could have been cut short by a crash, losing the
// controller's identity and every pairing.
TEST_F(AccessTest, RefusedRenameNeverRewritesTheIdentityFileInPlace) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  auto first = a->Pair("10.2.0.1", a->PairingCode(), "first");
  ASSERT_OK(first);
  const std::string content = base::ReadFile(path_).value_or("");
  auto failure = testutil::InPrivateMounts([&]() -> std::string {
    if (std::string e = testutil::BindMount(path_, path_, false); !e.empty()) return e;
    const auto before = a->Clients();
    auto pair = a->Pair("10.2.0.1", a->PairingCode(), "second");
    if (pair.ok()) return "the pairing was stored by rewriting the file in place";
    if (pair.error().Text().rfind("替换控制服务状态: rename ", 0) != 0) return "wrong error: " + pair.error().Text();
    if (a->Clients() != before) return "memory changed";
    if (base::ReadFile(path_).value_or("?") != content) return "the file changed";
    return "";
  });
  if (!failure) GTEST_SKIP() << "no private mount namespace for this test";
  EXPECT_EQ(*failure, "");
  EXPECT_EQ(base::ReadFile(path_).value_or("?"), content);
}

TEST_F(AccessTest, UnstorableNameChangeStopsOpen) {
  ASSERT_TRUE(MustOpen("old"));
  const std::string content = base::ReadFile(path_).value_or("");
  // A file size limit of one byte fails the write of the new state (even for
  // root); loading only reads.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = before;
  tiny.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  auto a = Open(path_, "new", Opts());
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.error().Text(), StartsWith("写入控制服务状态: write "));
  EXPECT_EQ(base::ReadFile(path_).value_or("?"), content);
  EXPECT_EQ(MustOpen()->Name(), "old");
}

TEST_F(AccessTest, SecretsNeverReachTheLog) {
  auto a = MustOpen();
  ASSERT_TRUE(a);
  const std::string code = a->PairingCode();
  std::vector<std::string> errors;
  // A full run: failures up to a block, a pairing elsewhere, authentication
  // with right and wrong tokens, revocation.
  for (int i = 0; i < 6; ++i) {
    auto r = a->Pair("203.0.113.9", WrongCode(code), "mallory");
    errors.push_back(r.error().Text());
  }
  auto cred = a->Pair("192.168.5.5", code, "tablet");
  ASSERT_OK(cred);
  EXPECT_TRUE(a->Authenticate(cred->token).has_value());
  EXPECT_FALSE(a->Authenticate(cred->token + "x").has_value());
  errors.push_back(a->Revoke("nope").Text());
  EXPECT_OK(a->Revoke(cred->client.id));

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("203.0.113.9"));  // the log did record the run
  for (const std::string& secret : {code, WrongCode(code), cred->token, TokenHash(cred->token)}) {
    EXPECT_THAT(log, ::testing::Not(HasSubstr(secret)));
    for (const auto& e : errors) EXPECT_THAT(e, ::testing::Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace remote
