// The cloud store on SQLite and on PostgreSQL: accounts, sessions, codes,
// controllers and shares, with a clock the tests move by hand. One table of
// tests runs against both; what only one backend has (the file and its lock;
// several processes sharing one server) has its own fixture.
#include "cloud/store.h"
#include "cloudprotocol/device_id.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/thread_annotations.h"
#include "cloud/test_key.h"
#include "cloud/test_servers.h"
#include "testutil/status.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloud::Account;

constexpr const char* kPassword = "correct horse battery";

enum class Backend { kSQLite, kPostgres };

class StoreFixture : public ::testing::Test {
 protected:
  virtual Backend backend() const = 0;

  void SetUp() override {
    char tmpl[] = "/tmp/zelvix-cloud-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    now_ = cloud::Time(std::chrono::seconds(1'800'000'000));
    if (backend() == Backend::kPostgres) {
      // One server per test program, one fresh database per test.
      if (!pg_) {
        pg_ = new cloudtest::PgServer();
        pgStartError_ = pg_->Start();
      }
      ASSERT_OK(pgStartError_) << "PostgreSQL test server: " << pgStartError_.Text();
      static int databases = 0;
      auto url = pg_->CreateDatabase("store_" + std::to_string(++databases));
      ASSERT_OK(url);
      url_ = *url;
    }
    Open();
  }
  void TearDown() override {
    if (store_) store_->Close().Ignore();
    store_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void TearDownTestSuite() {
    delete pg_;
    pg_ = nullptr;
  }

  cloud::StoreOptions Options(std::function<base::Error(std::string_view)> beforeCommit = nullptr) {
    cloud::StoreOptions o;
    o.now = [this] { return now_.load(); };
    o.beforeCommit = std::move(beforeCommit);
    return o;
  }

  base::Result<cloud::StorePtr> OpenAnother(cloud::StoreOptions o) {
    return backend() == Backend::kSQLite ? cloud::OpenStore(path(), std::move(o))
                                         : cloud::OpenPostgresStore(url_, std::move(o));
  }

  void Open(std::function<base::Error(std::string_view)> beforeCommit = nullptr) {
    if (store_) store_->Close().Ignore();
    auto s = OpenAnother(Options(std::move(beforeCommit)));
    ASSERT_OK(s);
    store_ = *s;
  }

  std::string path() const { return root_ + "/data/cloud.db"; }

  // Runs one statement on the store's data directly (the store closed), as
  // an earlier version of the program would have left it; params are bound
  // as blobs / bytea.
  void RawExec(const std::string& sql, std::vector<std::string> params = {}) {
    if (backend() == Backend::kSQLite) {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      std::string q = sql;
      for (size_t i = 1; i <= params.size(); ++i) {
        auto at = q.find("$" + std::to_string(i));
        if (at != std::string::npos) q.replace(at, 2, "?");
      }
      sqlite3_stmt* st = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      for (size_t i = 0; i < params.size(); ++i) {
        sqlite3_bind_blob(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()),
                          SQLITE_TRANSIENT);
      }
      EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
      sqlite3_finalize(st);
      sqlite3_close(db);
      return;
    }
    PGconn* c = PQconnectdb(url_.c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const auto& p : params) {
      values.push_back(p.data());
      lengths.push_back(static_cast<int>(p.size()));
      formats.push_back(1);
    }
    PGresult* r = PQexecParams(c, sql.c_str(), static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                               formats.data(), 0);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
    PQclear(r);
    PQfinish(c);
  }

  static std::string Hex(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    return out;
  }

  // Runs SQL on the store's database behind its back (the store closed),
  // as an older program would have left it. "HEX(x)" in sql stands for a
  // byte string literal given in hexadecimal. The first column of the first
  // row, if any.
  std::string RawSQL(std::string sql) {
    for (size_t at; (at = sql.find("HEX(")) != std::string::npos;) {
      size_t end = sql.find(')', at);
      std::string h = sql.substr(at + 4, end - at - 4);
      sql.replace(at, end - at + 1, backend() == Backend::kSQLite ? "X'" + h + "'" : "decode('" + h + "','hex')");
    }
    std::string out;
    if (backend() == Backend::kSQLite) {
      sqlite3* db = nullptr;
      EXPECT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
      sqlite3_stmt* st = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db);
      int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        out.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
      } else {
        EXPECT_EQ(rc, SQLITE_DONE) << sql << sqlite3_errmsg(db);
      }
      sqlite3_finalize(st);
      sqlite3_close(db);
      return out;
    }
    PGconn* c = PQconnectdb(url_.c_str());
    EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexecParams(c, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
    auto st = PQresultStatus(r);
    EXPECT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << sql << PQerrorMessage(c);
    if (st == PGRES_TUPLES_OK && PQntuples(r) > 0) out.assign(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
    PQclear(r);
    PQfinish(c);
    return out;
  }

  Account Admin() {
    auto created = store_->EnsureBootstrapAdmin("admin", "admin", kPassword);
    EXPECT_OK(created);
    auto s = store_->Login("admin", kPassword);
    EXPECT_OK(s);
    return s->account;
  }

  // A new operator account through an invite of the administrator.
  Account Operator(const Account& admin, const std::string& name) {
    auto invite = store_->CreateAccountInvite(24h, admin);
    EXPECT_OK(invite);
    auto s = store_->Register(name, "", kPassword, invite->code);
    EXPECT_OK(s);
    return s->account;
  }

  cloud::DeviceCredential Enroll(const Account& owner, const std::string& id, const cloudtest::TestKey* key = nullptr) {
    auto code = store_->CreateDeviceEnrollment(owner);
    EXPECT_OK(code);
    auto cred = store_->EnrollDevice(code->code, id, "Hand", "linux", "amd64", "v1",
                                     key ? key->Proof(code->code, id) : cloud::DeviceProof{});
    EXPECT_OK(cred);
    return cred.ok() ? *cred : cloud::DeviceCredential{};
  }

  // A member of id through a share code of its owner with role.
  void Share(const Account& owner, const std::string& id, const Account& to, const char* role) {
    auto share = store_->CreateDeviceShare(id, owner, role);
    ASSERT_OK(share);
    auto claimed = store_->ClaimDeviceShare(share->code, to);
    ASSERT_OK(claimed);
    EXPECT_EQ(claimed->role, role);
  }

  std::string RoleOf(const Account& a, const std::string& id) {
    auto d = store_->DeviceForAccount(a.id, id);
    EXPECT_OK(d);
    return d.ok() && d->has_value() ? (*d)->role : "";
  }

  // Whether the store tells id with secret that it was removed.
  bool Removed(const std::string& id, const std::string& secret) {
    auto r = store_->DeviceRemoved(id, secret);
    EXPECT_OK(r);
    return r.ok() && *r;
  }

  std::string root_;
  std::string url_;  // PostgreSQL: this test's database
  std::atomic<cloud::Time> now_;
  cloud::StorePtr store_;
  static inline cloudtest::PgServer* pg_ = nullptr;
  static inline base::Error pgStartError_;
};

class StoreTest : public StoreFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend backend() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values(Backend::kSQLite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::kSQLite ? "SQLite" : "PostgreSQL";
                         });

// The file, its permissions and its lock.
class SQLiteStoreTest : public StoreFixture {
 protected:
  Backend backend() const override { return Backend::kSQLite; }
};

// Several processes (cloud nodes) on one server.
class PostgresStoreTest : public StoreFixture {
 protected:
  Backend backend() const override { return Backend::kPostgres; }
};

TEST(StoreValidation, UsernamesPasswordsAndNormalisation) {
  EXPECT_EQ(cloud::NormalizeUsername("  Alice.Smith@Example  "), "alice.smith@example");
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"abc", true},
      {"ab", false},
      {"a.b", true},
      {".abc", false},
      {"_abc", false},
      {"abc_def+x-y@z", true},
      {"abc def", false},
      {"中文名字", false},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"0ab", true},
      {"a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = cloud::ValidateUsername(c.name);
    EXPECT_EQ(err.ok(), c.ok);
    if (!err.ok()) {
      EXPECT_EQ(err.Text(), "用户名需为 3-64 位字母、数字或 ._@+-");
    }
  }
  EXPECT_EQ(cloud::ValidatePassword(std::string(9, 'x')).Text(), "密码长度需为 10-256 位");
  EXPECT_OK(cloud::ValidatePassword(std::string(10, 'x')));
  EXPECT_OK(cloud::ValidatePassword(std::string(256, 'x')));
  EXPECT_FALSE(cloud::ValidatePassword(std::string(257, 'x')).ok());
}

