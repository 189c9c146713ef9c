// The cloud service's persistent data: accounts, sessions, invitations,
// device enrolment codes, controllers, memberships and share codes.
//
// `Store` is the interface the HTTP handlers use; `OpenStore` gives the
// implementation on one SQLite file (one table per bucket, each operation one
// transaction), `OpenPostgresStore` the same tables and records on a
// PostgreSQL server that several cloud nodes share. The handlers never see
// SQL and the clock is injected rather than read here and there.
//
// Secrets: session tokens, device secrets and every code are stored only as
// SHA-256 hashes; passwords as Argon2id hashes with a per-account salt. The
// clear token or secret leaves the store exactly once, in the answer of the
// operation that created it.
//
// Thread safety: every operation may be called from any thread. Writes are
// serialised; every check that decides a write is repeated inside that
// write's transaction, so two racing requests cannot both act on one code.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace cloud {

using SystemClock = std::chrono::system_clock;
using Time = SystemClock::time_point;
using NowFunc = std::function<Time()>;

// Errors that callers tell apart (the HTTP layer maps them to statuses).
extern const base::Error ErrBadCredentials;  // "用户名或密码错误"
extern const base::Error ErrInvalidCode;     // "邀请码无效或已过期"
extern const base::Error ErrUsernameTaken;   // "用户名已存在"
extern const base::Error ErrForbidden;       // "没有权限执行此操作"
extern const base::Error ErrDeviceNotFound;  // "控制器不存在"
// Too many password hashes are waiting already; the caller should retry.
extern const base::Error ErrHashBusy;  // "云服务繁忙，请稍后重试"

inline constexpr const char* kRoleAdmin = "admin";
inline constexpr const char* kRoleOperator = "operator";

inline constexpr std::chrono::hours kSessionLifetime{24 * 30};
inline constexpr std::chrono::minutes kEnrollmentLifetime{15};
inline constexpr std::chrono::minutes kShareLifetime{15};

struct Account {
  std::string id;
  std::string username;
  std::string displayName;
  std::string role;
  Time createdAt;
  // Set by an administrator: no sign-in, no session (omitted when false).
  bool disabled = false;
};
void to_json(nlohmann::ordered_json& j, const Account& a);

struct Device {
  std::string id;
  std::string name;
  std::string os;
  std::string arch;
  std::string version;
  Time createdAt;
  // The reading account's role ("owner", "control" or "view") when the
  // controller was read for an account; never stored with the controller.
  std::string role;
};
void to_json(nlohmann::ordered_json& j, const Device& d);

struct DeviceCredential {
  Device device;
  std::string secret;
};
void to_json(nlohmann::ordered_json& j, const DeviceCredential& c);

struct AuthSession {
  Account account;
  std::string token;
};
void to_json(nlohmann::ordered_json& j, const AuthSession& s);

// ---- Ownership, roles and the audit log ----

// Roles of a controller's members. The owner is the account whose code first
// enrolled it: only the owner re-enrols, shares, renames, transfers or
// removes it and manages its members. "control" may drive it; "view" may
// read and engage the stop, nothing else. Memberships written before roles
// existed ("operator") read as "control".
inline constexpr const char* kMemberOwner = "owner";
inline constexpr const char* kMemberControl = "control";
inline constexpr const char* kMemberView = "view";

extern const base::Error ErrInvalidRole;     // "成员角色无效"
extern const base::Error ErrMemberNotFound;  // "成员不存在"
extern const base::Error ErrOwnerMember;     // "不能更改或移除控制器所有者"
// The controller's key: a proof that does not verify, or a later enrolment
// or link of an id bound to a key without a proof from that key.
extern const base::Error ErrDeviceKey;      // "控制器密钥验证失败"
extern const base::Error ErrInvalidCursor;  // "翻页标记无效"

