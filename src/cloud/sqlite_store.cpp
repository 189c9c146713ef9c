// The store on one SQLite file.
//
// Every bucket is a table (k BLOB PRIMARY KEY, v BLOB) holding exactly the
// keys and JSON values of the bucket, so the layout maps one to one onto any
// other key-value or SQL backend. One connection serves the process behind
// one lock (mu_): SQLite admits one writer anyway and our reads take
// microseconds. Password hashing (the only slow step) always runs outside
// that lock. The file itself is held with an exclusive flock for the life of
// the store, so a second process cannot open it behind our back.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/thread_annotations.h"
#include "cloud/ownership.h"
#include "cloud/records.h"
#include "cloud/store.h"

namespace cloud {

namespace {

using namespace records;

// Creates dir and its missing parents with 0700.
base::Error makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::ErrnoError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) RETURN_IF_ERROR(makeDirs(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::ErrnoError("mkdir", dir, errno);
  return {};
}

class SQLiteStore final : public Store {
 public:
  SQLiteStore(StoreOptions opts)
      : now_(opts.now ? opts.now : [] { return SystemClock::now(); }),
        gate_(opts.hashSlots ? opts.hashSlots : std::max(1u, std::thread::hardware_concurrency()), opts.hashMaxWaiting,
              opts.hashMaxWait),
        beforeCommit_(std::move(opts.beforeCommit)) {}

  ~SQLiteStore() override { Close().Ignore(); }

  base::Error open(const std::string& path, std::chrono::nanoseconds lockWait) {
    lockFd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) return base::Wrap("打开云服务数据库", base::ErrnoError("open", path, errno));
    auto deadline = std::chrono::steady_clock::now() + lockWait;
    for (;;) {
      if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) break;
      int err = errno;
      if (err != EWOULDBLOCK && err != EINTR) {
        closeLockFd();
        return base::Wrap("打开云服务数据库", base::ErrnoError("flock", path, err));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        closeLockFd();
        return base::Wrap("打开云服务数据库", base::Errorf("timeout: %s is locked by another process", path));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    base::MutexLock lk(mu_);
    int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      base::Error e = base::Wrap("打开云服务数据库", base::Error::New(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)));
      closeLocked().Ignore();
      return e;
    }
    sqlite3_extended_result_codes(db_, 1);
    base::Error err = execLocked("PRAGMA synchronous=FULL");
    if (err.ok()) err = execLocked("BEGIN IMMEDIATE");
    for (const char* b : kBuckets) {
      if (!err.ok()) break;
      err = execLocked(fmt("CREATE TABLE IF NOT EXISTS %s (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID", b));
    }
    if (err.ok()) {
      // Files written before controllers had owners get them now.
      KVLocked t(this);
      err = migrateOwners(t).error();
    }
    if (err.ok()) err = execLocked("COMMIT");
    if (!err.ok()) {
      closeLocked().Ignore();
      return base::Wrap("初始化云服务数据库", err);
    }
    return {};
  }

  base::Error Close() override {
    base::MutexLock lk(mu_);
    return closeLocked();
  }

  base::Error Check() override {
    base::MutexLock lk(mu_);
    Tx tx(this, true);
    RETURN_IF_ERROR(tx.err);
    RETURN_IF_ERROR(putLocked("sessions", kCheckKey, "{}"));
    RETURN_IF_ERROR(deleteLocked("sessions", kCheckKey));
    return tx.Commit("Check");
  }

  base::Result<bool> HasAccounts() override {
    base::MutexLock lk(mu_);
    Tx tx(this, false);
    RETURN_IF_ERROR(tx.err);
    return anyLocked("accounts");
  }