TEST(StoreValidation, TokensHashesAndTimes) {
  auto t = cloud::RandomToken(32);
  ASSERT_OK(t);
  EXPECT_EQ(t->size(), 43u);
  EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(cloud::RandomToken(24)->size(), 32u);
  EXPECT_EQ(cloud::RandomToken(12)->size(), 16u);
  EXPECT_NE(*cloud::RandomToken(32), *cloud::RandomToken(32));
  EXPECT_EQ(cloud::TokenHash("  abc \n"), cloud::SHA256("abc"));
  EXPECT_EQ(base::Base64Encode(cloud::SHA256("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");

  const std::pair<cloud::Time, std::string> times[] = {
      {cloud::Time(std::chrono::seconds(1'800'000'000)), "2027-01-15T08:00:00Z"},
      {cloud::Time(std::chrono::seconds(1'800'000'000) + 500ms), "2027-01-15T08:00:00.5Z"},
      {cloud::Time(std::chrono::seconds(1'800'000'000) + 1234ns), "2027-01-15T08:00:00.000001234Z"},
  };
  for (const auto& [tp, text] : times) {
    EXPECT_EQ(cloud::FormatTime(tp), text);
    auto back = cloud::ParseTime(text);
    ASSERT_OK(back);
    EXPECT_EQ(*back, tp);
  }
  EXPECT_EQ(*cloud::ParseTime("2027-01-15T09:00:00+01:00"), times[0].first);
  for (const char* bad : {"yesterday", "2027-01-15T09:00:00", "2027-02-29T00:00:00Z",
                          // An offset cut short must not be read past its end; years a
                          // clock time point cannot hold must not wrap round.
                          "2027-01-15T09:00:00+1:2", "2027-01-15T09:00:00+01", "1600-01-01T00:00:00Z",
                          "2263-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(cloud::ParseTime(bad).ok()) << bad;
  }

  nlohmann::ordered_json d = cloud::Device{"ctrl-0001", "Hand", "", "", "", times[0].first, ""};
  EXPECT_EQ(d.dump(), R"({"id":"ctrl-0001","name":"Hand","createdAt":"2027-01-15T08:00:00Z"})");
}

TEST_F(SQLiteStoreTest, FilesAreCreatedPrivate) {
  struct stat st {};
  ASSERT_EQ(::stat((root_ + "/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(cloud::OpenStore("  ").error().Text(), "云服务数据库路径不能为空");
}

TEST_P(StoreTest, BootstrapAdminOnlyIntoAnEmptyStore) {
  EXPECT_FALSE(*store_->HasAccounts());
  EXPECT_EQ(store_->EnsureBootstrapAdmin("x", "x", kPassword).error().Text(), "用户名需为 3-64 位字母、数字或 ._@+-");
  EXPECT_FALSE(*store_->HasAccounts());
  auto created = store_->EnsureBootstrapAdmin("  Root  ", "", kPassword);
  ASSERT_OK(created);
  EXPECT_TRUE(*created);
  EXPECT_TRUE(*store_->HasAccounts());
  // Once any account exists nothing is checked or created.
  auto again = store_->EnsureBootstrapAdmin("x", "x", "short");
  ASSERT_OK(again);
  EXPECT_FALSE(*again);

  auto s = store_->Login("ROOT", kPassword);
  ASSERT_OK(s);
  EXPECT_EQ(s->account.username, "root");
  EXPECT_EQ(s->account.displayName, "root");
  EXPECT_EQ(s->account.role, "admin");
  EXPECT_EQ(s->account.id.size(), 16u);
  EXPECT_EQ(s->token.size(), 43u);
}

// The health check is one write transaction that leaves nothing behind,
// and fails when writing fails.
TEST_P(StoreTest, CheckWritesAndLeavesNothingBehind) {
  Admin();
  ASSERT_OK(store_->Check()) << store_->Check().Text();
  ASSERT_OK(store_->Check());
  store_->Close().Ignore();
  EXPECT_EQ(RawSQL("SELECT k FROM sessions WHERE k = HEX(" + Hex("store-check") + ")"), "");
  Open([](std::string_view op) { return op == "Check" ? base::Error::New("disk full") : base::Error(); });
  auto err = store_->Check();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("disk full"), std::string::npos) << err.Text();
  EXPECT_OK(store_->Login("admin", kPassword));
  store_->Close().Ignore();
  EXPECT_FALSE(store_->Check().ok());  // a closed store does not answer
}

TEST_P(StoreTest, LoginSessionsAndLogout) {
  Account admin = Admin();
  EXPECT_TRUE(base::Is(store_->Login("admin", "wrong password!").error(), cloud::ErrBadCredentials));
  EXPECT_TRUE(base::Is(store_->Login("nobody", kPassword).error(), cloud::ErrBadCredentials));

  auto s = store_->Login(" Admin ", kPassword);
  ASSERT_OK(s);
  auto who = store_->Authenticate("  " + s->token + " ");
  ASSERT_OK(who);
  ASSERT_TRUE(who->has_value());
  EXPECT_EQ((*who)->id, admin.id);
  EXPECT_FALSE(store_->Authenticate("not-a-token")->has_value());

  // Sessions live 30 days, also when they are used every few days.
  for (int day = 6; day < 30; day += 6) {
    now_ = now_.load() + 24h * 6;
    EXPECT_TRUE(store_->Authenticate(s->token)->has_value()) << "day " << day;
  }
  now_ = now_.load() + 24h * 6 - 1s;  // day 30 minus a second
  EXPECT_TRUE(store_->Authenticate(s->token)->has_value());
  now_ = now_.load() + 1s;
  EXPECT_FALSE(store_->Authenticate(s->token)->has_value());

  // And they end after 7 days without use.
  auto idle = store_->Login("admin", kPassword);
  ASSERT_OK(idle);
  now_ = now_.load() + 24h * 7 - 1s;
  EXPECT_TRUE(store_->Authenticate(idle->token)->has_value());  // used: counts again from here
  now_ = now_.load() + 24h * 7 - 1s;
  EXPECT_TRUE(store_->Authenticate(idle->token)->has_value());
  now_ = now_.load() + 24h * 7;
  EXPECT_FALSE(store_->Authenticate(idle->token)->has_value());

  auto s2 = store_->Login("admin", kPassword);
  ASSERT_OK(s2);
  EXPECT_OK(store_->Logout(s2->token));
  EXPECT_FALSE(store_->Authenticate(s2->token)->has_value());
  EXPECT_OK(store_->Logout(s2->token));  // already gone: no error

  // A blank token is refused before the database is asked (here: closed).
  ASSERT_OK(store_->Close());
  auto blank = store_->Authenticate(" \t ");
  ASSERT_OK(blank);
  EXPECT_FALSE(blank->has_value());
  EXPECT_FALSE(store_->Authenticate(s->token).ok());
  store_.reset();
}

TEST_P(StoreTest, InvitesAndRegistration) {
  Account admin = Admin();
  Account op = Operator(admin, "operator1");
  EXPECT_EQ(op.role, "operator");
  EXPECT_TRUE(base::Is(store_->CreateAccountInvite(24h, op).error(), cloud::ErrForbidden));

  auto invite = store_->CreateAccountInvite(24h, admin);
  ASSERT_OK(invite);
  EXPECT_EQ(invite->code.size(), 32u);
  EXPECT_EQ(invite->expiresAt, now_.load() + 24h);

  // Refusals that leave the invite unused.
  EXPECT_EQ(store_->Register("x", "", kPassword, invite->code).error().Text(), "用户名需为 3-64 位字母、数字或 ._@+-");
  EXPECT_EQ(store_->Register("newbie", "", "short", invite->code).error().Text(), "密码长度需为 10-256 位");
  EXPECT_EQ(store_->Register("newbie", std::string(65, 'n'), kPassword, invite->code).error().Text(),
            "显示名称不能超过 64 个字符");
  EXPECT_TRUE(base::Is(store_->Register(" OPERATOR1 ", "", kPassword, invite->code).error(), cloud::ErrUsernameTaken));
  EXPECT_TRUE(base::Is(store_->Register("newbie", "", kPassword, "wrong").error(), cloud::ErrInvalidCode));

  auto s = store_->Register("Newbie", "  New Person ", kPassword, invite->code);
  ASSERT_OK(s);
  EXPECT_EQ(s->account.username, "newbie");
  EXPECT_EQ(s->account.displayName, "New Person");
  EXPECT_TRUE(store_->Authenticate(s->token)->has_value());
  // Single use.
  EXPECT_TRUE(base::Is(store_->Register("another", "", kPassword, invite->code).error(), cloud::ErrInvalidCode));

  // Expiry: valid strictly before expiresAt.
  auto short_ = store_->CreateAccountInvite(1h, admin);
  now_ = now_.load() + 1h;
  EXPECT_TRUE(base::Is(store_->Register("late", "", kPassword, short_->code).error(), cloud::ErrInvalidCode));
}

TEST_P(StoreTest, ConcurrentRegistrationsWithOneInviteHaveOneWinner) {
  Account admin = Admin();
  auto invite = store_->CreateAccountInvite(24h, admin);
  ASSERT_OK(invite);
  constexpr int kRacers = 4;
  std::atomic<int> wins{0}, invalid{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kRacers; ++i) {
    ts.emplace_back([&, i] {
      auto s = store_->Register("racer" + std::to_string(i), "", kPassword, invite->code);
      if (s.ok()) {
        ++wins;
      } else if (base::Is(s.error(), cloud::ErrInvalidCode)) {
        ++invalid;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(invalid.load(), kRacers - 1);
}

TEST_P(StoreTest, EnrolmentCodesAreSingleUseAndExpire) {
  Account admin = Admin();
  auto code = store_->CreateDeviceEnrollment(admin);
  ASSERT_OK(code);
  EXPECT_EQ(code->expiresAt, now_.load() + 15min);

  struct Bad {
    std::string id, name, text;
  };
  const Bad bad[] = {
      {"short", "Hand", "控制器 ID 无效"},
      {std::string(129, 'c'), "Hand", "控制器 ID 无效"},
      {"controller-1", std::string(129, 'n'), "控制器名称不能超过 128 个字符"},
      // New ids keep to letters, digits and "-_.": they end up in URLs, log
      // lines, store keys and web pages.
      {std::string("ctrl\0"
                   "0001",
                   9),
       "Hand", "控制器 ID 无效"},
      {"ctrl\n0001", "Hand", "控制器 ID 无效"},
      {"ctrl/../0001", "Hand", "控制器 ID 无效"},
      {"<img src=x onerror=alert(1)>", "Hand", "控制器 ID 无效"},
      {"ctrl 0001", "Hand", "控制器 ID 无效"},
      {"ctrl%2F0001", "Hand", "控制器 ID 无效"},
      {"控制器一号机", "Hand", "控制器 ID 无效"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_EQ(store_->EnrollDevice(code->code, b.id, b.name, "", "", "").error().Text(), b.text);
  }
  auto cred = store_->EnrollDevice(code->code, "  controller-1 ", "  ", "linux", "amd64", "v26.9.3");
  ASSERT_OK(cred);
  EXPECT_EQ(cred->device.id, "controller-1");
  EXPECT_EQ(cred->device.name, "ZelvixBot Controller");
  EXPECT_EQ(cred->secret.size(), 43u);
  auto dev = store_->AuthenticateDevice(" controller-1 ", cred->secret);
  ASSERT_OK(dev);
  EXPECT_TRUE(dev->has_value());
  EXPECT_FALSE(store_->AuthenticateDevice("controller-1", "wrong")->has_value());
  EXPECT_FALSE(store_->AuthenticateDevice("controller-1", "  ")->has_value());
  EXPECT_FALSE(store_->AuthenticateDevice("controller-2", cred->secret)->has_value());

  // A used code says what it was, and is still an invalid code.
  auto used = store_->EnrollDevice(code->code, "controller-2", "", "", "", "").error();
  EXPECT_TRUE(base::Is(used, cloud::ErrInvalidCode));
  EXPECT_EQ(used.Text(), "设备接入码无效、已使用或已过期");
  auto late = store_->CreateDeviceEnrollment(admin);
  now_ = now_.load() + 15min;
  EXPECT_TRUE(
      base::Is(store_->EnrollDevice(late->code, "controller-2", "", "", "", "").error(), cloud::ErrInvalidCode));
}

TEST_P(StoreTest, ReEnrolmentByAMemberKeepsCreationAndReplacesTheSecret) {
  Account admin = Admin();
  auto first = Enroll(admin, "controller-1");
  now_ = now_.load() + 1h;
  auto second = Enroll(admin, "controller-1");
  EXPECT_EQ(second.device.createdAt, first.device.createdAt);
  EXPECT_NE(second.secret, first.secret);
  EXPECT_FALSE(store_->AuthenticateDevice("controller-1", first.secret)->has_value());
  EXPECT_TRUE(store_->AuthenticateDevice("controller-1", second.secret)->has_value());
  EXPECT_EQ(store_->ListDevices(admin)->size(), 1u);
}

TEST_P(StoreTest, ReEnrolmentByAStrangerIsRefusedAndChangesNothing) {
  Account admin = Admin();
  Account stranger = Operator(admin, "stranger");
  auto owner = Enroll(admin, "controller-1");
  auto code = store_->CreateDeviceEnrollment(stranger);
  ASSERT_OK(code);
  auto r = store_->EnrollDevice(code->code, "controller-1", "Mine now", "", "", "");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), cloud::ErrForbidden));
  EXPECT_EQ(r.error().Text(), "没有权限执行此操作");
  // The owner's secret still works, the stranger got nothing, the code is
  // still unused.
  auto dev = store_->AuthenticateDevice("controller-1", owner.secret);
  ASSERT_TRUE(dev->has_value());
  EXPECT_EQ((*dev)->name, "Hand");
  EXPECT_TRUE(store_->ListDevices(stranger)->empty());
  EXPECT_OK(store_->EnrollDevice(code->code, "controller-2", "", "", "", ""));
}

TEST_P(StoreTest, LinkSharesAndMemberships) {
  Account admin = Admin();
  Account bob = Operator(admin, "bob");
  Account carol = Operator(admin, "carol");
  auto c1 = Enroll(admin, "controller-b");
  auto c2 = Enroll(admin, "controller-a");

  auto list = store_->ListDevices(admin);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "controller-a");  // key order
  EXPECT_EQ((*list)[1].id, "controller-b");
  EXPECT_FALSE(store_->DeviceForAccount(bob.id, "controller-a")->has_value());

  // Linking an enrolled controller to a second account.
  auto link = store_->CreateDeviceEnrollment(bob);
  EXPECT_TRUE(base::Is(store_->LinkDeviceEnrollment(link->code, "controller-x").error(), cloud::ErrDeviceNotFound));
  auto linked = store_->LinkDeviceEnrollment(link->code, " controller-a ");
  ASSERT_OK(linked);
  EXPECT_TRUE(store_->DeviceForAccount(bob.id, "controller-a")->has_value());
  EXPECT_TRUE(base::Is(store_->LinkDeviceEnrollment(link->code, "controller-a").error(), cloud::ErrInvalidCode));

  // Shares: only members may share; the code is single-use and expires.
  EXPECT_TRUE(base::Is(store_->CreateDeviceShare("controller-b", carol).error(), cloud::ErrDeviceNotFound));
  auto share = store_->CreateDeviceShare("controller-b", admin);
  ASSERT_OK(share);
  EXPECT_EQ(share->expiresAt, now_.load() + 15min);
  auto claimed = store_->ClaimDeviceShare(share->code, carol);
  ASSERT_OK(claimed);
  EXPECT_EQ(claimed->id, "controller-b");
  EXPECT_TRUE(store_->DeviceForAccount(carol.id, "controller-b")->has_value());
  auto usedShare = store_->ClaimDeviceShare(share->code, bob).error();
  EXPECT_TRUE(base::Is(usedShare, cloud::ErrInvalidCode));
  EXPECT_EQ(usedShare.Text(), "分享码无效、已使用或已过期");
  // Claimed by its own issuer: the membership is simply written again.
  auto own = store_->CreateDeviceShare("controller-b", admin);
  EXPECT_OK(store_->ClaimDeviceShare(own->code, admin));
  EXPECT_EQ(store_->ListDevices(admin)->size(), 2u);
  auto late = store_->CreateDeviceShare("controller-b", admin);
  now_ = now_.load() + 15min;
  EXPECT_TRUE(base::Is(store_->ClaimDeviceShare(late->code, bob).error(), cloud::ErrInvalidCode));
  (void)c1;
  (void)c2;
}

// What a member may do depends on its role; only the owner manages the
// controller. Everybody else gets "not found", as if it did not exist.
TEST_P(StoreTest, OnlyTheOwnerManagesAControllerAndItsMembers) {
  Account admin = Admin();
  Account bob = Operator(admin, "bob");
  Account carol = Operator(admin, "carol");
  Account stranger = Operator(admin, "stranger");
  auto cred = Enroll(admin, "controller-1");
  ASSERT_NO_FATAL_FAILURE(Share(admin, "controller-1", bob, cloud::kMemberView));
  ASSERT_NO_FATAL_FAILURE(Share(admin, "controller-1", carol, cloud::kMemberControl));
  EXPECT_EQ(RoleOf(admin, "controller-1"), "owner");
  EXPECT_EQ(RoleOf(bob, "controller-1"), "view");
  EXPECT_EQ(RoleOf(carol, "controller-1"), "control");
  EXPECT_EQ(store_->ListDevices(carol)->at(0).role, "control");

  // A member's own enrolment code does not re-enrol the controller: the
  // owner's secret keeps working and the code stays unused.
  auto memberCode = store_->CreateDeviceEnrollment(carol);
  auto takeover = store_->EnrollDevice(memberCode->code, "controller-1", "Mine", "", "", "");
  ASSERT_FALSE(takeover.ok());
  EXPECT_TRUE(base::Is(takeover.error(), cloud::ErrForbidden));
  EXPECT_TRUE(store_->AuthenticateDevice("controller-1", cred.secret)->has_value());
  EXPECT_OK(store_->EnrollDevice(memberCode->code, "controller-2", "", "", "", ""));

  struct Case {
    const char* who;
    const Account* account;
    const base::Error& want;
  };
  const Case cases[] = {{"member", &carol, cloud::ErrForbidden}, {"stranger", &stranger, cloud::ErrDeviceNotFound}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    const Account& a = *c.account;
    EXPECT_TRUE(base::Is(store_->CreateDeviceShare("controller-1", a, "view").error(), c.want));
    EXPECT_TRUE(base::Is(store_->ListMembers("controller-1", a).error(), c.want));
    EXPECT_TRUE(base::Is(store_->SetMemberRole("controller-1", a, bob.id, "control"), c.want));
    EXPECT_TRUE(base::Is(store_->RenameDevice("controller-1", a, "Renamed").error(), c.want));
    EXPECT_TRUE(base::Is(store_->TransferDevice("controller-1", a, "stranger").error(), c.want));
    EXPECT_TRUE(base::Is(store_->RemoveDevice("controller-1", a), c.want));
  }
  EXPECT_TRUE(base::Is(store_->RemoveMember("controller-1", carol, bob.id), cloud::ErrForbidden));
  EXPECT_TRUE(base::Is(store_->RemoveMember("controller-1", stranger, bob.id), cloud::ErrDeviceNotFound));
  EXPECT_EQ(RoleOf(bob, "controller-1"), "view");

  // The owner's member list: the owner first, then by name, with the last
  // use of each.
  now_ = now_.load() + 1h;
  ASSERT_OK(store_->TouchMember(bob.id, "controller-1"));
  ASSERT_OK(store_->TouchMember(stranger.id, "controller-1"));  // not a member: nothing noted
  auto members = store_->ListMembers("controller-1", admin);
  ASSERT_OK(members);
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].username, "admin");
  EXPECT_EQ((*members)[0].role, "owner");
  EXPECT_EQ((*members)[1].username, "bob");
  EXPECT_EQ((*members)[1].role, "view");
  ASSERT_TRUE((*members)[1].lastActiveAt.has_value());
  EXPECT_EQ(*(*members)[1].lastActiveAt, now_.load());
  EXPECT_EQ((*members)[2].username, "carol");
  EXPECT_FALSE((*members)[2].lastActiveAt.has_value());

  // Roles change; the owner's own membership cannot be changed or removed.
  EXPECT_OK(store_->SetMemberRole("controller-1", admin, bob.id, "control"));
  EXPECT_EQ(RoleOf(bob, "controller-1"), "control");
  EXPECT_TRUE(base::Is(store_->SetMemberRole("controller-1", admin, bob.id, "owner"), cloud::ErrInvalidRole));
  EXPECT_TRUE(base::Is(store_->SetMemberRole("controller-1", admin, admin.id, "view"), cloud::ErrOwnerMember));
  EXPECT_TRUE(base::Is(store_->SetMemberRole("controller-1", admin, stranger.id, "view"), cloud::ErrMemberNotFound));
  EXPECT_TRUE(base::Is(store_->RemoveMember("controller-1", admin, admin.id), cloud::ErrOwnerMember));
  EXPECT_TRUE(base::Is(store_->CreateDeviceShare("controller-1", admin, "admin").error(), cloud::ErrInvalidRole));

  // The owner removes a member; a member leaves by itself.
  EXPECT_OK(store_->RemoveMember("controller-1", admin, bob.id));
  EXPECT_FALSE(store_->DeviceForAccount(bob.id, "controller-1")->has_value());
  EXPECT_TRUE(base::Is(store_->RemoveMember("controller-1", admin, bob.id), cloud::ErrMemberNotFound));
  EXPECT_OK(store_->RemoveMember("controller-1", carol, carol.id));
  EXPECT_EQ(RoleOf(carol, "controller-1"), "");
  EXPECT_EQ(store_->ListMembers("controller-1", admin)->size(), 1u);

  // A name given by the owner survives the controller's own report and a
  // re-enrolment.
  auto renamed = store_->RenameDevice("controller-1", admin, "  Lab hand  ");
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->name, "Lab hand");
  EXPECT_EQ(store_->RenameDevice("controller-1", admin, " ").error().Text(), "控制器名称不能为空");
  ASSERT_OK(store_->UpdateDeviceMetadata("controller-1", "Controller's own", "linux", "", ""));
  Enroll(admin, "controller-1");
  EXPECT_EQ((*store_->DeviceForAccount(admin.id, "controller-1"))->name, "Lab hand");
}

TEST_P(StoreTest, TransferAndRemovalEndTheOldRights) {
  Account admin = Admin();
  Account bob = Operator(admin, "bob");
  Account carol = Operator(admin, "carol");
  Enroll(admin, "controller-1");
  ASSERT_NO_FATAL_FAILURE(Share(admin, "controller-1", carol, cloud::kMemberView));
  auto pending = store_->CreateDeviceShare("controller-1", admin, "control");
  ASSERT_OK(pending);

  EXPECT_TRUE(base::Is(store_->TransferDevice("controller-1", admin, "nobody").error(), cloud::ErrAccountNotFound));
  auto moved = store_->TransferDevice("controller-1", admin, " BOB ");
  ASSERT_OK(moved);
  EXPECT_EQ(RoleOf(bob, "controller-1"), "owner");
  EXPECT_EQ(RoleOf(admin, "controller-1"), "");      // the old owner is out
  EXPECT_EQ(RoleOf(carol, "controller-1"), "view");  // other members stay
  // A share code the old owner made before gives nothing now.
  EXPECT_TRUE(base::Is(store_->ClaimDeviceShare(pending->code, admin).error(), cloud::ErrInvalidCode));
  // Only the new owner's code re-enrols it.
  auto oldOwnerCode = store_->CreateDeviceEnrollment(admin);
  EXPECT_TRUE(
      base::Is(store_->EnrollDevice(oldOwnerCode->code, "controller-1", "", "", "", "").error(), cloud::ErrForbidden));
  auto cred = Enroll(bob, "controller-1");

  // Removal: the record, its secret and every membership are gone, and the
  // id may be enrolled afresh by anybody.
  EXPECT_FALSE(Removed("controller-1", cred.secret));
  EXPECT_OK(store_->RemoveDevice("controller-1", bob));
  EXPECT_FALSE(store_->AuthenticateDevice("controller-1", cred.secret)->has_value());
  // Only its own secret learns that it was removed.
  EXPECT_TRUE(Removed("controller-1", cred.secret));
  EXPECT_TRUE(Removed(" controller-1 ", cred.secret + " "));
  EXPECT_FALSE(Removed("controller-1", "another secret"));
  EXPECT_FALSE(Removed("controller-1", ""));
  EXPECT_FALSE(Removed("controller-2", cred.secret));
  EXPECT_TRUE(store_->ListDevices(bob)->empty());
  EXPECT_TRUE(store_->ListDevices(carol)->empty());
  EXPECT_TRUE(base::Is(store_->RemoveDevice("controller-1", bob), cloud::ErrDeviceNotFound));
  Enroll(carol, "controller-1");
  EXPECT_EQ(RoleOf(carol, "controller-1"), "owner");
  EXPECT_EQ(RoleOf(bob, "controller-1"), "");
}

// Once enrolled with a key, the id belongs to that key: no enrolment or link
// without a proof from it, whoever's code it brings.
// An id derived from a key needs a proof from that key from its very first
// enrolment: nobody can enrol it before its controller does. Ids of the
// older form are not affected.
TEST_P(StoreTest, AKeyDerivedIdIsEnrolledOnlyWithItsKey) {
  Account admin = Admin();
  Account squatter = Operator(admin, "squatter");
  cloudtest::TestKey key, other;
  const std::string id = cloudprotocol::KeyDerivedID(key.PublicKey());
  ASSERT_TRUE(cloudprotocol::IsKeyDerivedID(id)) << id;
  struct Case {
    const char* what;
    const Account* by;
    std::function<cloud::DeviceProof(const std::string& code)> proof;
  };
  const Case refused[] = {
      {"no proof", &squatter, [](const std::string&) { return cloud::DeviceProof{}; }},
      {"the squatter's own key", &squatter, [&](const std::string& c) { return other.Proof(c, id); }},
      {"the owner's code without the key", &admin, [](const std::string&) { return cloud::DeviceProof{}; }},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    auto code = store_->CreateDeviceEnrollment(*r.by);
    ASSERT_TRUE(code.ok());
    auto e = store_->EnrollDevice(code->code, id, "Squatter", "", "", "", r.proof(code->code));
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(base::Is(e.error(), cloud::ErrDeviceKey)) << e.error().Text();
  }
  EXPECT_TRUE(store_->ListDevices(squatter)->empty());
  // The controller itself enrols it with whoever's code it is given.
  auto cred = Enroll(admin, id, &key);
  ASSERT_FALSE(cred.secret.empty());
  EXPECT_EQ(RoleOf(admin, id), "owner");
  // An id of the older form still enrols without a key, as before.
  EXPECT_FALSE(Enroll(admin, "AbCdEfGh12345678").secret.empty());
}

TEST_P(StoreTest, AnIdBoundToAKeyNeedsItsProof) {
  Account admin = Admin();
  cloudtest::TestKey key, other;
  auto cred = Enroll(admin, "controller-1", &key);
  ASSERT_FALSE(cred.secret.empty());

  auto code = store_->CreateDeviceEnrollment(admin);
  std::string c = code->code;
  cloud::DeviceProof badSignature = key.Proof(c, "controller-1");
  badSignature.signature[0] ^= 1;
  struct Case {
    const char* what;
    cloud::DeviceProof proof;
  };
  const Case refused[] = {
      {"no proof", {}},
      {"another key", other.Proof(c, "controller-1")},
      {"a signature that does not verify", badSignature},
      {"the proof of another id", {key.PublicKey(), key.Sign(cloud::DeviceProofMessage(c, "controller-2"))}},
      {"the proof of another code", key.Proof("another code", "controller-1")},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.what);
    auto e = store_->EnrollDevice(c, "controller-1", "Squatter", "", "", "", r.proof);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(base::Is(e.error(), cloud::ErrDeviceKey)) << e.error().Text();
  }
  EXPECT_TRUE(store_->AuthenticateDevice("controller-1", cred.secret)->has_value());
  auto again = store_->EnrollDevice(c, "controller-1", "Hand", "", "", "", key.Proof(c, "controller-1"));
  ASSERT_OK(again);

  // Linking to a further account takes the proof too.
  Account bob = Operator(admin, "bob");
  auto link = store_->CreateDeviceEnrollment(bob);
  EXPECT_TRUE(base::Is(store_->LinkDeviceEnrollment(link->code, "controller-1").error(), cloud::ErrDeviceKey));
  EXPECT_TRUE(base::Is(
      store_->LinkDeviceEnrollment(link->code, "controller-1", other.Proof(link->code, "controller-1")).error(),
      cloud::ErrDeviceKey));
  ASSERT_OK(store_->LinkDeviceEnrollment(link->code, "controller-1", key.Proof(link->code, "controller-1")));
  EXPECT_EQ(RoleOf(bob, "controller-1"), "control");

  // An id stored without a key keeps working without one, and is bound by
  // the first enrolment that brings one.
  Enroll(admin, "controller-2");
  Enroll(admin, "controller-2");
  Enroll(admin, "controller-2", &other);
  auto keyless = store_->CreateDeviceEnrollment(admin);
  EXPECT_TRUE(
      base::Is(store_->EnrollDevice(keyless->code, "controller-2", "", "", "", "").error(), cloud::ErrDeviceKey));
}

TEST_P(StoreTest, AuditLogPagesNewestFirstAndOwnersSeeTheirControllers) {
  Account admin = Admin();
  Account bob = Operator(admin, "bob");
  Enroll(admin, "controller-a");
  Enroll(bob, "controller-b");
  ASSERT_NO_FATAL_FAILURE(Share(bob, "controller-b", admin, cloud::kMemberControl));
  for (int i = 0; i < 5; ++i) {
    now_ = now_.load() + 1s;
    cloud::AuditEntry e;
    e.action = "relay";
    e.accountId = admin.id;
    e.username = "admin";
    e.deviceId = i % 2 ? "controller-b" : "controller-a";
    e.detail = "POST /api/devices/sim0/joints #" + std::to_string(i);
    e.status = 200;
    ASSERT_OK(store_->AppendAudit(e));
  }
  now_ = now_.load() + 1s;
  cloud::AuditEntry login;
  login.action = "login";
  login.username = "bob";
  ASSERT_OK(store_->AppendAudit(login));

  // An administrator reads everything, newest first, page by page.
  std::vector<std::string> details;
  std::string cursor;
  int pages = 0;
  do {
    auto page = store_->ListAudit(admin, cursor, 2);
    ASSERT_OK(page);
    EXPECT_LE(page->entries.size(), 2u);
    for (const auto& e : page->entries) details.push_back(e.action + " " + e.detail);
    cursor = page->next;
    ASSERT_LT(++pages, 10);
  } while (!cursor.empty());
  EXPECT_EQ(details, (std::vector<std::string>{
                         "login ", "relay POST /api/devices/sim0/joints #4", "relay POST /api/devices/sim0/joints #3",
                         "relay POST /api/devices/sim0/joints #2", "relay POST /api/devices/sim0/joints #1",
                         "relay POST /api/devices/sim0/joints #0"}));
  auto first = store_->ListAudit(admin, "", 1);
  ASSERT_EQ(first->entries.size(), 1u);
  EXPECT_EQ(first->entries[0].time, now_.load());
  EXPECT_EQ(first->entries[0].username, "bob");

  // The owner of controller-b sees its entries only, whoever made them;
  // admin is merely a member there.
  auto owned = store_->ListAudit(bob, "", 50);
  ASSERT_OK(owned);
  ASSERT_EQ(owned->entries.size(), 2u);
  for (const auto& e : owned->entries) EXPECT_EQ(e.deviceId, "controller-b");
  EXPECT_TRUE(owned->next.empty());
  EXPECT_TRUE(base::Is(store_->ListAudit(bob, "zz", 50).error(), cloud::ErrInvalidCursor));
}

// Data written before controllers had owners: on opening, each controller
// gets as owner the member account created first, and "operator"
// memberships read as control.
TEST_P(StoreTest, OlderDataGetsOwnersWhenOpened) {
  Account admin = Admin();
  now_ = now_.load() + 1h;
  Account bob = Operator(admin, "bob");
  auto cred = Enroll(bob, "controller-1");
  ASSERT_NO_FATAL_FAILURE(Share(bob, "controller-1", admin, cloud::kMemberControl));
  Enroll(admin, "controller-2");
  store_->Close().Ignore();
  store_.reset();

  // Rewrite both controllers and their memberships as the older program
  // stored them, and drop what it did not have.
  for (const char* id : {"controller-1", "controller-2"}) {
    std::string value = RawSQL(std::string("SELECT v FROM devices WHERE k = HEX(") + Hex(id) + ")");
    auto j = nlohmann::json::parse(value);
    j.erase("ownerId");
    RawSQL("UPDATE devices SET v = HEX(" + Hex(j.dump()) + ") WHERE k = HEX(" + Hex(id) + ")");
  }
  RawSQL("UPDATE memberships SET v = HEX(" + Hex("operator") + ")");
  RawSQL("DROP TABLE audit");
  RawSQL("DROP TABLE member_activity");
  if (backend() == Backend::kPostgres) RawSQL("UPDATE zelvix_schema SET version = 1");

  Open();
  // The older data does not say who enrolled: of controller-1's members the
  // older account (admin) becomes the owner although bob enrolled it.
  EXPECT_EQ(RoleOf(admin, "controller-1"), "owner");
  EXPECT_EQ(RoleOf(bob, "controller-1"), "control");
  EXPECT_EQ(RoleOf(admin, "controller-2"), "owner");
  EXPECT_TRUE(store_->AuthenticateDevice("controller-1", cred.secret)->has_value());
  cloud::AuditEntry e;
  e.action = "login";
  EXPECT_OK(store_->AppendAudit(e));
  EXPECT_EQ(store_->ListAudit(admin, "", 10)->entries.size(), 1u);
}

TEST_P(StoreTest, MetadataUpdates) {
  Account admin = Admin();
  Enroll(admin, "controller-1");
  EXPECT_TRUE(base::Is(store_->UpdateDeviceMetadata("nope-nope", "n", "", "", ""), cloud::ErrDeviceNotFound));
  ASSERT_OK(store_->UpdateDeviceMetadata("controller-1", "  ", " linux ", "", "v2"));
  auto d = store_->DeviceForAccount(admin.id, "controller-1");
  ASSERT_TRUE(d->has_value());
  EXPECT_EQ((*d)->name, "Hand");  // a blank name keeps the old one
  EXPECT_EQ((*d)->os, "linux");
  EXPECT_EQ((*d)->arch, "");  // replaced, also when empty
  EXPECT_EQ((*d)->version, "v2");

  // Handshake headers are any bytes: what is not UTF-8 is replaced, and
  // the record stays readable.
  ASSERT_OK(store_->UpdateDeviceMetadata("controller-1", "Hand \xfc", "linux\xff", "", ""));
  d = store_->DeviceForAccount(admin.id, "controller-1");
  ASSERT_TRUE(d.ok() && d->has_value());
  EXPECT_EQ((*d)->name, "Hand \xEF\xBF\xBD");
  EXPECT_EQ((*d)->os, "linux\xEF\xBF\xBD");
  EXPECT_EQ(store_->ListDevices(admin)->size(), 1u);
}

TEST_P(StoreTest, AFailedTransactionLeavesNothingBehind) {
  Account admin = Admin();
  auto enrol = store_->CreateDeviceEnrollment(admin);
  auto invite = store_->CreateAccountInvite(24h, admin);
  const base::Error injected = base::Error::New("disk on fire");
  Open([&](std::string_view op) { return op == "EnrollDevice" || op == "Register" ? injected : base::Error(); });

  auto e = store_->EnrollDevice(enrol->code, "controller-1", "Hand", "", "", "");
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(base::Is(e.error(), injected));
  auto r = store_->Register("newbie", "", kPassword, invite->code);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), injected));

  Open();
  EXPECT_TRUE(store_->ListDevices(admin)->empty());
  EXPECT_FALSE(store_->AuthenticateDevice("controller-1", "x")->has_value());
  EXPECT_TRUE(base::Is(store_->Login("newbie", kPassword).error(), cloud::ErrBadCredentials));
  // Both codes were left unused.
  EXPECT_OK(store_->EnrollDevice(enrol->code, "controller-1", "Hand", "", "", ""));
  EXPECT_OK(store_->Register("newbie", "", kPassword, invite->code));
}

TEST_F(SQLiteStoreTest, DataSurvivesReopeningAndIsStoredAsHashes) {
  Account admin = Admin();
  auto cred = Enroll(admin, "controller-1");
  auto s = store_->Login("admin", kPassword);
  Open();
  EXPECT_TRUE(store_->Authenticate(s->token)->has_value());
  EXPECT_TRUE(store_->AuthenticateDevice("controller-1", cred.secret)->has_value());
  store_->Close().Ignore();
  store_.reset();

  // Neither the token nor the secret is anywhere in the file.
  auto text = [&] {
    std::string all;
    FILE* f = std::fopen(path().c_str(), "rb");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
    std::fclose(f);
    return all;
  }();
  EXPECT_EQ(text.find(s->token), std::string::npos);
  EXPECT_EQ(text.find(cred.secret), std::string::npos);
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  EXPECT_NE(text.find("\"passwordHash\""), std::string::npos);

  // One table per bucket.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
  std::vector<std::string> tables;
  while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(tables, (std::vector<std::string>{"account_names", "accounts", "audit", "devices", "enrollments", "invites",
                                              "member_activity", "memberships", "password_resets", "removed_devices",
                                              "sessions", "shares"}));
}

// A controller stored before ids were restricted (here one with a "/" and
// a space, put in place behind the store's back) keeps working.
TEST_F(SQLiteStoreTest, AStoredIdOutsideTheAlphabetKeepsWorking) {
  Account admin = Admin();
  auto cred = Enroll(admin, "controller-1");
  store_->Close().Ignore();
  store_.reset();
  const std::string odd = "ctrl/legacy 1";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  auto exec = [&](const char* sql, const std::vector<std::string>& args) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
    for (size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_blob(st, static_cast<int>(i + 1), args[i].data(), static_cast<int>(args[i].size()),
                        SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(st);
  };
  std::string record = "{\"id\":\"" + odd +
                       "\",\"name\":\"Old\",\"createdAt\":\"2026-01-01T00:00:00Z\",\"secretHash\":\"" +
                       base::Base64Encode(cloud::SHA256(cred.secret)) + "\"}";
  exec("UPDATE devices SET k = ?, v = ? WHERE k = ?", {odd, record, "controller-1"});
  exec("UPDATE memberships SET k = ? WHERE k = ?",
       {admin.id + std::string(1, '\0') + odd, admin.id + std::string(1, '\0') + "controller-1"});
  sqlite3_close(db);
  Open();

  auto dev = store_->AuthenticateDevice(odd, cred.secret);
  ASSERT_OK(dev);
  ASSERT_TRUE(dev->has_value());
  EXPECT_EQ((*dev)->id, odd);
  EXPECT_OK(store_->UpdateDeviceMetadata(odd, "Renamed", "", "", ""));
  auto list = store_->ListDevices(admin);
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Renamed");
  EXPECT_OK(store_->CreateDeviceShare(odd, admin));
}

TEST_F(SQLiteStoreTest, ASecondProcessFailsAfterTheLockWait) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  store_->Close().Ignore();
  store_.reset();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = cloud::OpenStore(path());
    char c = s.ok() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto start = std::chrono::steady_clock::now();
  auto s = cloud::OpenStore(path());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text().rfind("打开云服务数据库: ", 0), 0u) << s.error().Text();
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 10s);
  (void)!::write(release[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  // Released: it opens again.
  auto again = cloud::OpenStore(path());
  EXPECT_OK(again);
}

// Median of a few logins: an unknown name costs the same hash as a wrong
// password. The two kinds alternate, so both meet the same load from the
// rest of the machine; without the hash an unknown name would answer in a
// hundredth of the time, so the band only needs to tell those apart.
TEST_P(StoreTest, UnknownUserTakesAsLongAsAWrongPassword) {
  Admin();
  std::vector<double> unknownMs, wrongMs;
  auto login = [&](const char* user, std::vector<double>& into) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = store_->Login(user, "wrong password!");
    into.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    EXPECT_TRUE(base::Is(r.error(), cloud::ErrBadCredentials));
  };
  for (int i = 0; i < 7; ++i) {
    login("nobody-here", unknownMs);
    login("admin", wrongMs);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double unknown = median(unknownMs);
  double wrong = median(wrongMs);
  double ratio = unknown / wrong;
  EXPECT_GT(ratio, 0.5) << unknown << " ms vs " << wrong << " ms";
  EXPECT_LT(ratio, 2.0) << unknown << " ms vs " << wrong << " ms";
}

// Two nodes (two stores, each with its own connections) acting on one thing
// at the same moment from several threads: exactly one may win, every other
// caller gets the error a late caller gets on one node.
TEST_F(PostgresStoreTest, RacesBetweenTwoNodesHaveOneWinner) {
  // Each write holds its transaction open a moment before committing, after
  // its checks and writes: without locking and serialization, a second
  // racer would pass the same checks meanwhile and both would commit.
  auto holdBeforeCommit = [](std::string_view op) {
    if (op != "CreateAccountInvite" && op != "CreateDeviceEnrollment") std::this_thread::sleep_for(200ms);
    return base::Error();
  };
  // Six password hashes queue for the hashing slots; on a busy machine that
  // can take longer than the default wait, which would be a different loss.
  auto options = [&] {
    auto o = Options(holdBeforeCommit);
    o.hashMaxWait = 60s;
    return o;
  };
  auto a = OpenAnother(options());
  auto b = OpenAnother(options());
  ASSERT_OK(a);
  ASSERT_OK(b);
  cloud::StorePtr nodes[2] = {*a, *b};
  constexpr int kRacers = 6;

  // Runs attempt(node, i) on kRacers threads spread over both nodes, started
  // together; counts the successes and the errors that are expected losses.
  auto race = [&](auto attempt, const base::Error& loss) {
    std::atomic<int> wins{0}, losses{0}, ready{0};
    std::vector<std::string> others;
    base::Mutex mu;
    std::vector<std::thread> ts;
    for (int i = 0; i < kRacers; ++i) {
      ts.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kRacers) std::this_thread::yield();
        base::Error err = attempt(*nodes[i % 2], i);
        if (err.ok()) {
          ++wins;
        } else if (base::Is(err, loss)) {
          ++losses;
        } else {
          base::MutexLock lk(mu);
          others.push_back(err.Text());
        }
      });
    }
    for (auto& t : ts) t.join();
    EXPECT_TRUE(others.empty()) << others.front();
    EXPECT_EQ(losses.load(), kRacers - 1);
    return wins.load();
  };

  // The first administrator: both nodes see an empty table.
  std::atomic<int> created{0};
  EXPECT_EQ(race(
                [&](cloud::Store& s, int i) {
                  auto r = s.EnsureBootstrapAdmin("admin" + std::to_string(i), "", kPassword);
                  if (!r.ok()) return r.error();
                  if (*r) ++created;
                  return *r ? base::Error() : cloud::ErrInvalidCode;  // "not created" counts as the loss
                },
                cloud::ErrInvalidCode),
            1);
  EXPECT_EQ(created.load(), 1);
  Account admin;
  for (int i = 0; i < kRacers; ++i) {
    auto s = store_->Login("admin" + std::to_string(i), kPassword);
    if (s.ok()) admin = s->account;
  }
  ASSERT_EQ(admin.role, "admin");

  // One invite, registered on both nodes.
  auto invite = store_->CreateAccountInvite(24h, admin);
  ASSERT_OK(invite);
  EXPECT_EQ(race([&](cloud::Store& s,
                     int i) { return s.Register("racer" + std::to_string(i), "", kPassword, invite->code).error(); },
                 cloud::ErrInvalidCode),
            1);
  int accounts = 0;
  for (int i = 0; i < kRacers; ++i) accounts += nodes[1]->Login("racer" + std::to_string(i), kPassword).ok();
  EXPECT_EQ(accounts, 1);

  // One enrolment code, used for different controllers on both nodes.
  auto code = store_->CreateDeviceEnrollment(admin);
  ASSERT_OK(code);
  EXPECT_EQ(
      race([&](cloud::Store& s,
               int i) { return s.EnrollDevice(code->code, "controller-" + std::to_string(i), "", "", "", "").error(); },
           cloud::ErrInvalidCode),
      1);
  EXPECT_EQ(nodes[1]->ListDevices(admin)->size(), 1u);

  // One user name taken on both nodes with different invites.
  std::vector<std::string> invites;
  for (int i = 0; i < kRacers; ++i) invites.push_back(store_->CreateAccountInvite(24h, admin)->code);
  EXPECT_EQ(race([&](cloud::Store& s, int i) { return s.Register("same-name", "", kPassword, invites[i]).error(); },
                 cloud::ErrUsernameTaken),
            1);
}

TEST_F(PostgresStoreTest, NodesShareTheDataAndTheSchemaIsCheckedAtOpen) {
  Account admin = [&] {
    EXPECT_OK(store_->EnsureBootstrapAdmin("admin", "", kPassword));
    return store_->Login("admin", kPassword)->account;
  }();
  auto cred = [&] {
    auto code = store_->CreateDeviceEnrollment(admin);
    return *store_->EnrollDevice(code->code, "controller-1", "Hand", "linux", "amd64", "v1");
  }();
  auto session = store_->Login("admin", kPassword);

  // A second node opens the existing tables and sees everything.
  auto other = OpenAnother(Options());
  ASSERT_OK(other);
  EXPECT_EQ((*other)->Authenticate(session->token)->value().id, admin.id);
  EXPECT_TRUE((*other)->AuthenticateDevice("controller-1", cred.secret)->has_value());
  EXPECT_TRUE(base::Is((*other)->Login("admin", "wrong password!").error(), cloud::ErrBadCredentials));

  // Neither the token, the device secret nor the password is stored in the
  // clear; the records are the same JSON as in the file store.
  PGconn* c = PQconnectdb(url_.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  std::string all;
  for (const char* t :
       {"accounts", "account_names", "sessions", "invites", "devices", "memberships", "enrollments", "shares"}) {
    PGresult* r =
        PQexecParams(c, (std::string("SELECT k, v FROM ") + t).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << t << ": " << PQerrorMessage(c);
    for (int i = 0; i < PQntuples(r); ++i) {
      for (int col = 0; col < 2; ++col) all.append(PQgetvalue(r, i, col), PQgetlength(r, i, col)).push_back('\n');
    }
    PQclear(r);
  }
  EXPECT_EQ(all.find(session->token), std::string::npos);
  EXPECT_EQ(all.find(cred.secret), std::string::npos);
  EXPECT_EQ(all.find(kPassword), std::string::npos);
  EXPECT_NE(all.find("\"passwordHash\""), std::string::npos);
  EXPECT_NE(all.find("\"secretHash\""), std::string::npos);

  // A database written by a newer program is refused, not written in the old
  // layout.
  PGresult* r = PQexec(c, "UPDATE zelvix_schema SET version = 99");
  ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  auto newer = OpenAnother(Options());
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error().Text().rfind("初始化云服务数据库: ", 0), 0u) << newer.error().Text();

  // No server there, or not a PostgreSQL URL at all.
  auto closed = cloud::OpenPostgresStore("postgresql://postgres@127.0.0.1:1/nothing");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().Text().rfind("打开云服务数据库: ", 0), 0u) << closed.error().Text();
  EXPECT_FALSE(cloud::OpenPostgresStore("mysql://127.0.0.1/x").ok());
}

TEST(StoreValidation, DatabaseURLsAreLoggedWithoutCredentials) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"postgres://cloud:s3cret@db.example:5432/zelvix?sslmode=require", "db.example:5432/zelvix"},
      {"postgresql://db.example/zelvix", "db.example/zelvix"},
      {"postgresql://user:p@ss@word@10.0.0.5/db", "10.0.0.5/db"},
      {"postgresql://cloud@[::1]:5433", "[::1]:5433/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cloud::DatabaseLogName(c.url), c.logged) << c.url;
    EXPECT_TRUE(cloud::IsPostgresURL(c.url)) << c.url;
  }
  EXPECT_FALSE(cloud::IsPostgresURL("cloud.db"));
  EXPECT_FALSE(cloud::IsPostgresURL("mysql://db/x"));
  // libpq would quote the bad escape, here inside the password.
  auto malformed = cloud::OpenPostgresStore("postgresql://u:hunter2%zz@127.0.0.1:1/x");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().Text().find("hunter2"), std::string::npos) << malformed.error().Text();
}

TEST(HashGate, RefusesBeyondItsSlotsAndWaiters) {
  const std::string salt(16, 's');
  {
    cloud::HashGate gate(1, 0, 10s);
    std::thread busy([&] { EXPECT_OK(gate.Argon2id("password-x", salt)); });
    while (gate.Running() == 0) std::this_thread::yield();
    // No slot and no room to wait: refused at once.
    auto r = gate.Argon2id("password-y", salt);
    busy.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::Is(r.error(), cloud::ErrHashBusy));
  }
  {
    cloud::HashGate gate(1, 1, 10s);
    std::thread busy([&] { EXPECT_OK(gate.Argon2id("password-x", salt)); });
    while (gate.Running() == 0) std::this_thread::yield();
    // Room to wait: it gets the slot when the first hash is done.
    auto r = gate.Argon2id("pw", salt);
    busy.join();
    ASSERT_OK(r);
    EXPECT_EQ(*r, *cloud::Argon2idRaw("pw", salt));
  }
}

}  // namespace

