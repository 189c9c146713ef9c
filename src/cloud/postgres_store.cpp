// The store on a PostgreSQL server, for several cloud nodes sharing one
// database.
//
// The tables are the SQLite store's buckets (k BYTEA PRIMARY KEY, v BYTEA)
// with the same keys and JSON values, so both stores hold the same records.
// Every operation is one transaction. Write transactions run SERIALIZABLE
// and read the rows they decide on with FOR UPDATE: when two nodes act on
// one code (or one user name, or the empty accounts table) at the same
// moment, the server lets one commit and fails the other with a
// serialization error, and the loser runs its operation again from the
// start, where it sees the winner's change. A bounded number of attempts
// keeps every call finite.
//
// Connections come from a small pool (StoreOptions::maxConnections): each
// operation takes one for its transaction and gives it back; a caller that
// finds them all busy waits a bounded time. Password hashing runs before any
// connection is taken. Statements are parameterised; table names come only
// from the fixed bucket list.
#include <libpq-fe.h>

#include <condition_variable>
#include <optional>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "cloud/ownership.h"
#include "cloud/records.h"
#include "cloud/store.h"

namespace cloud {

namespace {

using namespace records;
using Clock = std::chrono::steady_clock;

// Schema versions this program knows; a newer database is refused rather
// than written in an older layout.
// 2: password reset codes. 3: owners, roles, member activity and the audit log.
constexpr int kSchemaVersion = 4;
// Any constant shared by all nodes: start-up holds this advisory lock while it
// creates or upgrades the schema, so two nodes starting together do not race.
constexpr const char* kSchemaLockKey = "7450912";
// Counts every run of a transaction, the first included. run() sleeps before each run but the
// first; by the range in backoff() the nineteen pauses add up to at most 90 + 200 = 290 ms, so a
// call that keeps losing ends soon.
constexpr int kMaxAttempts = 20;

// libpq ends its messages with a newline, which would break up the wrapped error texts built from
// them. A null message becomes an empty string.
std::string trimMessage(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One pooled connection and what the last statement said about retrying.
struct Conn {
  // Conn does not own the connection and has no destructor: run() hands it back through release(),
  // and open() either closes it or puts it in the pool.
  PGconn* pg = nullptr;
  // Also set by run() when BEGIN fails on a dropped connection. Nothing clears it, so each attempt
  // must start with a new Conn.
  bool retry = false;  // the transaction lost a serialization conflict
};

// Owns one PGresult and clears it exactly once. Declaring the move operations removes the copy
// operations, so two objects cannot end up clearing the same pointer.
struct Result {
  PGresult* r = nullptr;
  Result() = default;
  explicit Result(PGresult* p) : r(p) {}
  Result(Result&& o) noexcept : r(o.r) { o.r = nullptr; }
  // Swapping leaves the old result with the source object, whose destructor then clears it, so
  // nothing leaks and assigning an object to itself is harmless.
  Result& operator=(Result&& o) noexcept {
    std::swap(r, o.r);
    return *this;
  }
  ~Result() {
    if (r) PQclear(r);
  }
  int rows() const { return PQntuples(r); }
  // Takes the length from libpq instead of looking for a terminator, because keys and values are
  // raw bytes that may contain zero bytes. The copy stays valid after the result is cleared.
  std::string value(int row, int col) const {
    return std::string(PQgetvalue(r, row, col), static_cast<size_t>(PQgetlength(r, row, col)));
  }
};

// Runs sql with the parameters as binary values (bytea) and asks for binary
// results, so keys and values travel as raw bytes.
base::Result<Result> exec(Conn& c, const std::string& sql, std::initializer_list<std::string_view> params = {}) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (auto p : params) {
    // The pointers are borrowed, so the callers' views must live until PQexecParams returns. libpq
    // reads a null pointer as SQL NULL, so an empty parameter needs a non-null data(): an empty
    // std::string arrives as a bytea of zero bytes, a default string_view as NULL.
    values.push_back(p.data());
    lengths.push_back(static_cast<int>(p.size()));
    // Format 1 is libpq's binary format, which uses the length given beside it; a text parameter
    // would end at its first zero byte.
    formats.push_back(1);
  }
  // No parameter types are given, so the server infers them from the statement: compared with or
  // inserted into a bytea column, $1 is a bytea. The last argument asks for binary results too,
  // which is why a query for a number has to cast it to text (see migrate()).
  Result res(PQexecParams(c.pg, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), lengths.data(),
                          formats.data(), 1));
  // A null result, as when libpq runs out of memory, has the status PGRES_FATAL_ERROR and so falls
  // through to the error path below, which reads the message from the connection.
  auto st = PQresultStatus(res.r);
  // A SELECT that finds no row is still PGRES_TUPLES_OK, so "not found" is a result with zero rows
  // and not an error.
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return res;
  const char* state = res.r ? PQresultErrorField(res.r, PG_DIAG_SQLSTATE) : nullptr;
  // 40001 serialization_failure, 40P01 deadlock_detected: the transaction
  // may simply be run again.
  if (state && (std::string_view(state) == "40001" || std::string_view(state) == "40P01")) c.retry = true;
  return base::Error::New(trimMessage(res.r ? PQresultErrorMessage(res.r) : PQerrorMessage(c.pg)));
}

// A placeholder can stand for a value but not for a table name, so the name is formatted into the
// text. The pattern needs exactly one %s and no other percent sign; $1 passes through untouched.
std::string sql(const char* pattern, const char* table) { return base::Sprintf(pattern, table); }

// The tables a store operation works on, inside its transaction.
class Tx final : public bucketTx {
 public:
  // Keeps references to the connection and the clock, so it must not outlive either. Since c is
  // shared with run(), a conflict that exec() notes in c.retry during any of these steps is seen
  // there, even if the rule in between returns some other error.
  Tx(Conn& c, bool write, const NowFunc& now) : c_(c), write_(write), now_(now) {}

  // The flag write chooses the query because PostgreSQL refuses FOR UPDATE in a READ ONLY
  // transaction, which is what run() opens for reads.
  base::Result<std::optional<std::string>> get(const char* bucket, std::string_view key) override {
    // Inside a write transaction the row is locked, so a concurrent writer
    // of the same code or name waits for us and then has to run again.
    ASSIGN_OR_RETURN(
        auto r,
        exec(c_, sql(write_ ? "SELECT v FROM %s WHERE k = $1 FOR UPDATE" : "SELECT v FROM %s WHERE k = $1", bucket),
             {key}));
    // A missing row is a success with an empty optional. An existing row with an empty value stays
    // distinct from it, and a failed query is an error.
    if (r.rows() == 0) return std::optional<std::string>();
    return std::optional<std::string>(r.value(0, 0));
  }