  base::Result<bool> EnsureBootstrapAdmin(std::string_view username, std::string_view displayName,
                                          std::string_view password) override {
    ASSIGN_OR_RETURN(bool any, HasAccounts());
    if (any) return false;
    ASSIGN_OR_RETURN(auto rec, newAccount(username, displayName, password, kRoleAdmin));
    base::MutexLock lk(mu_);
    Tx tx(this, true);
    RETURN_IF_ERROR(tx.err);
    ASSIGN_OR_RETURN(bool again, anyLocked("accounts"));
    if (again) return false;
    RETURN_IF_ERROR(putAccountLocked(rec));
    RETURN_IF_ERROR(tx.Commit("EnsureBootstrapAdmin"));
    return true;
  }

  base::Result<AuthSession> Login(std::string_view username, std::string_view password,
                                  const ClientInfo& from) override {
    std::string name = NormalizeUsername(username);
    std::optional<accountRecord> rec;
    {
      base::MutexLock lk(mu_);
      Tx tx(this, false);
      RETURN_IF_ERROR(tx.err);
      ASSIGN_OR_RETURN(auto id, getLocked("account_names", name));
      if (id) {
        ASSIGN_OR_RETURN(auto value, getLocked("accounts", *id));
        if (value) {
          ASSIGN_OR_RETURN(auto r, decodeAccount(*value));
          rec = std::move(r);
        }
      }
    }
    // An unknown name costs the same hash as a wrong password.
    static const std::string kZeroSalt(kSaltLen, '\0');
    static const std::string kZeroHash(kArgonHashLen, '\0');
    ASSIGN_OR_RETURN(auto computed, gate_.Argon2id(password, rec ? rec->salt : kZeroSalt));
    bool match = ConstantTimeEqual(computed, rec ? rec->hash : kZeroHash);
    if (!rec || !match) return ErrBadCredentials;
    if (rec->account.disabled) return ErrAccountDisabled;
    ASSIGN_OR_RETURN(auto token, RandomToken(32));
    base::MutexLock lk(mu_);
    Tx tx(this, true);
    RETURN_IF_ERROR(tx.err);
    RETURN_IF_ERROR(putLocked("sessions", TokenHash(token), encodeSession(newSession(rec->account.id, now_(), from))));
    RETURN_IF_ERROR(tx.Commit("Login"));
    return AuthSession{rec->account, token};
  }

  base::Result<std::optional<Account>> Authenticate(std::string_view token) override {
    if (base::TrimSpace(token).empty()) return std::optional<Account>();
    const std::string key = TokenHash(token);
    base::MutexLock lk(mu_);
    // Deferred: it becomes a write only when the last use is written back,
    // and this process is the file's only writer.
    Tx tx(this, false);
    RETURN_IF_ERROR(tx.err);
    ASSIGN_OR_RETURN(auto value, getLocked("sessions", key));
    if (!value) return std::optional<Account>();
    ASSIGN_OR_RETURN(auto session, decodeSession(*value));
    const Time now = now_();
    if (!sessionLive(session, now)) return std::optional<Account>();
    ASSIGN_OR_RETURN(auto acct, getLocked("accounts", session.accountId));
    if (!acct) return std::optional<Account>();
    ASSIGN_OR_RETURN(auto rec, decodeAccount(*acct));
    if (rec.account.disabled) return std::optional<Account>();
    if (sessionNeedsTouch(session, now)) {
      session.lastUsedAt = now;
      RETURN_IF_ERROR(putLocked("sessions", key, encodeSession(session)));
      RETURN_IF_ERROR(tx.Commit("Authenticate"));
    }
    return std::optional<Account>(rec.account);
  }

  base::Error Logout(std::string_view token) override {
    base::MutexLock lk(mu_);
    Tx tx(this, true);
    RETURN_IF_ERROR(tx.err);
    RETURN_IF_ERROR(deleteLocked("sessions", TokenHash(token)));
    return tx.Commit("Logout");
  }

  base::Result<IssuedCode> CreateAccountInvite(std::chrono::nanoseconds lifetime, const Account& account) override {
    if (account.role != kRoleAdmin) return ErrForbidden;
    Time expires = now_() + std::chrono::duration_cast<SystemClock::duration>(lifetime);
    return createExpiringToken("invites", "CreateAccountInvite", account.id, "", expires);
  }