#include "cloud/jsonlog.h"

namespace {

TEST(JSONLog, RecordsBecomeJSONLines) {
  std::string rec =
      base::Logger::FormatRecord("2026-12-16T06:03:21.123Z", base::Level::kWarn, "控制器云连接升级失败",
                                 {{"device", "ctrl-1"}, {"err", "bad \"key\"\n\x01"}, {"count", 3}, {"ok", true}});
  EXPECT_EQ(cloud::RecordToJSON(rec),
            "{\"time\":\"2026-12-16T06:03:21.123Z\",\"level\":\"WARN\",\"msg\":\"控制器云连接升级失败\","
            "\"device\":\"ctrl-1\",\"err\":\"bad \\\"key\\\"\\n\\u0001\",\"count\":\"3\",\"ok\":\"true\"}\n");
  std::vector<std::string> lines;
  auto log = cloud::NewJSONLogger(base::Level::kInfo, [&](std::string_view l) { lines.emplace_back(l); });
  log->Debug("hidden");
  log->Info("ZelvixBot 云服务已启动", {{"addr", "127.0.0.1:8090"}, {"version", "v26.9.3"}});
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["msg"], "ZelvixBot 云服务已启动");
  EXPECT_EQ(j["addr"], "127.0.0.1:8090");
  EXPECT_TRUE(j.contains("time"));
}