// What a controller sends to bind its id to its Ed25519 key: the raw
// 32-byte public key and a signature of DeviceProofMessage(code, id). Empty
// from controllers without a key.
struct DeviceProof {
  std::string publicKey;
  std::string signature;
  bool empty() const { return publicKey.empty() && signature.empty(); }
};
// The bytes a controller signs for an enrolment or link with code.
std::string DeviceProofMessage(std::string_view code, std::string_view deviceID);
// Whether signature is a valid Ed25519 signature of message by publicKey.
bool VerifyEd25519(std::string_view publicKey, std::string_view message, std::string_view signature);

struct Member {
  std::string accountId;
  std::string username;
  std::string displayName;
  std::string role;
  std::optional<Time> lastActiveAt;
};
void to_json(nlohmann::ordered_json& j, const Member& m);

// One line of the audit log.
struct AuditEntry {
  std::string id;  // set by the store: orders the log
  Time time;
  std::string action;     // "login", "login-failed", "locked-out", "invite", "register", "enrol",
                          // "link", "share", "claim", "role", "remove-member", "rename",
                          // "transfer", "remove-device", "delete-account", "relay"
  std::string accountId;  // who did it (empty when unknown)
  std::string username;
  std::string deviceId;  // the controller concerned, if any
  std::string detail;    // relay: "METHOD /path"; role: the new role; transfer: the new owner
  int status = 0;        // relay: the HTTP status the user got
  std::string address;   // the client address, when the request had one
};
void to_json(nlohmann::ordered_json& j, const AuditEntry& e);

struct AuditPage {
  std::vector<AuditEntry> entries;  // newest first
  std::string next;                 // cursor of the next (older) page; empty at the end
};
inline constexpr size_t kAuditPageMax = 200;

struct IssuedCode {
  std::string code;
  Time expiresAt;
};
void to_json(nlohmann::ordered_json& j, const IssuedCode& c);

// ---- Account lifecycle: sessions, passwords, administrators' user list ----

// A session also ends after this long without use (besides its lifetime).
inline constexpr std::chrono::hours kSessionIdleLimit{24 * 7};
// How stale a session's "last used" time may get before a request writes it.
inline constexpr std::chrono::minutes kSessionTouchEvery{1};
inline constexpr std::chrono::hours kPasswordResetLifetime{24};

// Each matches ErrInvalidCode (same HTTP status) but names its own code.
extern const base::Error ErrInvalidEnrollmentCode;  // "设备接入码无效、已使用或已过期"
extern const base::Error ErrInvalidShareCode;       // "分享码无效、已使用或已过期"
extern const base::Error ErrInvalidResetCode;       // "密码重置码无效、已使用或已过期"
extern const base::Error ErrWrongPassword;          // "当前密码错误"
extern const base::Error ErrAccountDisabled;        // "账号已停用"
extern const base::Error ErrAccountNotFound;        // "账号不存在"
extern const base::Error ErrSessionNotFound;        // "会话不存在"
extern const base::Error ErrInviteNotFound;         // "邀请不存在"
extern const base::Error ErrLastAdmin;              // "不能删除或停用最后一个管理员"

// Where a session was made: the client's address and what it calls itself.
struct ClientInfo {
  std::string address;
  std::string client;
};

struct SessionInfo {
  std::string id;                 // names the session for revoking; not the token
  std::optional<Time> createdAt;  // sessions made before these were kept lack it
  std::optional<Time> lastUsedAt;
  Time expiresAt;
  std::string address;
  std::string client;
  bool current = false;  // the caller's own
};
void to_json(nlohmann::ordered_json& j, const SessionInfo& s);

struct InviteInfo {
  std::string id;
  std::string createdBy;  // account id
  Time expiresAt;
};
void to_json(nlohmann::ordered_json& j, const InviteInfo& i);

// What deleting an account did to its controllers.
struct AccountRemoval {
  std::vector<std::string> transferred;  // now the transferee's
  std::vector<std::string> removed;      // no member left: removed from the cloud
  std::string heirID;                    // the transferee's account id, if any
};