  // Inserts or replaces without telling which it did, so a caller that must not overwrite has to
  // call get() first. If another transaction has committed the same key since this one's snapshot,
  // the server answers 40001 and run() starts over.
  base::Error put(const char* bucket, std::string_view key, std::string_view value) override {
    return exec(c_, sql("INSERT INTO %s (k, v) VALUES ($1, $2) ON CONFLICT (k) DO UPDATE SET v = EXCLUDED.v", bucket),
                {key, value})
        .error();
  }

  // Deleting a key that does not exist succeeds, so a caller that must know whether the row was
  // there has to read it first.
  base::Error del(const char* bucket, std::string_view key) override {
    return exec(c_, sql("DELETE FROM %s WHERE k = $1", bucket), {key}).error();
  }

  base::Result<std::vector<std::pair<std::string, std::string>>> scan(const char* bucket,
                                                                      std::string_view prefix) override {
    // The query gives only the lower bound; the loop finds the end. In byte order all keys with
    // the prefix stand together: for "ab" the rows may be "ab", "ab1", "abz", "ac", and the loop
    // stops at "ac". An empty prefix returns the whole table. These rows are not locked, so in a
    // write transaction the SERIALIZABLE level has to catch a conflicting change.
    ASSIGN_OR_RETURN(auto r, exec(c_, sql("SELECT k, v FROM %s WHERE k >= $1 ORDER BY k", bucket), {prefix}));
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < r.rows(); ++i) {
      std::string k = r.value(i, 0);
      if (k.compare(0, prefix.size(), prefix) != 0) break;
      out.emplace_back(std::move(k), r.value(i, 1));
    }
    return out;
  }

  base::Result<bool> any(const char* bucket) {
    ASSIGN_OR_RETURN(auto r, exec(c_, sql("SELECT 1 FROM %s LIMIT 1", bucket)));
    return r.rows() > 0;
  }

  // Keys that begin with prefix, in byte order (bytea compares as memcmp).
  base::Result<std::vector<std::string>> prefixKeys(const char* bucket, const std::string& prefix) {
    ASSIGN_OR_RETURN(auto r, exec(c_, sql("SELECT k FROM %s WHERE k >= $1 ORDER BY k", bucket), {prefix}));
    std::vector<std::string> out;
    for (int i = 0; i < r.rows(); ++i) {
      std::string k = r.value(i, 0);
      if (k.compare(0, prefix.size(), prefix) != 0) break;
      out.push_back(std::move(k));
    }
    return out;
  }

  // Missing and expired codes both come back as an empty optional, so callers cannot tell them
  // apart; an undecodable record is an error. An expired row is left in place. In a write
  // transaction get() has locked the row, so the caller can check a code and delete it as one
  // step.
  base::Result<std::optional<expiringRecord>> validCode(const char* bucket, const std::string& key) {
    ASSIGN_OR_RETURN(auto value, get(bucket, key));
    if (!value) return std::optional<expiringRecord>();
    ASSIGN_OR_RETURN(auto rec, decodeExpiring(bucket, *value));
    // The expiry instant itself is already too late: a code that expires at 12:00:00 is accepted
    // just before that and refused at exactly 12:00:00.
    if (!(now_() < rec.expiresAt)) return std::optional<expiringRecord>();
    return std::optional<expiringRecord>(std::move(rec));
  }

  base::Result<rowList> rowsBefore(const char* bucket, const std::string& before, size_t limit) override {
    // The limit becomes part of the statement text, since exec() would send a parameter as raw
    // bytes, not as a number. It is a size_t, so only digits can get into the text.
    std::string n = std::to_string(limit);
    // An empty bound needs a statement of its own, because no key sorts below the empty one and
    // the comparison would find nothing. The bound is exclusive, so the last key of one page
    // fetches the next: with keys a, b, c, d and limit 2, the first call gives d, c and a call
    // with "c" gives b, a.
    auto r = before.empty()
                 ? exec(c_, sql("SELECT k, v FROM %s ORDER BY k DESC LIMIT ", bucket) + n)
                 : exec(c_, sql("SELECT k, v FROM %s WHERE k < $1 ORDER BY k DESC LIMIT ", bucket) + n, {before});
    if (!r.ok()) return r.error();
    rowList out;
    for (int i = 0; i < r->rows(); ++i) out.emplace_back(r->value(i, 0), r->value(i, 1));
    return out;
  }

  Time now() override { return now_(); }

  // Writes two rows that must agree: the record under its id, and the id under the user name.
  // Login looks up NormalizeUsername of what was typed, so rec.account.username must already have
  // that form.
  base::Error putAccount(const accountRecord& rec) {
    ASSIGN_OR_RETURN(auto taken, get("account_names", rec.account.username));
    // put() would silently give the name to the new account, hence the check. A name that does not
    // exist yet has no row to lock; if two transactions add the same one, the second put fails
    // with 40001, and its rerun finds the name taken.
    if (taken) return ErrUsernameTaken;
    RETURN_IF_ERROR(put("accounts", rec.account.id, encodeAccount(rec)));
    return put("account_names", rec.account.username, rec.account.id);
  }

 private:
  Conn& c_;
  bool write_;
  const NowFunc& now_;
};

// Methods that hash a password work in steps: a short read transaction, the hash without a
// connection, then a write transaction that repeats the checks the write depends on. Codes and
// secrets are also made before the transaction, so that a rerun stores the same one the caller is
// given.
class PostgresStore final : public Store {
 public:
  // Connects to nothing; open() has to succeed before the store is used. Zero settings are
  // replaced: no hash slots means one per hardware thread, and at least one where that number is
  // unknown (reported as 0); a maximum of zero connections becomes one.
  PostgresStore(std::string url, StoreOptions opts)
      : url_(std::move(url)),
        now_(opts.now ? opts.now : [] { return SystemClock::now(); }),
        gate_(opts.hashSlots ? opts.hashSlots : std::max(1u, std::thread::hardware_concurrency()), opts.hashMaxWaiting,
              opts.hashMaxWait),
        beforeCommit_(std::move(opts.beforeCommit)),
        maxConns_(std::max<size_t>(1, opts.maxConnections)),
        connWait_(opts.connectionWait) {}

  ~PostgresStore() override { Close().Ignore(); }

  // Makes the first connection directly, not through acquire(), so that the schema is in place
  // before any operation can run. The connection then joins the pool and serves the first caller.
  base::Error open() {
    auto conn = connect();
    if (!conn.ok()) return base::Wrap("打开云服务数据库", conn.error());
    Conn c{*conn};
    base::Error err = migrate(c);
    if (!err.ok()) {
      // This connection is not yet counted in open_, so it is closed here and not through
      // release(), which would lower the count.
      PQfinish(c.pg);
      return base::Wrap("初始化云服务数据库", err);
    }
    base::MutexLock lk(mu_);
    idle_.push_back(c.pg);
    ++open_;
    return {};
  }