// ---- Account lifecycle ----

TEST_P(StoreTest, SessionsAreListedAndRevokedOneOrAll) {
  Account admin = Admin();
  Account bob = Operator(admin, "bob");
  now_ = now_.load() + 1min;
  auto laptop = store_->Login("bob", kPassword, {"203.0.113.7", "Firefox on Linux"});
  ASSERT_OK(laptop);
  now_ = now_.load() + 10min;
  auto phone = store_->Login("bob", kPassword, {"198.51.100.2", "Zelvix App\n(iOS)"});
  ASSERT_OK(phone);

  auto list = store_->ListSessions(bob.id, phone->token);
  ASSERT_OK(list);
  // The registration's own session, the laptop and the phone: most recent first.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].client, "Zelvix App (iOS)");  // on one line
  EXPECT_EQ((*list)[0].address, "198.51.100.2");
  EXPECT_TRUE((*list)[0].current);
  EXPECT_EQ((*list)[0].createdAt, now_.load());
  EXPECT_EQ((*list)[1].client, "Firefox on Linux");
  EXPECT_FALSE((*list)[1].current);
  EXPECT_EQ((*list)[1].expiresAt, now_.load() - 10min + 24h * 30);
  for (const auto& s : *list) {
    EXPECT_EQ(s.id.find(laptop->token), std::string::npos);
    EXPECT_EQ(s.id.size(), 64u);
  }
  // Another account's view holds none of them, and cannot revoke them.
  auto adminSessions = store_->ListSessions(admin.id, "");
  ASSERT_OK(adminSessions);
  for (const auto& s : *adminSessions) EXPECT_NE(s.client, "Firefox on Linux");
  EXPECT_TRUE(base::Is(store_->RevokeSession(admin.id, (*list)[1].id), cloud::ErrSessionNotFound));
  EXPECT_TRUE(base::Is(store_->RevokeSession(bob.id, "not-an-id"), cloud::ErrSessionNotFound));
  EXPECT_TRUE(store_->Authenticate(laptop->token)->has_value());

  ASSERT_OK(store_->RevokeSession(bob.id, (*list)[1].id));
  EXPECT_FALSE(store_->Authenticate(laptop->token)->has_value());
  EXPECT_TRUE(base::Is(store_->RevokeSession(bob.id, (*list)[1].id), cloud::ErrSessionNotFound));

  // All but the caller's own.
  auto tablet = store_->Login("bob", kPassword);
  auto adminSession = store_->Login("admin", kPassword);
  auto ended = store_->RevokeOtherSessions(bob.id, phone->token);
  ASSERT_OK(ended);
  EXPECT_EQ(*ended, 2u);  // the registration's and the tablet's
  EXPECT_FALSE(store_->Authenticate(tablet->token)->has_value());
  EXPECT_TRUE(store_->Authenticate(phone->token)->has_value());
  EXPECT_TRUE(store_->Authenticate(adminSession->token)->has_value());
  ASSERT_EQ(store_->ListSessions(bob.id, phone->token)->size(), 1u);

  // The last use is kept (at most once a minute) and shown.
  now_ = now_.load() + 2h;
  ASSERT_TRUE(store_->Authenticate(phone->token)->has_value());
  EXPECT_EQ(store_->ListSessions(bob.id, "")->at(0).lastUsedAt, now_.load());
}