  base::Result<AuthSession> Register(std::string_view username, std::string_view displayName, std::string_view password,
                                     std::string_view inviteCode, const ClientInfo& from) override {
    std::string inviteKey = TokenHash(inviteCode);
    {
      base::MutexLock lk(mu_);
      Tx tx(this, false);
      RETURN_IF_ERROR(tx.err);
      ASSIGN_OR_RETURN(auto valid, validCodeLocked("invites", inviteKey));
      if (!valid) return ErrInvalidCode;
    }
    ASSIGN_OR_RETURN(auto rec, newAccount(username, displayName, password, kRoleOperator));
    ASSIGN_OR_RETURN(auto token, RandomToken(32));
    base::MutexLock lk(mu_);
    Tx tx(this, true);
    RETURN_IF_ERROR(tx.err);
    ASSIGN_OR_RETURN(auto valid, validCodeLocked("invites", inviteKey));
    if (!valid) return ErrInvalidCode;
    RETURN_IF_ERROR(putAccountLocked(rec));
    RETURN_IF_ERROR(deleteLocked("invites", inviteKey));
    RETURN_IF_ERROR(putLocked("sessions", TokenHash(token), encodeSession(newSession(rec.account.id, now_(), from))));
    RETURN_IF_ERROR(tx.Commit("Register"));
    return AuthSession{rec.account, token};
  }

  base::Result<IssuedCode> CreateDeviceEnrollment(const Account& account) override {
    return createExpiringToken("enrollments", "CreateDeviceEnrollment", account.id, "", now_() + kEnrollmentLifetime);
  }

  base::Result<DeviceCredential> EnrollDevice(std::string_view code, std::string_view id, std::string_view name,
                                              std::string_view os, std::string_view arch, std::string_view version,
                                              const DeviceProof& proof) override {
    ASSIGN_OR_RETURN(auto input, normalizeEnrolment(id, name));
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
    base::MutexLock lk(mu_);
    Tx tx(this, false);
    RETURN_IF_ERROR(tx.err);
    ASSIGN_OR_RETURN(auto value, getLocked("devices", id));
    if (!value) return std::optional<Device>();
    ASSIGN_OR_RETURN(auto rec, decodeDevice(*value));
    if (rec.secretHash.size() != 32 || !ConstantTimeEqual(rec.secretHash, SHA256(sec))) {
      return std::optional<Device>();
    }
    return std::optional<Device>(rec.device);
  }

  base::Result<bool> DeviceRemoved(std::string_view deviceID, std::string_view secret) override {
    return shared<bool>(false, "DeviceRemoved", [&](bucketTx& tx) { return removedWithSecret(tx, deviceID, secret); });
  }

  base::Error UpdateDeviceMetadata(std::string_view deviceID, std::string_view name, std::string_view os,
                                   std::string_view arch, std::string_view version) override {
    std::string id(base::TrimSpace(deviceID));
    base::MutexLock lk(mu_);
    Tx tx(this, true);
    RETURN_IF_ERROR(tx.err);
    ASSIGN_OR_RETURN(auto value, getLocked("devices", id));
    if (!value) return ErrDeviceNotFound;
    ASSIGN_OR_RETURN(auto rec, decodeDevice(*value));
    auto n = base::TrimSpace(name);
    // A name the owner gave stays.
    if (!n.empty() && !rec.renamed) rec.device.name = std::string(n);
    rec.device.os = std::string(base::TrimSpace(os));
    rec.device.arch = std::string(base::TrimSpace(arch));
    rec.device.version = std::string(base::TrimSpace(version));
    RETURN_IF_ERROR(putLocked("devices", id, encodeDevice(rec)));
    return tx.Commit("UpdateDeviceMetadata");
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
    return sharedErr(true, "AppendAudit", [&](bucketTx& tx) { return appendAudit(tx, entry, random); });
  }