  // Closes only idle connections. One that is lent out may finish its transaction, and release()
  // closes it then: with five open and three idle, open_ drops to 2 here and reaches 0 as the
  // others return. Calling it again is harmless, which the destructor relies on.
  base::Error Close() override {
    base::MutexLock lk(mu_);
    closed_ = true;
    for (PGconn* c : idle_) PQfinish(c);
    open_ -= idle_.size();
    idle_.clear();
    // Wakes every waiter, since each has to see closed_ and give up instead of waiting until its
    // deadline.
    cv_.notify_all();
    return {};
  }

  // Does a real write and commit, so it also fails when the server can be reached but refuses
  // writes. The row is added and deleted in one transaction, so other transactions do not see it.
  base::Error Check() override {
    return run<bool>(true, "Check",
                     [&](Tx& tx) -> base::Result<bool> {
                       RETURN_IF_ERROR(tx.put("sessions", kCheckKey, "{}"));
                       RETURN_IF_ERROR(tx.del("sessions", kCheckKey));
                       return true;
                     })
        .error();
  }

  base::Result<bool> HasAccounts() override {
    return run<bool>(false, "HasAccounts", [&](Tx& tx) { return tx.any("accounts"); });
  }

  base::Result<bool> EnsureBootstrapAdmin(std::string_view username, std::string_view displayName,
                                          std::string_view password) override {
    // This first look saves the password hash on every start after the first. It decides nothing
    // when the table is empty; the check inside the write transaction does.
    ASSIGN_OR_RETURN(bool any, HasAccounts());
    if (any) return false;
    ASSIGN_OR_RETURN(auto rec, newAccount(username, displayName, password, kRoleAdmin, now_(), gate_));
    return run<bool>(true, "EnsureBootstrapAdmin", [&](Tx& tx) -> base::Result<bool> {
      // Two nodes may both have found the table empty. Under SERIALIZABLE only one of them can
      // commit on that basis; the other runs again, finds the account and returns false. So true
      // means that this call created the administrator.
      ASSIGN_OR_RETURN(bool again, tx.any("accounts"));
      if (again) return false;
      RETURN_IF_ERROR(tx.putAccount(rec));
      return true;
    });
  }

  base::Result<AuthSession> Login(std::string_view username, std::string_view password,
                                  const ClientInfo& from) override {
    std::string name = NormalizeUsername(username);
    ASSIGN_OR_RETURN(auto rec, run<std::optional<accountRecord>>(
                                   false, "Login", [&](Tx& tx) -> base::Result<std::optional<accountRecord>> {
                                     ASSIGN_OR_RETURN(auto id, tx.get("account_names", name));
                                     if (!id) return std::optional<accountRecord>();
                                     ASSIGN_OR_RETURN(auto value, tx.get("accounts", *id));
                                     // A name that points to a missing account is treated like an
                                     // unknown name.
                                     if (!value) return std::optional<accountRecord>();
                                     ASSIGN_OR_RETURN(auto r, decodeAccount(*value));
                                     return std::optional<accountRecord>(std::move(r));
                                   }));
    // An unknown name costs the same hash as a wrong password.
    static const std::string kZeroSalt(kSaltLen, '\0');
    // Stands in for the stored hash of an unknown name, so the comparison runs there too. The
    // result cannot let anybody in, because the next test also requires rec.
    static const std::string kZeroHash(kArgonHashLen, '\0');
    ASSIGN_OR_RETURN(auto computed, gate_.Argon2id(password, rec ? rec->salt : kZeroSalt));
    bool match = ConstantTimeEqual(computed, rec ? rec->hash : kZeroHash);
    if (!rec || !match) return ErrBadCredentials;
    // Tested after the password, so only a caller who knows the password learns that the account
    // is disabled.
    if (rec->account.disabled) return ErrAccountDisabled;
    ASSIGN_OR_RETURN(auto token, RandomToken(32));
    // Encoded once outside the transaction, so a rerun writes the same session. The table gets
    // only the token's hash as key; the token itself goes back to the caller and is not stored.
    std::string session = encodeSession(newSession(rec->account.id, now_(), from));
    // The account is not read again here. If it was disabled or deleted since the first
    // transaction, the session is still written, but Authenticate() reads the account on each call
    // and rejects it.
    RETURN_IF_ERROR(run<bool>(true, "Login", [&](Tx& tx) -> base::Result<bool> {
                      RETURN_IF_ERROR(tx.put("sessions", TokenHash(token), session));
                      return true;
                    }).error());
    return AuthSession{rec->account, token};
  }

  // A blank token, an unknown or expired session, and a missing or disabled account all give
  // success with an empty optional. An error means that the database or a record could not be
  // read, not that the token is bad.
  base::Result<std::optional<Account>> Authenticate(std::string_view token) override {
    if (base::TrimSpace(token).empty()) return std::optional<Account>();
    std::string key = TokenHash(token);
    bool touch = false;
    ASSIGN_OR_RETURN(auto account, run<std::optional<Account>>(
                                       false, "Authenticate", [&](Tx& tx) -> base::Result<std::optional<Account>> {
                                         // Reset inside the function because run() may call it
                                         // again: a true left by a conflicting attempt must not
                                         // survive into one that finds no live session.
                                         touch = false;
                                         ASSIGN_OR_RETURN(auto value, tx.get("sessions", key));
                                         if (!value) return std::optional<Account>();
                                         ASSIGN_OR_RETURN(auto session, decodeSession(*value));
                                         // One reading of the clock serves both tests, so a
                                         // session cannot be live for one and judged at a later
                                         // time by the other.
                                         const Time now = now_();
                                         if (!sessionLive(session, now)) return std::optional<Account>();
                                         ASSIGN_OR_RETURN(auto acct, tx.get("accounts", session.accountId));
                                         if (!acct) return std::optional<Account>();
                                         ASSIGN_OR_RETURN(auto rec, decodeAccount(*acct));
                                         if (rec.account.disabled) return std::optional<Account>();
                                         touch = sessionNeedsTouch(session, now);
                                         return std::optional<Account>(rec.account);
                                       }));
    if (account && touch) {
      // At most once a minute per session: a write only to remember when it
      // was last used (the idle limit counts from there).
      RETURN_IF_ERROR(run<bool>(true, "Authenticate", [&](Tx& tx) -> base::Result<bool> {
                        ASSIGN_OR_RETURN(auto value, tx.get("sessions", key));
                        // The session may have been ended since the read transaction. Writing it
                        // back without this check would bring a logged-out session to life again.
                        if (!value) return true;
                        ASSIGN_OR_RETURN(auto session, decodeSession(*value));
                        session.lastUsedAt = now_();
                        RETURN_IF_ERROR(tx.put("sessions", key, encodeSession(session)));
                        return true;
                      }).error());
    }
    return account;
  }