TEST_P(StoreTest, PasswordChangeNeedsTheOldOneAndEndsOtherSessions) {
  Account admin = Admin();
  Account bob = Operator(admin, "bob");
  auto here = store_->Login("bob", kPassword);
  auto there = store_->Login("bob", kPassword);
  const std::string next = "a new passphrase 2027";

  EXPECT_TRUE(base::Is(store_->ChangePassword(bob.id, "not the password", next, here->token), cloud::ErrWrongPassword));
  EXPECT_EQ(store_->ChangePassword(bob.id, kPassword, "short", here->token).Text(), "密码长度需为 10-256 位");
  EXPECT_TRUE(store_->Authenticate(there->token)->has_value());

  ASSERT_OK(store_->ChangePassword(bob.id, kPassword, next, here->token));
  EXPECT_TRUE(store_->Authenticate(here->token)->has_value());
  EXPECT_FALSE(store_->Authenticate(there->token)->has_value());
  EXPECT_TRUE(base::Is(store_->Login("bob", kPassword).error(), cloud::ErrBadCredentials));
  EXPECT_OK(store_->Login("bob", next));
}

TEST_P(StoreTest, DeletingAnAccountTransfersOrRemovesItsControllers) {
  Account admin = Admin();
  Account bob = Operator(admin, "bob");
  Account carol = Operator(admin, "carol");
  auto solo = Enroll(bob, "controller-solo");
  auto shared = Enroll(bob, "controller-shared");
  auto share = store_->CreateDeviceShare("controller-shared", bob);
  ASSERT_OK(store_->ClaimDeviceShare(share->code, carol));
  auto pendingShare = store_->CreateDeviceShare("controller-solo", bob);
  auto pendingEnrolment = store_->CreateDeviceEnrollment(bob);
  auto bobSession = store_->Login("bob", kPassword);

  EXPECT_TRUE(base::Is(store_->DeleteAccount(bob.id, "wrong password!", "").error(), cloud::ErrWrongPassword));
  EXPECT_TRUE(base::Is(store_->DeleteAccount(bob.id, kPassword, "nobody").error(), cloud::ErrAccountNotFound));
  EXPECT_TRUE(store_->Authenticate(bobSession->token)->has_value());

  auto members = store_->DeviceMembers("controller-shared");
  ASSERT_OK(members);
  std::sort(members->begin(), members->end());
  std::vector<std::string> both = {bob.id, carol.id};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(*members, both);

  // Without an heir: the controller nobody else has is removed, the shared
  // one stays with its other member.
  auto removal = store_->DeleteAccount(bob.id, kPassword, "");
  ASSERT_OK(removal);
  EXPECT_EQ(removal->removed, std::vector<std::string>{"controller-solo"});
  EXPECT_TRUE(removal->transferred.empty());
  EXPECT_FALSE(store_->AuthenticateDevice("controller-solo", solo.secret)->has_value());
  EXPECT_TRUE(Removed("controller-solo", solo.secret));
  EXPECT_TRUE(store_->AuthenticateDevice("controller-shared", shared.secret)->has_value());
  EXPECT_FALSE(Removed("controller-shared", shared.secret));
  EXPECT_TRUE(store_->DeviceForAccount(carol.id, "controller-shared")->has_value());
  // Its remaining member now owns it, so somebody can still manage it.
  EXPECT_EQ(RoleOf(carol, "controller-shared"), "owner");
  EXPECT_OK(store_->ListMembers("controller-shared", carol));
  EXPECT_FALSE(store_->Authenticate(bobSession->token)->has_value());
  EXPECT_TRUE(base::Is(store_->Login("bob", kPassword).error(), cloud::ErrBadCredentials));
  EXPECT_TRUE(base::Is(store_->ClaimDeviceShare(pendingShare->code, carol).error(), cloud::ErrInvalidCode));
  EXPECT_TRUE(base::Is(store_->EnrollDevice(pendingEnrolment->code, "controller-new", "", "", "", "").error(),
                       cloud::ErrInvalidCode));
  // The name is free again.
  Account bob2 = Operator(admin, "bob");
  EXPECT_NE(bob2.id, bob.id);
  EXPECT_TRUE(store_->ListDevices(bob2)->empty());

  // With an heir: every controller becomes the heir's.
  auto kept = Enroll(carol, "controller-carol");
  auto gone = store_->DeleteAccount(carol.id, kPassword, " BOB ");
  ASSERT_OK(gone);
  EXPECT_TRUE(gone->removed.empty());
  EXPECT_EQ(gone->heirID, bob2.id);
  EXPECT_EQ(*store_->DeviceMembers("controller-carol"), std::vector<std::string>{bob2.id});
  EXPECT_EQ(gone->transferred, (std::vector<std::string>{"controller-carol", "controller-shared"}));
  EXPECT_TRUE(store_->AuthenticateDevice("controller-carol", kept.secret)->has_value());
  EXPECT_EQ(store_->ListDevices(bob2)->size(), 2u);
  EXPECT_EQ(RoleOf(bob2, "controller-carol"), "owner");
  EXPECT_EQ(RoleOf(bob2, "controller-shared"), "owner");

  // The last administrator stays.
  EXPECT_TRUE(base::Is(store_->DeleteAccount(admin.id, kPassword, "").error(), cloud::ErrLastAdmin));
}

