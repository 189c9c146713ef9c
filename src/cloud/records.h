// The stored form of the store's records, shared by every store backend so
// that a record written by one is byte for byte what the other writes: JSON
// values with the keys of the records, byte strings in standard base64, and
// the membership key "account id, zero byte, controller id". Also the
// validation of new accounts and enrolments, which does not depend on where
// the data lives. Internal to the store implementations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "cloud/store.h"

namespace cloud::records {

inline constexpr const char* kBuckets[] = {"accounts", "account_names", "sessions", "invites", "devices", "memberships",
                                           "enrollments", "shares", "password_resets",
                                           // ownership, roles and the audit log
                                           "member_activity", "audit",
                                           // what a removed controller's secret was, to tell it so
                                           "removed_devices"};

// The key the health check writes and removes again in "sessions": session
// keys are 32-byte hashes, so it never meets one.
inline constexpr std::string_view kCheckKey = "store-check";

struct accountRecord {
  Account account;
  std::string salt;
  std::string hash;
};

struct deviceRecord {
  Device device;
  std::string secretHash;
  std::string ownerId;    // empty only in records written before owners existed
  std::string publicKey;  // raw Ed25519 key the id is bound to; empty: none yet
  bool renamed = false;   // the owner named it: the controller's own name no longer replaces it
};

struct expiringRecord {
  std::string accountId;
  std::string deviceId;
  Time expiresAt;
  std::string role;  // shares: the role the claimer gets (empty: control)
};

std::string encodeAccount(const accountRecord& r);
std::string encodeDevice(const deviceRecord& r);
std::string encodeExpiring(const expiringRecord& r);
std::string encodeSession(const std::string& accountId, Time expiresAt);

// A session as stored: older records carry only the account and the expiry.
struct sessionRecord {
  std::string accountId;
  Time expiresAt;
  std::optional<Time> createdAt;
  std::optional<Time> lastUsedAt;
  std::string address;
  std::string client;
};
std::string encodeSession(const sessionRecord& r);
base::Result<sessionRecord> decodeSession(const std::string& value);
// A new session made now from `from`.
sessionRecord newSession(const std::string& accountId, Time now, const ClientInfo& from);
// Whether the session still admits its holder at now (its lifetime and its
// idle limit).
bool sessionLive(const sessionRecord& r, Time now);
// Whether a use at now should be written back (kSessionTouchEvery).
bool sessionNeedsTouch(const sessionRecord& r, Time now);
// The public id of a session key (hex) and back.
std::string sessionID(std::string_view key);
std::optional<std::string> sessionKey(std::string_view id);

// Reads one record's JSON; a stored value that does not decode is an error of
// the database, not of the caller.
base::Result<nlohmann::json> parseRecord(std::string_view bucket, const std::string& value);
std::string text(const nlohmann::json& j, const char* key);
base::Result<Time> timeField(std::string_view bucket, const nlohmann::json& j, const char* key);

base::Result<accountRecord> decodeAccount(const std::string& value);
base::Result<deviceRecord> decodeDevice(const std::string& value);
base::Result<expiringRecord> decodeExpiring(std::string_view bucket, const std::string& value);

std::string membershipKey(std::string_view accountId, std::string_view deviceId);

// Validates and builds a new account with its password hash (the slow part:
// callers run it before any transaction starts).
base::Result<accountRecord> newAccount(std::string_view username, std::string_view displayName,
                                       std::string_view password, const char* role, Time now, HashGate& gate);

// The trimmed controller id and name of an enrolment, or the validation error.
struct enrolment {
  std::string id;
  std::string name;
};
base::Result<enrolment> normalizeEnrolment(std::string_view id, std::string_view name);

// ---- Account lifecycle, shared by the backends ----
// A backend's transaction as the shared account operations see it.
class KV {
 public:
  virtual ~KV() = default;
  virtual base::Result<std::optional<std::string>> get(const char* bucket, std::string_view key) = 0;
  virtual base::Error put(const char* bucket, std::string_view key, std::string_view value) = 0;
  virtual base::Error del(const char* bucket, std::string_view key) = 0;
  // Keys and values of the keys that begin with prefix, in key order.
  virtual base::Result<std::vector<std::pair<std::string, std::string>>> scan(const char* bucket,
                                                                              std::string_view prefix) = 0;
};

base::Result<accountRecord> getAccount(KV& tx, std::string_view accountID);
base::Result<std::vector<SessionInfo>> listSessions(KV& tx, std::string_view accountID, std::string_view currentKey,
                                                    Time now);
base::Error revokeSession(KV& tx, std::string_view accountID, std::string_view sessionID);
// Ends the account's sessions except keepKey's (empty: all).
base::Result<size_t> endSessions(KV& tx, std::string_view accountID, std::string_view keepKey);
// Replaces the password hash of an account whose stored hash is still
// expectHash (ErrWrongPassword otherwise: it changed meanwhile).
base::Error replacePassword(KV& tx, std::string_view accountID, std::string_view expectHash, const std::string& salt,
                            const std::string& hash);
base::Result<AccountRemoval> deleteAccount(KV& tx, const accountRecord& rec, std::string_view transferTo);
base::Result<std::vector<Account>> listAccounts(KV& tx);
base::Error setDisabled(KV& tx, std::string_view accountID, bool disabled);
// The account of a user name, or ErrAccountNotFound.
base::Result<accountRecord> accountByName(KV& tx, std::string_view username);
base::Result<std::vector<InviteInfo>> listInvites(KV& tx, Time now);
base::Error revokeInvite(KV& tx, std::string_view inviteID);
base::Result<std::vector<std::string>> deviceMembers(KV& tx, std::string_view deviceID);
// Deletes the controller's record and keeps its secret's hash under its id
// ("removed_devices"), so that the controller, when it next comes with that
// secret (it may have been offline at the removal), can be told it was
// removed. Nothing else of the controller is kept.
base::Error forgetDevice(KV& tx, std::string_view deviceID);
// Whether secret is the one of a controller removed under deviceID.
base::Result<bool> removedWithSecret(KV& tx, std::string_view deviceID, std::string_view secret);
// An invite's public id: hex of its key.
std::string hexText(std::string_view bytes);
std::optional<std::string> unhex(std::string_view text);

}  // namespace cloud::records
