// The account lifecycle on any backend: sessions of an account, password
// changes, deleting an account, the administrators' user list and invites.
// Each function works inside the caller's transaction through KV, so the
// SQLite and PostgreSQL stores run the same steps on the same records.
#include <algorithm>
#include <set>

#include "base/base64.h"
#include "base/format.h"
#include "cloud/ownership.h"
#include "cloud/records.h"

namespace cloud::records {

base::Result<accountRecord> getAccount(KV& tx, std::string_view accountID) {
  ASSIGN_OR_RETURN(auto value, tx.get("accounts", accountID));
  if (!value) return ErrAccountNotFound;
  return decodeAccount(*value);
}

base::Result<accountRecord> accountByName(KV& tx, std::string_view username) {
  ASSIGN_OR_RETURN(auto id, tx.get("account_names", NormalizeUsername(username)));
  if (!id) return ErrAccountNotFound;
  return getAccount(tx, *id);
}

base::Result<std::vector<SessionInfo>> listSessions(KV& tx, std::string_view accountID, std::string_view currentKey,
                                                    Time now) {
  ASSIGN_OR_RETURN(auto rows, tx.scan("sessions", ""));
  std::vector<SessionInfo> out;
  for (const auto& [key, value] : rows) {
    ASSIGN_OR_RETURN(auto rec, decodeSession(value));
    if (rec.accountId != accountID || !sessionLive(rec, now)) continue;
    SessionInfo s;
    s.id = sessionID(key);
    s.createdAt = rec.createdAt;
    s.lastUsedAt = rec.lastUsedAt;
    s.expiresAt = rec.expiresAt;
    s.address = rec.address;
    s.client = rec.client;
    s.current = key == currentKey;
    out.push_back(std::move(s));
  }
  auto last = [](const SessionInfo& s) { return s.lastUsedAt ? *s.lastUsedAt : s.createdAt.value_or(Time{}); };
  std::stable_sort(out.begin(), out.end(),
                   [&](const SessionInfo& a, const SessionInfo& b) { return last(a) > last(b); });
  return out;
}

base::Error revokeSession(KV& tx, std::string_view accountID, std::string_view id) {
  auto key = sessionKey(id);
  if (!key) return ErrSessionNotFound;
  ASSIGN_OR_RETURN(auto value, tx.get("sessions", *key));
  if (!value) return ErrSessionNotFound;
  ASSIGN_OR_RETURN(auto rec, decodeSession(*value));
  if (rec.accountId != accountID) return ErrSessionNotFound;
  return tx.del("sessions", *key);
}

base::Result<size_t> endSessions(KV& tx, std::string_view accountID, std::string_view keepKey) {
  ASSIGN_OR_RETURN(auto rows, tx.scan("sessions", ""));
  size_t ended = 0;
  for (const auto& [key, value] : rows) {
    if (key == keepKey) continue;
    ASSIGN_OR_RETURN(auto rec, decodeSession(value));
    if (rec.accountId != accountID) continue;
    RETURN_IF_ERROR(tx.del("sessions", key));
    ++ended;
  }
  return ended;
}

base::Error replacePassword(KV& tx, std::string_view accountID, std::string_view expectHash, const std::string& salt,
                            const std::string& hash) {
  ASSIGN_OR_RETURN(auto rec, getAccount(tx, accountID));
  // Hashed outside the transaction: a password changed meanwhile wins.
  if (!expectHash.empty() && !ConstantTimeEqual(rec.hash, expectHash)) return ErrWrongPassword;
  rec.salt = salt;
  rec.hash = hash;
  return tx.put("accounts", rec.account.id, encodeAccount(rec));
}

namespace {

// Enabled administrators other than exceptID.
base::Result<size_t> otherAdmins(KV& tx, std::string_view exceptID) {
  ASSIGN_OR_RETURN(auto rows, tx.scan("accounts", ""));
  size_t n = 0;
  for (const auto& [key, value] : rows) {
    if (key == exceptID) continue;
    ASSIGN_OR_RETURN(auto rec, decodeAccount(value));
    if (rec.account.role == kRoleAdmin && !rec.account.disabled) ++n;
  }
  return n;
}

// Unused codes an account issued stop working with it.
base::Error dropCodesOf(KV& tx, const char* bucket, std::string_view accountID) {
  ASSIGN_OR_RETURN(auto rows, tx.scan(bucket, ""));
  for (const auto& [key, value] : rows) {
    ASSIGN_OR_RETURN(auto rec, decodeExpiring(bucket, value));
    if (rec.accountId == accountID) RETURN_IF_ERROR(tx.del(bucket, key));
  }
  return {};
}

}  // namespace

base::Result<AccountRemoval> deleteAccount(KV& tx, const accountRecord& rec, std::string_view transferTo) {
  const std::string& id = rec.account.id;
  if (rec.account.role == kRoleAdmin && !rec.account.disabled) {
    ASSIGN_OR_RETURN(size_t others, otherAdmins(tx, id));
    if (others == 0) return ErrLastAdmin;
  }
  std::optional<accountRecord> heir;
  if (!base::TrimSpace(transferTo).empty()) {
    ASSIGN_OR_RETURN(auto h, accountByName(tx, transferTo));
    if (h.account.id == id) return base::Error::New("不能转交给自己");
    heir = std::move(h);
  }
  AccountRemoval out;
  if (heir) out.heirID = heir->account.id;
  ASSIGN_OR_RETURN(auto mine, tx.scan("memberships", membershipKey(id, "")));
  ASSIGN_OR_RETURN(auto all, tx.scan("memberships", ""));
  const size_t skip = id.size() + 1;
  for (const auto& [key, role] : mine) {
    std::string deviceID = key.substr(skip);
    RETURN_IF_ERROR(tx.del("memberships", key));
    if (heir) {
      // The heir keeps a membership it already had.
      auto heirKey = membershipKey(heir->account.id, deviceID);
      ASSIGN_OR_RETURN(auto had, tx.get("memberships", heirKey));
      if (!had) RETURN_IF_ERROR(tx.put("memberships", heirKey, role));
      out.transferred.push_back(deviceID);
      continue;
    }
    bool others = false;
    for (const auto& [k, _] : all) {
      size_t zero = k.find('\0');
      if (zero != std::string::npos && k.substr(zero + 1) == deviceID && k != key) {
        others = true;
        break;
      }
    }
    if (!others) {
      RETURN_IF_ERROR(forgetDevice(tx, deviceID));
      out.removed.push_back(deviceID);
    }
  }
  // What the account owned gets a new owner (the heir, else a remaining
  // member), so that somebody can still manage it.
  for (const auto& [key, role] : mine) {
    std::string deviceID = key.substr(skip);
    RETURN_IF_ERROR(tx.del("member_activity", key));
    RETURN_IF_ERROR(passOwnership(tx, deviceID, id, heir ? heir->account.id : ""));
  }
  // Share codes for the removed controllers stop working with them.
  ASSIGN_OR_RETURN(auto shares, tx.scan("shares", ""));
  std::set<std::string> removed(out.removed.begin(), out.removed.end());
  for (const auto& [key, value] : shares) {
    ASSIGN_OR_RETURN(auto share, decodeExpiring("shares", value));
    if (share.accountId == id || removed.count(share.deviceId)) RETURN_IF_ERROR(tx.del("shares", key));
  }
  RETURN_IF_ERROR(dropCodesOf(tx, "enrollments", id));
  RETURN_IF_ERROR(dropCodesOf(tx, "invites", id));
  RETURN_IF_ERROR(dropCodesOf(tx, "password_resets", id));
  RETURN_IF_ERROR(endSessions(tx, id, "").error());
  RETURN_IF_ERROR(tx.del("account_names", rec.account.username));
  RETURN_IF_ERROR(tx.del("accounts", id));
  return out;
}

base::Result<std::vector<Account>> listAccounts(KV& tx) {
  ASSIGN_OR_RETURN(auto rows, tx.scan("accounts", ""));
  std::vector<Account> out;
  for (const auto& [key, value] : rows) {
    ASSIGN_OR_RETURN(auto rec, decodeAccount(value));
    out.push_back(std::move(rec.account));
  }
  std::sort(out.begin(), out.end(), [](const Account& a, const Account& b) { return a.username < b.username; });
  return out;
}

base::Error setDisabled(KV& tx, std::string_view accountID, bool disabled) {
  ASSIGN_OR_RETURN(auto rec, getAccount(tx, accountID));
  if (disabled && rec.account.role == kRoleAdmin && !rec.account.disabled) {
    ASSIGN_OR_RETURN(size_t others, otherAdmins(tx, rec.account.id));
    if (others == 0) return ErrLastAdmin;
  }
  rec.account.disabled = disabled;
  RETURN_IF_ERROR(tx.put("accounts", rec.account.id, encodeAccount(rec)));
  if (disabled) RETURN_IF_ERROR(endSessions(tx, rec.account.id, "").error());
  return {};
}

base::Result<std::vector<InviteInfo>> listInvites(KV& tx, Time now) {
  ASSIGN_OR_RETURN(auto rows, tx.scan("invites", ""));
  std::vector<InviteInfo> out;
  for (const auto& [key, value] : rows) {
    ASSIGN_OR_RETURN(auto rec, decodeExpiring("invites", value));
    if (!(now < rec.expiresAt)) continue;
    out.push_back({hexText(key), rec.accountId, rec.expiresAt});
  }
  std::sort(out.begin(), out.end(), [](const InviteInfo& a, const InviteInfo& b) { return a.expiresAt < b.expiresAt; });
  return out;
}

base::Error revokeInvite(KV& tx, std::string_view inviteID) {
  auto key = unhex(inviteID);
  if (!key || key->size() != 32) return ErrInviteNotFound;
  ASSIGN_OR_RETURN(auto value, tx.get("invites", *key));
  if (!value) return ErrInviteNotFound;
  return tx.del("invites", *key);
}

base::Result<std::vector<std::string>> deviceMembers(KV& tx, std::string_view deviceID) {
  ASSIGN_OR_RETURN(auto rows, tx.scan("memberships", ""));
  std::vector<std::string> out;
  for (const auto& [key, _] : rows) {
    size_t zero = key.find('\0');
    if (zero != std::string::npos && key.substr(zero + 1) == deviceID) out.push_back(key.substr(0, zero));
  }
  return out;
}

base::Error forgetDevice(KV& tx, std::string_view deviceID) {
  ASSIGN_OR_RETURN(auto value, tx.get("devices", deviceID));
  if (!value) return {};
  ASSIGN_OR_RETURN(auto rec, decodeDevice(*value));
  nlohmann::ordered_json j;
  j["secretHash"] = base::Base64Encode(rec.secretHash);
  RETURN_IF_ERROR(tx.put("removed_devices", deviceID, j.dump()));
  return tx.del("devices", deviceID);
}

base::Result<bool> removedWithSecret(KV& tx, std::string_view deviceID, std::string_view secret) {
  auto id = base::TrimSpace(deviceID);
  auto sec = base::TrimSpace(secret);
  if (id.empty() || sec.empty()) return false;
  ASSIGN_OR_RETURN(auto value, tx.get("removed_devices", id));
  if (!value) return false;
  ASSIGN_OR_RETURN(auto j, parseRecord("removed_devices", *value));
  auto hash = base::Base64Decode(text(j, "secretHash"));
  if (!hash.ok()) return base::Errorf("removed_devices: %w", hash.error());
  return hash->size() == 32 && ConstantTimeEqual(*hash, SHA256(sec));
}

}  // namespace cloud::records