  base::Result<AuditPage> ListAudit(const Account& viewer, std::string_view cursor, size_t limit) override {
    return shared<AuditPage>(false, "ListAudit", [&](bucketTx& tx) { return listAudit(tx, viewer, cursor, limit); });
  }

  // ---- Account lifecycle (the steps are shared with the other backend) ----
  base::Result<std::vector<SessionInfo>> ListSessions(std::string_view accountID,
                                                      std::string_view currentToken) override {
    base::MutexLock lk(mu_);
    Tx tx(this, false);
    RETURN_IF_ERROR(tx.err);
    KVLocked kv(this);
    return listSessions(kv, accountID, TokenHash(currentToken), now_());
  }

  base::Error RevokeSession(std::string_view accountID, std::string_view sessionID) override {
    return write("RevokeSession", [&](KV& kv) { return revokeSession(kv, accountID, sessionID); });
  }

  base::Result<size_t> RevokeOtherSessions(std::string_view accountID, std::string_view keepToken) override {
    size_t ended = 0;
    std::string keep = base::TrimSpace(keepToken).empty() ? "" : TokenHash(keepToken);
    RETURN_IF_ERROR(write("RevokeOtherSessions", [&](KV& kv) -> base::Error {
      ASSIGN_OR_RETURN(ended, endSessions(kv, accountID, keep));
      return {};
    }));
    return ended;
  }

  base::Error ChangePassword(std::string_view accountID, std::string_view oldPassword, std::string_view newPassword,
                             std::string_view keepToken) override {
    RETURN_IF_ERROR(ValidatePassword(newPassword));
    accountRecord rec;
    {
      base::MutexLock lk(mu_);
      Tx tx(this, false);
      RETURN_IF_ERROR(tx.err);
      KVLocked kv(this);
      ASSIGN_OR_RETURN(rec, getAccount(kv, accountID));
    }
    ASSIGN_OR_RETURN(auto computed, gate_.Argon2id(oldPassword, rec.salt));
    if (!ConstantTimeEqual(computed, rec.hash)) return ErrWrongPassword;
    auto salt = RandomBytes(kSaltLen);
    if (!salt.ok()) return base::Errorf("生成密码盐值: %w", salt.error());
    ASSIGN_OR_RETURN(auto hash, gate_.Argon2id(newPassword, *salt));
    std::string keep = base::TrimSpace(keepToken).empty() ? "" : TokenHash(keepToken);
    return write("ChangePassword", [&](KV& kv) -> base::Error {
      RETURN_IF_ERROR(replacePassword(kv, accountID, rec.hash, *salt, hash));
      return endSessions(kv, accountID, keep).error();
    });
  }

  base::Result<AccountRemoval> DeleteAccount(std::string_view accountID, std::string_view password,
                                             std::string_view transferTo) override {
    accountRecord rec;
    {
      base::MutexLock lk(mu_);
      Tx tx(this, false);
      RETURN_IF_ERROR(tx.err);
      KVLocked kv(this);
      ASSIGN_OR_RETURN(rec, getAccount(kv, accountID));
    }
    ASSIGN_OR_RETURN(auto computed, gate_.Argon2id(password, rec.salt));
    if (!ConstantTimeEqual(computed, rec.hash)) return ErrWrongPassword;
    AccountRemoval out;
    RETURN_IF_ERROR(write("DeleteAccount", [&](KV& kv) -> base::Error {
      ASSIGN_OR_RETURN(auto again, getAccount(kv, accountID));
      if (!ConstantTimeEqual(again.hash, rec.hash)) return ErrWrongPassword;
      ASSIGN_OR_RETURN(out, deleteAccount(kv, again, transferTo));
      return {};
    }));
    return out;
  }