  // Ending a session that is already gone succeeds, so a repeated logout is no error.
  base::Error Logout(std::string_view token) override {
    std::string key = TokenHash(token);
    return run<bool>(true, "Logout",
                     [&](Tx& tx) -> base::Result<bool> {
                       RETURN_IF_ERROR(tx.del("sessions", key));
                       return true;
                     })
        .error();
  }

  base::Result<IssuedCode> CreateAccountInvite(std::chrono::nanoseconds lifetime, const Account& account) override {
    // Decided from the role in the Account passed in, before a code is made or a connection taken.
    if (account.role != kRoleAdmin) return ErrForbidden;
    Time expires = now_() + std::chrono::duration_cast<SystemClock::duration>(lifetime);
    return createExpiringToken("invites", "CreateAccountInvite", account.id, "", expires);
  }

  base::Result<AuthSession> Register(std::string_view username, std::string_view displayName, std::string_view password,
                                     std::string_view inviteCode, const ClientInfo& from) override {
    std::string inviteKey = TokenHash(inviteCode);
    // Turns away a bad code before the expensive password hash. It reserves nothing: the code can
    // still be used up or expire while the hash runs, so the write transaction checks it again.
    ASSIGN_OR_RETURN(auto valid, run<bool>(false, "Register", [&](Tx& tx) -> base::Result<bool> {
                       ASSIGN_OR_RETURN(auto v, tx.validCode("invites", inviteKey));
                       return v.has_value();
                     }));
    if (!valid) return ErrInvalidCode;
    ASSIGN_OR_RETURN(auto rec, newAccount(username, displayName, password, kRoleOperator, now_(), gate_));
    ASSIGN_OR_RETURN(auto token, RandomToken(32));
    std::string session = encodeSession(newSession(rec.account.id, now_(), from));
    RETURN_IF_ERROR(run<bool>(true, "Register", [&](Tx& tx) -> base::Result<bool> {
                      // Makes the invitation single-use. Two registrations can both pass the first
                      // check with the same code; one commits and deletes it, and the other, run
                      // again, finds no row and fails with ErrInvalidCode.
                      ASSIGN_OR_RETURN(auto again, tx.validCode("invites", inviteKey));
                      if (!again) return ErrInvalidCode;
                      // If the name is taken, the whole transaction rolls back and the invitation
                      // stays usable for another try.
                      RETURN_IF_ERROR(tx.putAccount(rec));
                      RETURN_IF_ERROR(tx.del("invites", inviteKey));
                      RETURN_IF_ERROR(tx.put("sessions", TokenHash(token), session));
                      return true;
                    }).error());
    return AuthSession{rec.account, token};
  }

  base::Result<IssuedCode> CreateDeviceEnrollment(const Account& account) override {
    return createExpiringToken("enrollments", "CreateDeviceEnrollment", account.id, "", now_() + kEnrollmentLifetime);
  }

  base::Result<DeviceCredential> EnrollDevice(std::string_view code, std::string_view id, std::string_view name,
                                              std::string_view os, std::string_view arch, std::string_view version,
                                              const DeviceProof& proof) override {
    ASSIGN_OR_RETURN(auto input, normalizeEnrolment(id, name));
    // The transaction receives only the hash; this plain secret is returned once in the credential
    // and cannot be read back from the table later.
    ASSIGN_OR_RETURN(auto secret, RandomToken(32));
    std::string secretHash = SHA256(secret);
    ASSIGN_OR_RETURN(auto device, shared<Device>(true, "EnrollDevice", [&](bucketTx& tx) {
                       return enrolDevice(tx, code, input, os, arch, version, secretHash, proof);
                     }));
    return DeviceCredential{device, secret};
  }

  base::Result<Device> LinkDeviceEnrollment(std::string_view code, std::string_view deviceID,
                                            const DeviceProof& proof) override {
    std::string deviceId(base::TrimSpace(deviceID));
    return shared<Device>(true, "LinkDeviceEnrollment",
                          [&](bucketTx& tx) { return linkDevice(tx, code, deviceId, proof); });
  }

  base::Result<std::optional<Device>> AuthenticateDevice(std::string_view deviceID, std::string_view secret) override {
    auto id = base::TrimSpace(deviceID);
    auto sec = base::TrimSpace(secret);
    if (id.empty() || sec.empty()) return std::optional<Device>();
    return run<std::optional<Device>>(false, "AuthenticateDevice", [&](Tx& tx) -> base::Result<std::optional<Device>> {
      ASSIGN_OR_RETURN(auto value, tx.get("devices", id));
      if (!value) return std::optional<Device>();
      ASSIGN_OR_RETURN(auto rec, decodeDevice(*value));
      // 32 bytes is the length of a SHA-256 digest. A record whose stored hash has any other
      // length, an empty one included, matches no secret.
      if (rec.secretHash.size() != 32 || !ConstantTimeEqual(rec.secretHash, SHA256(sec))) {
        return std::optional<Device>();
      }
      return std::optional<Device>(rec.device);
    });
  }

  base::Result<bool> DeviceRemoved(std::string_view deviceID, std::string_view secret) override {
    return shared<bool>(false, "DeviceRemoved", [&](bucketTx& tx) { return removedWithSecret(tx, deviceID, secret); });
  }

  base::Error UpdateDeviceMetadata(std::string_view deviceID, std::string_view name, std::string_view os,
                                   std::string_view arch, std::string_view version) override {
    std::string id(base::TrimSpace(deviceID));
    return run<bool>(true, "UpdateDeviceMetadata",
                     [&](Tx& tx) -> base::Result<bool> {
                       ASSIGN_OR_RETURN(auto value, tx.get("devices", id));
                       if (!value) return ErrDeviceNotFound;
                       // The whole record is decoded, changed and written back, so fields not
                       // named here, such as the secret's hash, are kept. The row lock taken by
                       // get() keeps another writer from changing it in between.
                       ASSIGN_OR_RETURN(auto rec, decodeDevice(*value));
                       auto n = base::TrimSpace(name);
                       // A name the owner gave stays.
                       if (!n.empty() && !rec.renamed) rec.device.name = std::string(n);
                       // Unlike a blank name, which leaves the old one, a blank value here clears
                       // the field.
                       rec.device.os = std::string(base::TrimSpace(os));
                       rec.device.arch = std::string(base::TrimSpace(arch));
                       rec.device.version = std::string(base::TrimSpace(version));
                       RETURN_IF_ERROR(tx.put("devices", id, encodeDevice(rec)));
                       return true;
                     })
        .error();
  }

  base::Result<std::vector<Device>> ListDevices(const Account& account) override {
    return shared<std::vector<Device>>(false, "ListDevices", [&](bucketTx& tx) { return listDevices(tx, account); });
  }