// ---- end of account lifecycle ----

// RFC 3339 in UTC with as many fractional digits as needed (none for whole
// seconds): "2026-12-16T06:03:21.5Z".
std::string FormatTime(Time t);
base::Result<Time> ParseTime(std::string_view text);

class Store {
 public:
  virtual ~Store() = default;

  virtual base::Error Close() = 0;

  // Whether the store answers and takes writes: one write transaction that
  // leaves nothing behind (a full disk or a read-only database fails it).
  virtual base::Error Check() = 0;

  virtual base::Result<bool> HasAccounts() = 0;
  // Creates the first administrator when no account exists; true when it did.
  virtual base::Result<bool> EnsureBootstrapAdmin(std::string_view username, std::string_view displayName,
                                                  std::string_view password) = 0;
  virtual base::Result<AuthSession> Login(std::string_view username, std::string_view password,
                                          const ClientInfo& from = {}) = 0;
  // The account of a live session, or nullopt when the token is not valid.
  virtual base::Result<std::optional<Account>> Authenticate(std::string_view token) = 0;
  virtual base::Error Logout(std::string_view token) = 0;
  virtual base::Result<IssuedCode> CreateAccountInvite(std::chrono::nanoseconds lifetime, const Account& account) = 0;
  virtual base::Result<AuthSession> Register(std::string_view username, std::string_view displayName,
                                             std::string_view password, std::string_view inviteCode,
                                             const ClientInfo& from = {}) = 0;
  virtual base::Result<IssuedCode> CreateDeviceEnrollment(const Account& account) = 0;
  // A new id is owned by the code's account; an existing one may be
  // re-enrolled only with its owner's code, and, once bound to a key, only
  // with a proof from that key (ErrDeviceKey).
  virtual base::Result<DeviceCredential> EnrollDevice(std::string_view code, std::string_view id, std::string_view name,
                                                      std::string_view os, std::string_view arch,
                                                      std::string_view version, const DeviceProof& proof = {}) = 0;
  virtual base::Result<Device> LinkDeviceEnrollment(std::string_view code, std::string_view deviceID,
                                                    const DeviceProof& proof = {}) = 0;
  // The controller, or nullopt when the id and secret do not match one.
  virtual base::Result<std::optional<Device>> AuthenticateDevice(std::string_view deviceID,
                                                                 std::string_view secret) = 0;
  // Whether id and secret are those of a controller that was removed from
  // the cloud (which then answers its link attempts with "removed").
  virtual base::Result<bool> DeviceRemoved(std::string_view deviceID, std::string_view secret) = 0;
  virtual base::Error UpdateDeviceMetadata(std::string_view deviceID, std::string_view name, std::string_view os,
                                           std::string_view arch, std::string_view version) = 0;
  // Each with the account's role.
  virtual base::Result<std::vector<Device>> ListDevices(const Account& account) = 0;
  // The controller, with the account's role, when the account is one of its
  // members, else nullopt.
  virtual base::Result<std::optional<Device>> DeviceForAccount(std::string_view accountID,
                                                               std::string_view deviceID) = 0;
  // Only the owner shares; role is the share's role ("control" or "view").
  virtual base::Result<IssuedCode> CreateDeviceShare(std::string_view deviceID, const Account& account,
                                                     std::string_view role = kMemberControl) = 0;
  virtual base::Result<Device> ClaimDeviceShare(std::string_view code, const Account& account) = 0;