  base::Result<std::vector<Account>> ListAccounts(const Account& admin) override {
    if (admin.role != kRoleAdmin) return ErrForbidden;
    base::MutexLock lk(mu_);
    Tx tx(this, false);
    RETURN_IF_ERROR(tx.err);
    KVLocked kv(this);
    return listAccounts(kv);
  }

  base::Error SetAccountDisabled(const Account& admin, std::string_view accountID, bool disabled) override {
    if (admin.role != kRoleAdmin) return ErrForbidden;
    return write("SetAccountDisabled", [&](KV& kv) { return setDisabled(kv, accountID, disabled); });
  }

  base::Result<IssuedCode> CreatePasswordReset(const Account* admin, std::string_view account) override {
    if (admin && admin->role != kRoleAdmin) return ErrForbidden;
    ASSIGN_OR_RETURN(auto code, RandomToken(24));
    const Time expires = now_() + kPasswordResetLifetime;
    RETURN_IF_ERROR(write("CreatePasswordReset", [&](KV& kv) -> base::Error {
      ASSIGN_OR_RETURN(auto rec, admin ? getAccount(kv, account) : accountByName(kv, account));
      return kv.put("password_resets", TokenHash(code), encodeExpiring({rec.account.id, "", expires, ""}));
    }));
    return IssuedCode{code, expires};
  }

  base::Result<std::string> ResetPassword(std::string_view code, std::string_view newPassword) override {
    RETURN_IF_ERROR(ValidatePassword(newPassword));
    const std::string key = TokenHash(code);
    {
      base::MutexLock lk(mu_);
      Tx tx(this, false);
      RETURN_IF_ERROR(tx.err);
      ASSIGN_OR_RETURN(auto valid, validCodeLocked("password_resets", key));
      if (!valid) return ErrInvalidResetCode;
    }
    auto salt = RandomBytes(kSaltLen);
    if (!salt.ok()) return base::Errorf("生成密码盐值: %w", salt.error());
    ASSIGN_OR_RETURN(auto hash, gate_.Argon2id(newPassword, *salt));
    std::string accountID;
    RETURN_IF_ERROR(write("ResetPassword", [&](KV& kv) -> base::Error {
      mu_.AssertHeld();
      ASSIGN_OR_RETURN(auto valid, validCodeLocked("password_resets", key));
      if (!valid) return ErrInvalidResetCode;
      RETURN_IF_ERROR(replacePassword(kv, valid->accountId, "", *salt, hash));
      RETURN_IF_ERROR(kv.del("password_resets", key));
      accountID = valid->accountId;
      return endSessions(kv, valid->accountId, "").error();
    }));
    return accountID;
  }

  base::Result<std::vector<InviteInfo>> ListInvites(const Account& admin) override {
    if (admin.role != kRoleAdmin) return ErrForbidden;
    base::MutexLock lk(mu_);
    Tx tx(this, false);
    RETURN_IF_ERROR(tx.err);
    KVLocked kv(this);
    return listInvites(kv, now_());
  }

  base::Error RevokeInvite(const Account& admin, std::string_view inviteID) override {
    if (admin.role != kRoleAdmin) return ErrForbidden;
    return write("RevokeInvite", [&](KV& kv) { return revokeInvite(kv, inviteID); });
  }
  base::Result<std::vector<std::string>> DeviceMembers(std::string_view deviceID) override {
    base::MutexLock lk(mu_);
    Tx tx(this, false);
    RETURN_IF_ERROR(tx.err);
    KVLocked kv(this);
    return deviceMembers(kv, deviceID);
  }
  // ---- end of account lifecycle ----