  base::Result<std::optional<Device>> DeviceForAccount(std::string_view accountID, std::string_view deviceID) override {
    return shared<std::optional<Device>>(false, "DeviceForAccount",
                                         [&](bucketTx& tx) { return accessOf(tx, accountID, deviceID); });
  }

  base::Result<IssuedCode> CreateDeviceShare(std::string_view deviceID, const Account& account,
                                             std::string_view role) override {
    // Code and expiry are fixed before the transaction, so what the caller receives equals what
    // was stored, even after several runs.
    ASSIGN_OR_RETURN(auto code, RandomToken(24));
    Time expires = now_() + kShareLifetime;
    RETURN_IF_ERROR(sharedErr(true, "CreateDeviceShare",
                              [&](bucketTx& tx) { return createShare(tx, deviceID, account, role, code, expires); }));
    return IssuedCode{code, expires};
  }

  base::Result<Device> ClaimDeviceShare(std::string_view code, const Account& account) override {
    return shared<Device>(true, "ClaimDeviceShare", [&](bucketTx& tx) { return claimShare(tx, code, account); });
  }

  // ---- Ownership, roles and the audit log ----

  base::Result<std::vector<Member>> ListMembers(std::string_view deviceID, const Account& owner) override {
    return shared<std::vector<Member>>(false, "ListMembers",
                                       [&](bucketTx& tx) { return listMembers(tx, deviceID, owner); });
  }

  base::Error SetMemberRole(std::string_view deviceID, const Account& owner, std::string_view accountID,
                            std::string_view role) override {
    return sharedErr(true, "SetMemberRole",
                     [&](bucketTx& tx) { return setMemberRole(tx, deviceID, owner, accountID, role); });
  }

  base::Error RemoveMember(std::string_view deviceID, const Account& account, std::string_view accountID) override {
    return sharedErr(true, "RemoveMember",
                     [&](bucketTx& tx) { return removeMember(tx, deviceID, account, accountID); });
  }

  base::Result<Device> RenameDevice(std::string_view deviceID, const Account& owner, std::string_view name) override {
    return shared<Device>(true, "RenameDevice", [&](bucketTx& tx) { return renameDevice(tx, deviceID, owner, name); });
  }

  base::Result<Device> TransferDevice(std::string_view deviceID, const Account& owner,
                                      std::string_view username) override {
    return shared<Device>(true, "TransferDevice",
                          [&](bucketTx& tx) { return transferDevice(tx, deviceID, owner, username); });
  }

  base::Error RemoveDevice(std::string_view deviceID, const Account& owner) override {
    return sharedErr(true, "RemoveDevice", [&](bucketTx& tx) { return removeDevice(tx, deviceID, owner); });
  }

  base::Error TouchMember(std::string_view accountID, std::string_view deviceID) override {
    return sharedErr(true, "TouchMember", [&](bucketTx& tx) { return touchMember(tx, accountID, deviceID); });
  }

  base::Error AppendAudit(AuditEntry entry) override {
    ASSIGN_OR_RETURN(auto random, RandomBytes(8));
    // appendAudit takes the entry by value, so each run works on a fresh copy of the same entry,
    // with the same random bytes.
    return sharedErr(true, "AppendAudit", [&](bucketTx& tx) { return appendAudit(tx, entry, random); });
  }

  base::Result<AuditPage> ListAudit(const Account& viewer, std::string_view cursor, size_t limit) override {
    return shared<AuditPage>(false, "ListAudit", [&](bucketTx& tx) { return listAudit(tx, viewer, cursor, limit); });
  }

  // ---- Account lifecycle (the steps are shared with the other backend) ----
  base::Result<std::vector<SessionInfo>> ListSessions(std::string_view accountID,
                                                      std::string_view currentToken) override {
    std::string current = TokenHash(currentToken);
    return run<std::vector<SessionInfo>>(false, "ListSessions",
                                         [&](Tx& tx) { return listSessions(tx, accountID, current, now_()); });
  }

  base::Error RevokeSession(std::string_view accountID, std::string_view sessionID) override {
    return write("RevokeSession", [&](Tx& tx) { return revokeSession(tx, accountID, sessionID); });
  }

  base::Result<size_t> RevokeOtherSessions(std::string_view accountID, std::string_view keepToken) override {
    std::string keep = base::TrimSpace(keepToken).empty() ? "" : TokenHash(keepToken);
    return run<size_t>(true, "RevokeOtherSessions", [&](Tx& tx) { return endSessions(tx, accountID, keep); });
  }

  base::Error ChangePassword(std::string_view accountID, std::string_view oldPassword, std::string_view newPassword,
                             std::string_view keepToken) override {
    // Checked first, so an unacceptable new password costs neither a hash nor a connection.
    RETURN_IF_ERROR(ValidatePassword(newPassword));
    ASSIGN_OR_RETURN(auto rec,
                     run<accountRecord>(false, "ChangePassword", [&](Tx& tx) { return getAccount(tx, accountID); }));
    ASSIGN_OR_RETURN(auto computed, gate_.Argon2id(oldPassword, rec.salt));
    if (!ConstantTimeEqual(computed, rec.hash)) return ErrWrongPassword;
    auto salt = RandomBytes(kSaltLen);
    if (!salt.ok()) return base::Errorf("生成密码盐值: %w", salt.error());
    ASSIGN_OR_RETURN(auto hash, gate_.Argon2id(newPassword, *salt));
    std::string keep = base::TrimSpace(keepToken).empty() ? "" : TokenHash(keepToken);
    return write("ChangePassword", [&](Tx& tx) -> base::Error {
      // Replacing the password and ending the sessions share one transaction: a failure in either
      // leaves both as they were, so no old session outlives a password that did change.
      RETURN_IF_ERROR(replacePassword(tx, accountID, rec.hash, *salt, hash));
      return endSessions(tx, accountID, keep).error();
    });
  }

  base::Result<AccountRemoval> DeleteAccount(std::string_view accountID, std::string_view password,
                                             std::string_view transferTo) override {
    ASSIGN_OR_RETURN(auto rec,
                     run<accountRecord>(false, "DeleteAccount", [&](Tx& tx) { return getAccount(tx, accountID); }));
    ASSIGN_OR_RETURN(auto computed, gate_.Argon2id(password, rec.salt));
    if (!ConstantTimeEqual(computed, rec.hash)) return ErrWrongPassword;
    return run<AccountRemoval>(true, "DeleteAccount", [&](Tx& tx) -> base::Result<AccountRemoval> {
      ASSIGN_OR_RETURN(auto again, getAccount(tx, accountID));
      // The password was checked against rec, read in an earlier transaction. If the hash has
      // changed since, that check proves nothing about the current password, so the deletion is
      // refused. deleteAccount gets the newly read record, not the older one.
      if (!ConstantTimeEqual(again.hash, rec.hash)) return ErrWrongPassword;
      return deleteAccount(tx, again, transferTo);
    });
  }