  // ---- Account lifecycle ----
  // The account's live sessions, most recently used first; the one of
  // currentToken is marked.
  virtual base::Result<std::vector<SessionInfo>> ListSessions(std::string_view accountID,
                                                              std::string_view currentToken) = 0;
  // ErrSessionNotFound unless the session exists and is the account's.
  virtual base::Error RevokeSession(std::string_view accountID, std::string_view sessionID) = 0;
  // Ends every session of the account but the one of keepToken (empty:
  // all); gives how many ended.
  virtual base::Result<size_t> RevokeOtherSessions(std::string_view accountID, std::string_view keepToken) = 0;
  // ErrWrongPassword when oldPassword is not the account's; the new one is
  // validated like a new account's. Every session but keepToken's ends.
  virtual base::Error ChangePassword(std::string_view accountID, std::string_view oldPassword,
                                     std::string_view newPassword, std::string_view keepToken) = 0;
  // Deletes the account after checking its password: its memberships go
  // to transferTo (a user name; empty: nobody), a controller left without
  // members is removed, and its sessions and unused codes end. The last
  // enabled administrator cannot be deleted (ErrLastAdmin).
  virtual base::Result<AccountRemoval> DeleteAccount(std::string_view accountID, std::string_view password,
                                                     std::string_view transferTo) = 0;
  // Administrators only (ErrForbidden otherwise).
  virtual base::Result<std::vector<Account>> ListAccounts(const Account& admin) = 0;
  // Disabling ends the account's sessions; an administrator cannot disable
  // the last enabled administrator (ErrLastAdmin), which includes themselves
  // when alone.
  virtual base::Error SetAccountDisabled(const Account& admin, std::string_view accountID, bool disabled) = 0;
  // A one-time code that sets a new password (kPasswordResetLifetime).
  // admin null: the service's own recovery on its host, for accountID given
  // as a user name.
  virtual base::Result<IssuedCode> CreatePasswordReset(const Account* admin, std::string_view account) = 0;
  // Uses the code: sets the password, enables nothing, ends every session.
  // Gives the account's id, so that the caller can end what those sessions
  // hold open (event streams).
  virtual base::Result<std::string> ResetPassword(std::string_view code, std::string_view newPassword) = 0;
  // Unused, unexpired invites (administrators only).
  virtual base::Result<std::vector<InviteInfo>> ListInvites(const Account& admin) = 0;
  virtual base::Error RevokeInvite(const Account& admin, std::string_view inviteID) = 0;
  // The accounts that are members of a controller (whose lists just
  // changed after an enrolment or link).
  virtual base::Result<std::vector<std::string>> DeviceMembers(std::string_view deviceID) = 0;
  // ---- end of account lifecycle ----
  // ---- Ownership, roles and the audit log ----
  // Each checks that account is the controller's owner (ErrForbidden for
  // another member, ErrDeviceNotFound for anybody else).
  virtual base::Result<std::vector<Member>> ListMembers(std::string_view deviceID, const Account& owner) = 0;
  virtual base::Error SetMemberRole(std::string_view deviceID, const Account& owner, std::string_view accountID,
                                    std::string_view role) = 0;
  // The owner removes a member, or a member removes itself.
  virtual base::Error RemoveMember(std::string_view deviceID, const Account& account, std::string_view accountID) = 0;
  // A name given here is kept when the controller reports its own later.
  virtual base::Result<Device> RenameDevice(std::string_view deviceID, const Account& owner, std::string_view name) = 0;
  // The account with username becomes the owner; the old owner's membership
  // ends and its open share codes no longer work.
  virtual base::Result<Device> TransferDevice(std::string_view deviceID, const Account& owner,
                                              std::string_view username) = 0;
  // Deletes the controller, its memberships and its secret.
  virtual base::Error RemoveDevice(std::string_view deviceID, const Account& owner) = 0;
  // Notes that the member used the controller now.
  virtual base::Error TouchMember(std::string_view accountID, std::string_view deviceID) = 0;
  // Appends one entry (its id and, when unset, its time are the store's).
  virtual base::Error AppendAudit(AuditEntry entry) = 0;
  // Entries older than the cursor (empty: the newest), at most limit. An
  // administrator sees all; anybody else the entries of the controllers it
  // owns now.
  virtual base::Result<AuditPage> ListAudit(const Account& viewer, std::string_view cursor, size_t limit) = 0;
};