 private:
  // The shared steps' view of the open transaction (mu_ held).
  class KVLocked final : public bucketTx {
   public:
    explicit KVLocked(SQLiteStore* s) : s_(s) {}
    base::Result<std::optional<std::string>> get(const char* bucket, std::string_view key) override {
      s_->mu_.AssertHeld();
      return s_->getLocked(bucket, key);
    }
    base::Error put(const char* bucket, std::string_view key, std::string_view value) override {
      s_->mu_.AssertHeld();
      return s_->putLocked(bucket, key, value);
    }
    base::Error del(const char* bucket, std::string_view key) override {
      s_->mu_.AssertHeld();
      return s_->deleteLocked(bucket, key);
    }
    base::Result<std::vector<std::pair<std::string, std::string>>> scan(const char* bucket,
                                                                        std::string_view prefix) override {
      s_->mu_.AssertHeld();
      return s_->scanLocked(bucket, std::string(prefix));
    }
    base::Result<rowList> rowsBefore(const char* bucket, const std::string& before, size_t limit) override {
      s_->mu_.AssertHeld();
      return s_->rowsBeforeLocked(bucket, before, limit);
    }
    Time now() override { return s_->now_(); }

   private:
    SQLiteStore* s_;
  };

  // Runs one of the shared rules in a transaction; a write commits when it
  // succeeds.
  template <typename T, typename F>
  base::Result<T> shared(bool write, std::string_view op, F&& fn) {
    base::MutexLock lk(mu_);
    Tx tx(this, write);
    RETURN_IF_ERROR(tx.err);
    KVLocked t(this);
    base::Result<T> out = fn(t);
    if (!out.ok() || !write) return out;
    RETURN_IF_ERROR(tx.Commit(op));
    return out;
  }
  template <typename F>
  base::Error sharedErr(bool write, std::string_view op, F&& fn) {
    return shared<bool>(write, op,
                        [&](bucketTx& tx) -> base::Result<bool> {
                          RETURN_IF_ERROR(fn(tx));
                          return true;
                        })
        .error();
  }

  // fn in one write transaction, committed when it succeeds.
  template <typename F>
  base::Error write(std::string_view op, F&& fn) {
    base::MutexLock lk(mu_);
    Tx tx(this, true);
    RETURN_IF_ERROR(tx.err);
    KVLocked kv(this);
    RETURN_IF_ERROR(fn(kv));
    return tx.Commit(op);
  }