  base::Result<std::vector<Account>> ListAccounts(const Account& admin) override {
    if (admin.role != kRoleAdmin) return ErrForbidden;
    return run<std::vector<Account>>(false, "ListAccounts", [&](Tx& tx) { return listAccounts(tx); });
  }

  base::Error SetAccountDisabled(const Account& admin, std::string_view accountID, bool disabled) override {
    if (admin.role != kRoleAdmin) return ErrForbidden;
    return write("SetAccountDisabled", [&](Tx& tx) { return setDisabled(tx, accountID, disabled); });
  }

  // A null admin skips the role check, so the caller must have settled that right itself. It also
  // changes the meaning of account: an account id when an administrator asks, a user name when
  // admin is null.
  base::Result<IssuedCode> CreatePasswordReset(const Account* admin, std::string_view account) override {
    if (admin && admin->role != kRoleAdmin) return ErrForbidden;
    ASSIGN_OR_RETURN(auto code, RandomToken(24));
    const Time expires = now_() + kPasswordResetLifetime;
    RETURN_IF_ERROR(write("CreatePasswordReset", [&](Tx& tx) -> base::Error {
      ASSIGN_OR_RETURN(auto rec, admin ? getAccount(tx, account) : accountByName(tx, account));
      return tx.put("password_resets", TokenHash(code), encodeExpiring({rec.account.id, "", expires, ""}));
    }));
    return IssuedCode{code, expires};
  }

  base::Result<std::string> ResetPassword(std::string_view code, std::string_view newPassword) override {
    RETURN_IF_ERROR(ValidatePassword(newPassword));
    const std::string key = TokenHash(code);
    ASSIGN_OR_RETURN(auto valid, run<bool>(false, "ResetPassword", [&](Tx& tx) -> base::Result<bool> {
                       ASSIGN_OR_RETURN(auto v, tx.validCode("password_resets", key));
                       return v.has_value();
                     }));
    if (!valid) return ErrInvalidResetCode;
    auto salt = RandomBytes(kSaltLen);
    if (!salt.ok()) return base::Errorf("生成密码盐值: %w", salt.error());
    ASSIGN_OR_RETURN(auto hash, gate_.Argon2id(newPassword, *salt));
    // Filled in inside the transaction and returned after the commit. A rerun overwrites it, so it
    // names the account of the run that committed.
    std::string accountID;
    RETURN_IF_ERROR(write("ResetPassword", [&](Tx& tx) -> base::Error {
      // Repeats the check under a row lock, since another request may have used the code during
      // the hash. Deleting the code below, in the same transaction as the password change, makes
      // it work once; if a step fails, the code stays valid.
      ASSIGN_OR_RETURN(auto v, tx.validCode("password_resets", key));
      if (!v) return ErrInvalidResetCode;
      // ChangePassword passes the hash it has verified in this place; here no old password was
      // checked, so there is none to pass.
      RETURN_IF_ERROR(replacePassword(tx, v->accountId, "", *salt, hash));
      RETURN_IF_ERROR(tx.del("password_resets", key));
      accountID = v->accountId;
      return endSessions(tx, v->accountId, "").error();
    }));
    return accountID;
  }

  base::Result<std::vector<InviteInfo>> ListInvites(const Account& admin) override {
    if (admin.role != kRoleAdmin) return ErrForbidden;
    return run<std::vector<InviteInfo>>(false, "ListInvites", [&](Tx& tx) { return listInvites(tx, now_()); });
  }

  base::Error RevokeInvite(const Account& admin, std::string_view inviteID) override {
    if (admin.role != kRoleAdmin) return ErrForbidden;
    return write("RevokeInvite", [&](Tx& tx) { return revokeInvite(tx, inviteID); });
  }
  base::Result<std::vector<std::string>> DeviceMembers(std::string_view deviceID) override {
    return run<std::vector<std::string>>(false, "DeviceMembers", [&](Tx& tx) { return deviceMembers(tx, deviceID); });
  }
  // ---- end of account lifecycle ----

 private:
  // Runs one of the shared rules in one transaction of run().
  template <typename T, typename F>
  base::Result<T> shared(bool write, std::string_view op, F&& fn) {
    // fn gets the transaction as a bucketTx, so the shared rules see just the primitives of that
    // interface. A rule's error passes through unchanged and makes run() roll back.
    return run<T>(write, op, [&](Tx& tx) -> base::Result<T> { return fn(tx); });
  }
  template <typename F>
  base::Error sharedErr(bool write, std::string_view op, F&& fn) {
    // run() needs a value type, so a rule that returns only an Error is given a dummy true, which
    // .error() drops again.
    return shared<bool>(write, op,
                        [&](bucketTx& tx) -> base::Result<bool> {
                          RETURN_IF_ERROR(fn(tx));
                          return true;
                        })
        .error();
  }

  // Like sharedErr() but always a write, and fn gets the full Tx, which ResetPassword needs for
  // validCode().
  template <typename F>
  base::Error write(std::string_view op, F&& fn) {
    return run<bool>(true, op,
                     [&](Tx& tx) -> base::Result<bool> {
                       RETURN_IF_ERROR(fn(tx));
                       return true;
                     })
        .error();
  }

  // Stores the record under the code's hash and hands out the code itself, so later lookups hash
  // what the user enters. The expiry is computed by the caller, so stored and returned times are
  // the same.
  base::Result<IssuedCode> createExpiringToken(const char* bucket, std::string_view op, const std::string& accountId,
                                               const std::string& deviceId, Time expires) {
    ASSIGN_OR_RETURN(auto code, RandomToken(24));
    std::string value = encodeExpiring({accountId, deviceId, expires, ""});
    return run<IssuedCode>(true, op, [&](Tx& tx) -> base::Result<IssuedCode> {
      RETURN_IF_ERROR(tx.put(bucket, TokenHash(code), value));
      return IssuedCode{code, expires};
    });
  }