TEST_P(StoreTest, AdministratorsManageUsersResetsAndInvites) {
  Account admin = Admin();
  Account bob = Operator(admin, "bob");
  auto bobSession = store_->Login("bob", kPassword);

  struct Denied {
    const char* what;
    base::Error err;
  };
  const Denied denied[] = {
      {"list", store_->ListAccounts(bob).error()},
      {"disable", store_->SetAccountDisabled(bob, admin.id, true)},
      {"reset", store_->CreatePasswordReset(&bob, admin.id).error()},
      {"invites", store_->ListInvites(bob).error()},
      {"revoke invite", store_->RevokeInvite(bob, "00")},
  };
  for (const auto& d : denied) {
    SCOPED_TRACE(d.what);
    EXPECT_TRUE(base::Is(d.err, cloud::ErrForbidden)) << d.err.Text();
  }

  auto users = store_->ListAccounts(admin);
  ASSERT_OK(users);
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].username, "admin");
  EXPECT_EQ((*users)[1].username, "bob");
  EXPECT_FALSE((*users)[1].disabled);

  // Disabling ends the sessions and refuses sign-in after the password check.
  ASSERT_OK(store_->SetAccountDisabled(admin, bob.id, true));
  EXPECT_FALSE(store_->Authenticate(bobSession->token)->has_value());
  EXPECT_TRUE(base::Is(store_->Login("bob", kPassword).error(), cloud::ErrAccountDisabled));
  EXPECT_TRUE(base::Is(store_->Login("bob", "wrong password!").error(), cloud::ErrBadCredentials));
  EXPECT_TRUE(store_->ListAccounts(admin)->at(1).disabled);
  ASSERT_OK(store_->SetAccountDisabled(admin, bob.id, false));
  EXPECT_OK(store_->Login("bob", kPassword));
  EXPECT_TRUE(base::Is(store_->SetAccountDisabled(admin, admin.id, true), cloud::ErrLastAdmin));
  EXPECT_TRUE(base::Is(store_->SetAccountDisabled(admin, "no-such-id", true), cloud::ErrAccountNotFound));

  // A reset code: once, within its lifetime, and every session ends.
  auto reset = store_->CreatePasswordReset(&admin, bob.id);
  ASSERT_OK(reset);
  EXPECT_EQ(reset->expiresAt, now_.load() + 24h);
  auto live = store_->Login("bob", kPassword);
  EXPECT_EQ(store_->ResetPassword(reset->code, "short").error().Text(), "密码长度需为 10-256 位");
  auto whose = store_->ResetPassword(reset->code, "reset passphrase 1");
  ASSERT_OK(whose);
  EXPECT_EQ(*whose, bob.id);  // whose sessions ended
  EXPECT_FALSE(store_->Authenticate(live->token)->has_value());
  EXPECT_OK(store_->Login("bob", "reset passphrase 1"));
  auto again = store_->ResetPassword(reset->code, "reset passphrase 2");
  EXPECT_TRUE(base::Is(again.error(), cloud::ErrInvalidCode));
  EXPECT_EQ(again.error().Text(), "密码重置码无效、已使用或已过期");
  // The host's own recovery names the user; it expires like the others.
  auto local = store_->CreatePasswordReset(nullptr, " ADMIN ");
  ASSERT_OK(local);
  EXPECT_TRUE(base::Is(store_->CreatePasswordReset(nullptr, "nobody").error(), cloud::ErrAccountNotFound));
  now_ = now_.load() + 24h;
  EXPECT_TRUE(base::Is(store_->ResetPassword(local->code, "reset passphrase 3").error(), cloud::ErrInvalidResetCode));

  // Invites: listed while usable, revoked ones no longer register.
  auto keep = store_->CreateAccountInvite(24h, admin);
  auto drop = store_->CreateAccountInvite(48h, admin);
  auto invites = store_->ListInvites(admin);
  ASSERT_OK(invites);
  ASSERT_EQ(invites->size(), 2u);
  EXPECT_EQ((*invites)[0].createdBy, admin.id);
  EXPECT_EQ((*invites)[1].expiresAt, now_.load() + 48h);
  ASSERT_OK(store_->RevokeInvite(admin, (*invites)[1].id));
  EXPECT_TRUE(base::Is(store_->RevokeInvite(admin, (*invites)[1].id), cloud::ErrInviteNotFound));
  EXPECT_TRUE(base::Is(store_->Register("carol", "", kPassword, drop->code).error(), cloud::ErrInvalidCode));
  EXPECT_OK(store_->Register("carol", "", kPassword, keep->code));
  EXPECT_TRUE(store_->ListInvites(admin)->empty());
}