  // Keys and values that begin with prefix, in key order.
  base::Result<std::vector<std::pair<std::string, std::string>>> scanLocked(const char* bucket,
                                                                            const std::string& prefix) REQUIRES(mu_) {
    ASSIGN_OR_RETURN(auto st, prepareLocked(fmt("SELECT k, v FROM %s WHERE k >= ? ORDER BY k", bucket)));
    bind(st, 1, prefix);
    std::vector<std::pair<std::string, std::string>> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string k = column(st, 0);
      if (k.compare(0, prefix.size(), prefix) != 0) break;
      out.emplace_back(std::move(k), column(st, 1));
    }
    base::Error e = (rc == SQLITE_ROW || rc == SQLITE_DONE) ? base::Error() : sqlError();
    sqlite3_reset(st);
    if (!e.ok()) return e;
    return out;
  }

  base::Result<rowList> rowsBeforeLocked(const char* bucket, const std::string& before, size_t limit) REQUIRES(mu_) {
    ASSIGN_OR_RETURN(
        auto st,
        prepareLocked(before.empty() ? fmt("SELECT k, v FROM %s ORDER BY k DESC LIMIT ?", bucket)
                                     : fmt("SELECT k, v FROM %s WHERE k < ? ORDER BY k DESC LIMIT ?", bucket)));
    int i = 1;
    if (!before.empty()) bind(st, i++, before);
    sqlite3_bind_int64(st, i, static_cast<sqlite3_int64>(limit));
    rowList out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) out.emplace_back(column(st, 0), column(st, 1));
    base::Error e = rc == SQLITE_DONE ? base::Error() : sqlError();
    sqlite3_reset(st);
    if (!e.ok()) return e;
    return out;
  }

  // One transaction for the scope of one operation, taken with mu_ held. A
  // transaction that is not committed is rolled back, so an operation that
  // returns early leaves nothing behind.
  struct Tx {
    SQLiteStore* s;
    base::Error err;
    bool open = false;
    Tx(SQLiteStore* store, bool write) REQUIRES(store->mu_) : s(store) {
      if (!s->db_) {
        err = base::Error::New("database not open");
        return;
      }
      err = s->execLocked(write ? "BEGIN IMMEDIATE" : "BEGIN");
      open = err.ok();
    }
    base::Error Commit(std::string_view op) {
      s->mu_.AssertHeld();
      if (s->beforeCommit_) RETURN_IF_ERROR(s->beforeCommit_(op));
      RETURN_IF_ERROR(s->execLocked("COMMIT"));
      open = false;
      return {};
    }
    ~Tx() {
      s->mu_.AssertHeld();
      if (open) s->execLocked("ROLLBACK").Ignore();
    }
  };

  static std::string fmt(const char* pattern, const char* table) { return base::Sprintf(pattern, table); }

  base::Error sqlError() REQUIRES(mu_) { return base::Error::New(sqlite3_errmsg(db_)); }

  base::Error execLocked(const std::string& sql) REQUIRES(mu_) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      base::Error e = base::Error::New(msg ? msg : sqlite3_errstr(rc));
      sqlite3_free(msg);
      return e;
    }
    return {};
  }

  // Prepared statements are kept per text for the life of the connection.
  base::Result<sqlite3_stmt*> prepareLocked(const std::string& sql) REQUIRES(mu_) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlError();
    stmts_.emplace(sql, st);
    return st;
  }

  static void bind(sqlite3_stmt* st, int i, std::string_view v) {
    sqlite3_bind_blob(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }

  static std::string column(sqlite3_stmt* st, int i) {
    const void* p = sqlite3_column_blob(st, i);
    int n = sqlite3_column_bytes(st, i);
    return p ? std::string(static_cast<const char*>(p), n) : std::string();
  }

  base::Result<std::optional<std::string>> getLocked(const char* bucket, std::string_view key) REQUIRES(mu_) {
    ASSIGN_OR_RETURN(auto st, prepareLocked(fmt("SELECT v FROM %s WHERE k = ?", bucket)));
    bind(st, 1, key);
    int rc = sqlite3_step(st);
    std::optional<std::string> out;
    if (rc == SQLITE_ROW) {
      out = column(st, 0);
    } else if (rc != SQLITE_DONE) {
      base::Error e = sqlError();
      sqlite3_reset(st);
      return e;
    }
    sqlite3_reset(st);
    return out;
  }

  base::Error putLocked(const char* bucket, std::string_view key, std::string_view value) REQUIRES(mu_) {
    ASSIGN_OR_RETURN(auto st, prepareLocked(fmt("INSERT OR REPLACE INTO %s (k, v) VALUES (?, ?)", bucket)));
    bind(st, 1, key);
    bind(st, 2, value);
    int rc = sqlite3_step(st);
    base::Error e = rc == SQLITE_DONE ? base::Error() : sqlError();
    sqlite3_reset(st);
    return e;
  }

  base::Error deleteLocked(const char* bucket, std::string_view key) REQUIRES(mu_) {
    ASSIGN_OR_RETURN(auto st, prepareLocked(fmt("DELETE FROM %s WHERE k = ?", bucket)));
    bind(st, 1, key);
    int rc = sqlite3_step(st);
    base::Error e = rc == SQLITE_DONE ? base::Error() : sqlError();
    sqlite3_reset(st);
    return e;
  }

  base::Result<bool> anyLocked(const char* bucket) REQUIRES(mu_) {
    ASSIGN_OR_RETURN(auto st, prepareLocked(fmt("SELECT 1 FROM %s LIMIT 1", bucket)));
    int rc = sqlite3_step(st);
    base::Error e = (rc == SQLITE_ROW || rc == SQLITE_DONE) ? base::Error() : sqlError();
    sqlite3_reset(st);
    if (!e.ok()) return e;
    return rc == SQLITE_ROW;
  }

  // Keys that begin with prefix, in key order (byte order).
  base::Result<std::vector<std::string>> prefixKeysLocked(const char* bucket, const std::string& prefix) REQUIRES(mu_) {
    ASSIGN_OR_RETURN(auto st, prepareLocked(fmt("SELECT k FROM %s WHERE k >= ? ORDER BY k", bucket)));
    bind(st, 1, prefix);
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::string k = column(st, 0);
      if (k.compare(0, prefix.size(), prefix) != 0) break;
      out.push_back(std::move(k));
    }
    base::Error e = (rc == SQLITE_ROW || rc == SQLITE_DONE) ? base::Error() : sqlError();
    sqlite3_reset(st);
    if (!e.ok()) return e;
    return out;
  }

  // The record of a code that exists and has not expired, else nullopt.
  base::Result<std::optional<expiringRecord>> validCodeLocked(const char* bucket, const std::string& key)
      REQUIRES(mu_) {
    ASSIGN_OR_RETURN(auto value, getLocked(bucket, key));
    if (!value) return std::optional<expiringRecord>();
    ASSIGN_OR_RETURN(auto rec, decodeExpiring(bucket, *value));
    if (!(now_() < rec.expiresAt)) return std::optional<expiringRecord>();
    return std::optional<expiringRecord>(std::move(rec));
  }

  base::Result<IssuedCode> createExpiringToken(const char* bucket, std::string_view op, const std::string& accountId,
                                               const std::string& deviceId, Time expires) {
    ASSIGN_OR_RETURN(auto code, RandomToken(24));
    base::MutexLock lk(mu_);
    Tx tx(this, true);
    RETURN_IF_ERROR(tx.err);
    RETURN_IF_ERROR(putLocked(bucket, TokenHash(code), encodeExpiring({accountId, deviceId, expires, ""})));
    RETURN_IF_ERROR(tx.Commit(op));
    return IssuedCode{code, expires};
  }

  base::Error putAccountLocked(const accountRecord& rec) REQUIRES(mu_) {
    ASSIGN_OR_RETURN(auto taken, getLocked("account_names", rec.account.username));
    if (taken) return ErrUsernameTaken;
    RETURN_IF_ERROR(putLocked("accounts", rec.account.id, encodeAccount(rec)));
    return putLocked("account_names", rec.account.username, rec.account.id);
  }

  base::Result<accountRecord> newAccount(std::string_view username, std::string_view displayName,
                                         std::string_view password, const char* role) {
    return records::newAccount(username, displayName, password, role, now_(), gate_);
  }

  void closeLockFd() {
    if (lockFd_ >= 0) {
      ::close(lockFd_);
      lockFd_ = -1;
    }
  }

  base::Error closeLocked() REQUIRES(mu_) {
    base::Error err;
    for (auto& [_, st] : stmts_) sqlite3_finalize(st);
    stmts_.clear();
    if (db_) {
      if (sqlite3_close(db_) != SQLITE_OK) err = base::Error::New(sqlite3_errmsg(db_));
      db_ = nullptr;
    }
    closeLockFd();
    return err;
  }

  NowFunc now_;
  HashGate gate_;
  std::function<base::Error(std::string_view)> beforeCommit_;
  base::Mutex mu_;
  sqlite3* db_ GUARDED_BY(mu_) = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts_ GUARDED_BY(mu_);
  int lockFd_ = -1;
};

}  // namespace

base::Result<StorePtr> OpenStore(const std::string& path, StoreOptions options) {
  if (base::TrimSpace(path).empty()) return base::Error::New("云服务数据库路径不能为空");
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto err = makeDirs(path.substr(0, slash)); !err.ok()) return base::Wrap("创建云服务数据目录", err);
  }
  auto wait = options.lockWait;
  auto store = std::make_shared<SQLiteStore>(std::move(options));
  RETURN_IF_ERROR(store->open(path, wait));
  return StorePtr(store);
}

}  // namespace cloud