  // Runs fn in one transaction on a pooled connection: committed when fn
  // succeeds (after the fault-injection hook of write transactions), rolled
  // back otherwise. A transaction that lost a serialization conflict is run
  // again from the start, so fn must only act through tx.
  template <typename T, typename F>
  base::Result<T> run(bool write, std::string_view op, F&& fn) {
    base::Error last;
    for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
      // Sleeps before taking a connection, so a waiting loser does not keep one from the other
      // callers.
      if (attempt > 0) backoff(attempt);
      // Not retried: acquire() has already waited as long as it is allowed to.
      ASSIGN_OR_RETURN(PGconn * pg, acquire());
      Conn c{pg};
      bool reusable = true;
      // Wrapped in a lambda so that each early return, those inside the macros included, still
      // passes through the rollback and release below.
      auto result = [&]() -> base::Result<T> {
        // REPEATABLE READ gives all queries of a read one snapshot: Authenticate, for example,
        // sees session and account as they were at one moment. Writes need SERIALIZABLE, because
        // they decide on rows, or on missing rows, that another node may be changing.
        if (auto e = exec(c, write ? "BEGIN ISOLATION LEVEL SERIALIZABLE"
                                   : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")
                         .error();
            !e.ok()) {
          // A pooled connection the server has dropped meanwhile (restart,
          // fail-over): nothing was done yet, so try again on a new one.
          if (PQstatus(c.pg) != CONNECTION_OK) c.retry = true;
          // The dead connection is dropped below, so each attempt removes one: if a lone caller
          // meets three dead ones in the pool, its fourth attempt finds it empty and connects
          // anew.
          return e;
        }
        Tx tx(c, write, now_);
        auto r = fn(tx);
        if (!r.ok()) return r;
        if (write && beforeCommit_) RETURN_IF_ERROR(beforeCommit_(op));
        // Under SERIALIZABLE the conflict may show up only at COMMIT, so r must not be returned
        // before it succeeds. A connection lost during COMMIT is not retried: the server may
        // already have committed, and a rerun could apply the change twice.
        RETURN_IF_ERROR(exec(c, "COMMIT").error());
        return r;
      }();
      // Still open when fn or the hook failed. After a failed COMMIT the server has ended the
      // transaction itself and there is nothing to roll back.
      if (PQtransactionStatus(c.pg) != PQTRANS_IDLE) {
        if (!exec(c, "ROLLBACK").error().ok()) reusable = false;
      }
      // A connection goes back only if it is alive and idle; otherwise the next caller would start
      // inside the remains of this transaction.
      if (PQstatus(c.pg) != CONNECTION_OK || PQtransactionStatus(c.pg) != PQTRANS_IDLE) reusable = false;
      release(c.pg, reusable);
      // Only conflicts and dropped connections lead to another attempt. An answer such as
      // ErrUsernameTaken leaves retry false and returns at once.
      if (result.ok() || !c.retry) return result;
      last = result.error();
    }
    return base::Errorf("数据库事务多次冲突: %w", last);
  }

