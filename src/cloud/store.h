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
extern const base::Error ErrHashBusy;        // "云服务繁忙，请稍后重试"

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
};
void to_json(nlohmann::ordered_json& j, const Account& a);

struct Device {
  std::string id;
  std::string name;
  std::string os;
  std::string arch;
  std::string version;
  Time createdAt;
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

struct IssuedCode {
  std::string code;
  Time expiresAt;
};
void to_json(nlohmann::ordered_json& j, const IssuedCode& c);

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
  virtual base::Result<AuthSession> Login(std::string_view username, std::string_view password) = 0;
  // The account of a live session, or nullopt when the token is not valid.
  virtual base::Result<std::optional<Account>> Authenticate(std::string_view token) = 0;
  virtual base::Error Logout(std::string_view token) = 0;
  virtual base::Result<IssuedCode> CreateAccountInvite(std::chrono::nanoseconds lifetime,
                                                       const Account& account) = 0;
  virtual base::Result<AuthSession> Register(std::string_view username, std::string_view displayName,
                                             std::string_view password, std::string_view inviteCode) = 0;
  virtual base::Result<IssuedCode> CreateDeviceEnrollment(const Account& account) = 0;
  virtual base::Result<DeviceCredential> EnrollDevice(std::string_view code, std::string_view id,
                                                      std::string_view name, std::string_view os,
                                                      std::string_view arch, std::string_view version) = 0;
  virtual base::Result<Device> LinkDeviceEnrollment(std::string_view code, std::string_view deviceID) = 0;
  // The controller, or nullopt when the id and secret do not match one.
  virtual base::Result<std::optional<Device>> AuthenticateDevice(std::string_view deviceID,
                                                                 std::string_view secret) = 0;
  virtual base::Error UpdateDeviceMetadata(std::string_view deviceID, std::string_view name, std::string_view os,
                                           std::string_view arch, std::string_view version) = 0;
  virtual base::Result<std::vector<Device>> ListDevices(const Account& account) = 0;
  // The controller when the account is one of its members, else nullopt.
  virtual base::Result<std::optional<Device>> DeviceForAccount(std::string_view accountID,
                                                               std::string_view deviceID) = 0;
  virtual base::Result<IssuedCode> CreateDeviceShare(std::string_view deviceID, const Account& account) = 0;
  virtual base::Result<Device> ClaimDeviceShare(std::string_view code, const Account& account) = 0;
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
// n raw bytes from the operating system's secure random source.
base::Result<std::string> RandomBytes(size_t n);
// n secure random bytes in unpadded URL-safe base64.
base::Result<std::string> RandomToken(size_t n);
// Constant-time equality of two byte strings of the same length (different
// lengths compare unequal).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Standard base64 with padding (records) and its inverse.
std::string Base64Encode(std::string_view data);
base::Result<std::string> Base64Decode(std::string_view text);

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
