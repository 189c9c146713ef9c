// The stored form of the store's records, shared by every store backend so
// that a record written by one is byte for byte what the other writes: JSON
// values with the keys of the records, byte strings in standard base64, and
// the membership key "account id, zero byte, controller id". Also the
// validation of new accounts and enrolments, which does not depend on where
// the data lives. Internal to the store implementations.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "cloud/store.h"

namespace cloud::records {

inline constexpr const char* kBuckets[] = {"accounts", "account_names", "sessions",    "invites",
                                           "devices",  "memberships",   "enrollments", "shares"};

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
};

struct expiringRecord {
  std::string accountId;
  std::string deviceId;
  Time expiresAt;
};

std::string encodeAccount(const accountRecord& r);
std::string encodeDevice(const deviceRecord& r);
std::string encodeExpiring(const expiringRecord& r);
std::string encodeSession(const std::string& accountId, Time expiresAt);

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

}  // namespace cloud::records