  // A short random pause that grows with the attempt, so that racing nodes
  // do not collide again in lock step.
  static void backoff(int attempt) {
    // One generator per thread needs no lock, and seeding each from random_device gives threads
    // and nodes different pauses.
    thread_local std::minstd_rand rng(std::random_device{}());
    // The upper end grows by 2 ms per attempt and stops at 20: attempt 1 waits 1 to 2 ms, attempt
    // 5 waits 1 to 10, and from attempt 10 on it is 1 to 20.
    int ms = std::uniform_int_distribution<int>(1, 2 * std::min(attempt, 10))(rng);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  // keys and values are parallel and must stay in step up to the closing null. The dbname slot
  // holds the whole URL, which libpq expands because the last argument is 1. With these defaults a
  // silent peer is noticed after about 10 + 3 × 5 = 25 seconds. A lock wait that passes its 15
  // seconds fails with a code that exec() does not mark for retry.
  base::Result<PGconn*> connect() {
    // The URL's own settings win over these defaults (later keywords of the
    // expanded URL override earlier ones). Every wait on the server is
    // bounded: the connection attempt, each statement and a dead peer.
    const char* keys[] = {"connect_timeout",
                          "application_name",
                          "keepalives_idle",
                          "keepalives_interval",
                          "keepalives_count",
                          "tcp_user_timeout",
                          "options",
                          "dbname",
                          nullptr};
    // "options" is one value that sets three server settings, hence the
    // joined literals.
    // NOLINTBEGIN(bugprone-suspicious-missing-comma)
    const char* values[] = {"5",
                            "zelvix-cloud",
                            "10",
                            "5",
                            "3",
                            "30000",
                            "-c statement_timeout=30000 -c lock_timeout=15000 "
                            "-c idle_in_transaction_session_timeout=60000",
                            url_.c_str(),
                            nullptr};
    // NOLINTEND(bugprone-suspicious-missing-comma)
    PGconn* pg = PQconnectdbParams(keys, values, 1);
    if (!pg) return base::Error::New("out of memory");
    // libpq returns an object even for a failed attempt, and it must be finished. The message
    // belongs to that object, so it is copied first.
    if (PQstatus(pg) != CONNECTION_OK) {
      base::Error e = base::Error::New(trimMessage(PQerrorMessage(pg)));
      PQfinish(pg);
      return e;
    }
    // Notices ("relation already exists, skipping") are expected chatter of
    // the schema set-up, not something to print on standard error.
    PQsetNoticeProcessor(
        pg, [](void*, const char*) {}, nullptr);
    return pg;
  }

  base::Result<PGconn*> acquire() {
    // Fixed once before the loop, so waking up without getting a connection does not extend the
    // wait.
    auto deadline = Clock::now() + connWait_;
    {
      base::UniqueLock lk(mu_);
      for (;;) {
        if (closed_) return base::Error::New("database not open");
        if (!idle_.empty()) {
          // Taken from the end where release() puts them, so the connection used last goes out
          // first.
          PGconn* pg = idle_.back();
          idle_.pop_back();
          return pg;
        }
        if (open_ < maxConns_) break;
        // A timeout counts only if there is still nothing to take: a connection or a place may
        // have come free just as the wait ended, and then the loop goes round and uses it.
        if (cv_.wait_until(lk.native(), deadline) == std::cv_status::timeout && idle_.empty() && open_ >= maxConns_) {
          return base::Error::New("timed out waiting for a database connection");
        }
      }
      ++open_;  // reserved while connecting outside the lock
    }
    // Connecting can take seconds, so it happens without the lock and other callers can go on
    // taking and returning connections. The place counted above keeps them from going past
    // maxConns_ meanwhile.
    auto pg = connect();
    if (!pg.ok()) {
      // Gives the reserved place back and wakes one waiter, who may now try to connect itself;
      // without this, failed attempts would use up the pool for good.
      base::MutexLock lk(mu_);
      --open_;
      cv_.notify_one();
      return pg.error();
    }
    return *pg;
  }

  // Must be called exactly once for each connection from acquire(). A broken one, or one returned
  // after Close(), is closed and its place freed.
  void release(PGconn* pg, bool reusable) {
    base::MutexLock lk(mu_);
    if (reusable && !closed_) {
      idle_.push_back(pg);
    } else {
      PQfinish(pg);
      --open_;
    }
    // One returned connection or one free place can serve one waiter, so waking one is enough.
    cv_.notify_one();
  }

  // Creates the tables or brings an older layout up to date, under an
  // advisory lock so that nodes starting together take turns.
  base::Error migrate(Conn& c) {
    // Uses the server's default isolation, normally READ COMMITTED, where each statement sees what
    // was committed before it began. A node that waited for the lock therefore sees the tables and
    // version the other has just written. PostgreSQL also rolls back table creation, so a failure
    // leaves no half-made upgrade.
    RETURN_IF_ERROR(exec(c, "BEGIN").error());
    // Returns the error that caused the failure; the outcome of the ROLLBACK is dropped because
    // open() closes the connection anyway.
    auto fail = [&](base::Error e) {
      exec(c, "ROLLBACK").error().Ignore();
      return e;
    };
    // A transaction-level lock, which the server releases at COMMIT or ROLLBACK, so no exit path
    // has to unlock it.
    if (auto e = exec(c, std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")").error(); !e.ok())
      return fail(e);
    if (auto e = exec(c, "CREATE TABLE IF NOT EXISTS zelvix_schema (version integer NOT NULL)").error(); !e.ok()) {
      return fail(e);
    }
    // Cast to text because exec() asks for binary results: an integer would arrive as four raw
    // bytes, which atoi cannot read.
    auto v = exec(c, "SELECT version::text FROM zelvix_schema");
    if (!v.ok()) return fail(v.error());
    // A table without a row means a new database and counts as version 0, so every step below
    // runs.
    int version = v->rows() > 0 ? std::atoi(v->value(0, 0).c_str()) : 0;
    if (version > kSchemaVersion) {
      return fail(
          base::Errorf("database schema version %d is newer than this program's (%d)", version, kSchemaVersion));
    }
    if (version < 1) {
      // IF NOT EXISTS lets the later steps name a table that this loop has already created.
      for (const char* b : kBuckets) {
        if (auto e = exec(c, sql("CREATE TABLE IF NOT EXISTS %s (k bytea PRIMARY KEY, v bytea NOT NULL)", b)).error();
            !e.ok()) {
          return fail(e);
        }
      }
    }
    // Later layouts add their steps here, each guarded by the version it
    // upgrades from.
    if (version < 2) {
      // Password reset codes.
      if (auto e =
              exec(c, sql("CREATE TABLE IF NOT EXISTS %s (k bytea PRIMARY KEY, v bytea NOT NULL)", "password_resets"))
                  .error();
          !e.ok()) {
        return fail(e);
      }
    }
    // The steps run in order from the stored version up: a database at version 2 skips the two
    // above and runs this one and the next.
    if (version < 3) {
      // Member activity and the audit log; every controller gets its owner.
      for (const char* b : {"member_activity", "audit"}) {
        if (auto e = exec(c, sql("CREATE TABLE IF NOT EXISTS %s (k bytea PRIMARY KEY, v bytea NOT NULL)", b)).error();
            !e.ok()) {
          return fail(e);
        }
      }
      // Built directly on the migration's own connection, so migrateOwners works in the same
      // transaction as the tables just created. Outside run() nothing is retried: a conflict here
      // makes open() fail.
      Tx tx(c, true, now_);
      if (auto e = migrateOwners(tx).error(); !e.ok()) return fail(e);
    }
    if (version < 4) {
      // What removed controllers' secrets were.
      if (auto e =
              exec(c, sql("CREATE TABLE IF NOT EXISTS %s (k bytea PRIMARY KEY, v bytea NOT NULL)", "removed_devices"))
                  .error();
          !e.ok()) {
        return fail(e);
      }
    }
    // The table holds a single row, so the old one is deleted before the new is inserted. An
    // up-to-date database is not written at all.
    if (version != kSchemaVersion) {
      auto e = exec(c, "DELETE FROM zelvix_schema").error();
      if (e.ok()) e = exec(c, base::Sprintf("INSERT INTO zelvix_schema (version) VALUES (%d)", kSchemaVersion)).error();
      if (!e.ok()) return fail(e);
    }
    // If this fails, open() closes the connection, and the server discards whatever was not
    // committed.
    return exec(c, "COMMIT").error();
  }

  const std::string url_;
  NowFunc now_;
  HashGate gate_;
  // May be empty, so run() tests it before the call. An error from it rolls the write back just
  // before COMMIT.
  std::function<base::Error(std::string_view)> beforeCommit_;
  const size_t maxConns_;
  const std::chrono::nanoseconds connWait_;

  // Guards the pool's bookkeeping. It is not held while a transaction runs or a connection is
  // being opened.
  base::Mutex mu_;
  std::condition_variable cv_;
  // The pool owns these connections. While one is lent out it is missing here but still counted in
  // open_, which keeps the total within maxConns_.
  std::vector<PGconn*> idle_ GUARDED_BY(mu_);
  size_t open_ GUARDED_BY(mu_) = 0;  // idle plus lent out plus connecting
  // Once set it stays set: a closed store cannot be opened again.
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace

// Matches the start of the trimmed text, in lower case only. libpq's "key=value" form of
// connection settings is not accepted.
bool IsPostgresURL(std::string_view url) {
  url = base::TrimSpace(url);
  return url.rfind("postgres://", 0) == 0 || url.rfind("postgresql://", 0) == 0;
}

// Builds a name for logs without user name or password. If user:pw@db:5432/main?x=1 follows the
// scheme, the authority is user:pw@db:5432, the host part db:5432, and the result db:5432/main.
// Text without "://" gives an empty string, so none of it is shown.
std::string DatabaseLogName(std::string_view url) {
  url = base::TrimSpace(url);
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  // The authority also ends at a "?", since a URL may have parameters but no path. If neither
  // character occurs, everything left is the authority.
  auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash);
  // User name and password come before the last '@' of the authority.
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view db;
  if (!path.empty() && path[0] == '/') {
    db = path.substr(1);
    // Parameters are cut off because a PostgreSQL URL may carry a password there as well. Without
    // a database name the result ends in the slash.
    db = db.substr(0, db.find('?'));
  }
  return std::string(host) + "/" + std::string(db);
}

base::Result<StorePtr> OpenPostgresStore(const std::string& url, StoreOptions options) {
  if (!IsPostgresURL(url)) return base::Error::New("数据库地址需以 postgres:// 或 postgresql:// 开头");
  // libpq's own parse errors quote pieces of the URL, which may be the
  // password: a malformed URL gets a fixed text instead.
  char* parseError = nullptr;
  // Parsed only to test the form; connect() gives the URL to libpq again. An address that parses
  // can still fail to connect.
  PQconninfoOption* parsed = PQconninfoParse(std::string(base::TrimSpace(url)).c_str(), &parseError);
  if (parseError) PQfreemem(parseError);
  if (!parsed) return base::Error::New("数据库地址格式无效");
  PQconninfoFree(parsed);
  auto store = std::make_shared<PostgresStore>(std::string(base::TrimSpace(url)), std::move(options));
  // On failure the store is destroyed here with an empty pool, so a caller that receives a store
  // has one with a current schema.
  RETURN_IF_ERROR(store->open());
  return StorePtr(store);
}

}  // namespace cloud