using StorePtr = std::shared_ptr<Store>;

// Argon2id with the parameters every stored password uses: 2 passes,
// 64 MiB, 1 lane, a 32-byte result.
inline constexpr uint32_t kArgonPasses = 2;
inline constexpr uint32_t kArgonMemoryKiB = 64 * 1024;
inline constexpr uint32_t kArgonLanes = 1;
inline constexpr size_t kArgonHashLen = 32;
inline constexpr size_t kSaltLen = 16;

// Bounds the memory-hard password work: at most `slots` hashes run at once
// (64 MiB each); up to `maxWaiting` further callers wait at most `maxWait`
// for a slot; everybody beyond that gets ErrHashBusy at once.
class HashGate {
 public:
  HashGate(size_t slots, size_t maxWaiting, std::chrono::nanoseconds maxWait);
  base::Result<std::string> Argon2id(std::string_view password, std::string_view salt);
  size_t Slots() const { return slots_; }
  // Hashes running right now.
  size_t Running() const;

 private:
  struct State;
  size_t slots_;
  size_t maxWaiting_;
  std::chrono::nanoseconds maxWait_;
  std::shared_ptr<State> state_;
};

// The raw 32-byte Argon2id hash of password with salt, without any gate.
base::Result<std::string> Argon2idRaw(std::string_view password, std::string_view salt);
// SHA-256 of data, 32 raw bytes.
std::string SHA256(std::string_view data);
// The key of a token or code: SHA-256 of the trimmed text.
std::string TokenHash(std::string_view token);
// The id ListSessions gives the session of token.
std::string SessionIDOf(std::string_view token);
// n raw bytes from the operating system's secure random source.
base::Result<std::string> RandomBytes(size_t n);
// n secure random bytes in unpadded URL-safe base64.
base::Result<std::string> RandomToken(size_t n);
// Constant-time equality of two byte strings of the same length (different
// lengths compare unequal).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// User-name normalisation and the validation of a new account.
std::string NormalizeUsername(std::string_view username);
base::Error ValidateUsername(std::string_view normalized);
base::Error ValidatePassword(std::string_view password);

struct StoreOptions {
  NowFunc now;  // empty: the system clock
  // Concurrent Argon2id computations; 0 means one per core.
  size_t hashSlots = 0;
  // Callers that may wait for a hashing slot, and for how long.
  size_t hashMaxWaiting = 64;
  std::chrono::nanoseconds hashMaxWait = std::chrono::seconds(10);
  // How long OpenStore waits for another process's lock on the file.
  std::chrono::nanoseconds lockWait = std::chrono::seconds(2);
  // Called inside every write transaction just before it commits, with the
  // operation's name; an error aborts the transaction. For fault-injection
  // tests only.
  std::function<base::Error(std::string_view op)> beforeCommit;
  // PostgreSQL only: at most this many connections to the server, and how
  // long an operation waits for one when all are busy.
  size_t maxConnections = 8;
  std::chrono::nanoseconds connectionWait = std::chrono::seconds(10);
};

// Opens (creating when missing) the SQLite store at path.
base::Result<StorePtr> OpenStore(const std::string& path, StoreOptions options = {});

// Connects to the PostgreSQL database at url ("postgres://" or
// "postgresql://"), creating or upgrading its tables. Writes that decide on a
// code, a user name or the empty accounts table hold across every process
// sharing the database.
base::Result<StorePtr> OpenPostgresStore(const std::string& url, StoreOptions options = {});
// Whether url names a PostgreSQL database.
bool IsPostgresURL(std::string_view url);
// "host:port/database" of a database URL, without user name, password or
// parameters: what may be logged.
std::string DatabaseLogName(std::string_view url);

}  // namespace cloud