TEST_P(StoreTest, DataFromTheEarlierLayoutKeepsWorking) {
  Account admin = Admin();
  Account bob = Operator(admin, "bob");
  // What the earlier program stored: sessions with only the account and the
  // expiry, no table for reset codes, and on PostgreSQL schema version 1.
  ASSERT_OK(store_->Close());
  store_.reset();
  const std::string token = "an-old-session-token-from-before";
  RawExec("DROP TABLE password_resets");
  RawExec("INSERT INTO sessions (k, v) VALUES ($1, $2)",
          {cloud::TokenHash(token),
           R"({"accountId":")" + bob.id + R"(","expiresAt":")" + cloud::FormatTime(now_.load() + 24h * 20) + R"("})"});
  if (backend() == Backend::kPostgres) RawExec("UPDATE zelvix_schema SET version = 1");
  Open();

  auto who = store_->Authenticate(token);
  ASSERT_OK(who);
  ASSERT_TRUE(who->has_value());
  EXPECT_EQ((*who)->id, bob.id);
  auto sessions = store_->ListSessions(bob.id, token);
  ASSERT_OK(sessions);
  auto old = std::find_if(sessions->begin(), sessions->end(), [](const cloud::SessionInfo& s) { return s.current; });
  ASSERT_NE(old, sessions->end());
  EXPECT_FALSE(old->createdAt.has_value());
  EXPECT_EQ(old->lastUsedAt, now_.load());  // written at its first use
  EXPECT_EQ(old->expiresAt, now_.load() + 24h * 20);
  // From then on the idle limit holds for it too.
  now_ = now_.load() + 24h * 7;
  EXPECT_FALSE(store_->Authenticate(token)->has_value());

  auto reset = store_->CreatePasswordReset(&admin, bob.id);
  ASSERT_OK(reset);
  auto reset2 = store_->ResetPassword(reset->code, "after the upgrade");
  EXPECT_OK(reset2);
}

}  // namespace
