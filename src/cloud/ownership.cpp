/*
 * Decides who owns a controller and who else may use it, and keeps the audit log that owners and
 * administrators page through. The owner is the account named by ownerId in the "devices" record;
 * "memberships" rows, keyed by account and controller, hold the other members' roles, and where
 * the two disagree the record wins. Functions run inside a transaction given by the caller and
 * generally check everything before their first write. Enrolment and share codes are looked up by
 * hash and deleted by the call that uses them. Whoever changes the owner has to write both the
 * device record and the new owner's membership row.
 */
#include "cloud/ownership.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "base/format.h"
#include "cloudprotocol/device_id.h"

namespace cloud::records {

namespace {

using json = nlohmann::ordered_json;

// How many audit rows one page may look at while it filters for an owner,
// so that a page of a quiet controller among busy ones stays cheap; the
// cursor then continues where the scan stopped.
constexpr size_t kAuditScanBatch = 500;
// With 500 rows a batch, a filtered page reads at most 20 * 500 = 10000 rows. If only three of
// them match, the page holds three entries and still carries a cursor.
constexpr int kAuditScanBatches = 20;

// An unknown code and an expired one both give an empty result, so callers answer them alike. A
// code is already expired at the exact moment of expiresAt. Nothing is deleted here; the caller
// removes the code once it has been used.
base::Result<std::optional<expiringRecord>> validCode(bucketTx& tx, const char* bucket, const std::string& key) {
  ASSIGN_OR_RETURN(auto value, tx.get(bucket, key));
  if (!value) return std::optional<expiringRecord>();
  ASSIGN_OR_RETURN(auto rec, decodeExpiring(bucket, *value));
  if (!(tx.now() < rec.expiresAt)) return std::optional<expiringRecord>();
  return std::optional<expiringRecord>(std::move(rec));
}

// A missing controller is an empty result, while a record that cannot be decoded is an error.
base::Result<std::optional<deviceRecord>> readDevice(bucketTx& tx, std::string_view deviceID) {
  ASSIGN_OR_RETURN(auto value, tx.get("devices", deviceID));
  if (!value) return std::optional<deviceRecord>();
  ASSIGN_OR_RETURN(auto rec, decodeDevice(*value));
  return std::optional<deviceRecord>(std::move(rec));
}

// The role of accountID at rec: the owner by the record, anybody else by the
// membership value.
std::string roleAt(const deviceRecord& rec, std::string_view accountID, std::string_view stored) {
  // The check for an empty ownerId keeps an empty accountID from matching a record without an
  // owner.
  if (!rec.ownerId.empty() && rec.ownerId == accountID) return kMemberOwner;
  std::string role = memberRole(stored);
  // Without a recorded owner (a record the migration has not seen) nobody
  // is the owner by membership alone.
  return role == kMemberOwner ? kMemberControl : role;
}

// The controller when account owns it: ErrDeviceNotFound for a non-member,
// ErrForbidden for another member.
base::Result<deviceRecord> ownedDevice(bucketTx& tx, std::string_view deviceID, const Account& account) {
  // Membership is read before the device record, so an outsider gets the same error whether or not
  // the controller exists.
  ASSIGN_OR_RETURN(auto member, tx.get("memberships", membershipKey(account.id, deviceID)));
  if (!member) return ErrDeviceNotFound;
  ASSIGN_OR_RETURN(auto rec, readDevice(tx, deviceID));
  if (!rec) return ErrDeviceNotFound;
  if (rec->ownerId.empty() || rec->ownerId != account.id) return ErrForbidden;
  return std::move(*rec);
}

// The members of a controller: account id to stored role. Memberships are
// keyed by account first, so this scans them all; it serves the owner's
// member list and removal, not every request.
base::Result<std::map<std::string, std::string>> membersOf(KV& tx, std::string_view deviceID) {
  ASSIGN_OR_RETURN(auto all, tx.scan("memberships", ""));
  std::map<std::string, std::string> out;
  // A key is the account id, a zero byte and the controller id. For controller "d1" the suffix is
  // "\0d1": "a\0d1" matches and yields account "a", while a key consisting of the suffix alone is
  // skipped because its account would be empty.
  std::string suffix = std::string(1, '\0') + std::string(deviceID);
  for (auto& [k, v] : all) {
    if (k.size() <= suffix.size() || k.compare(k.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::string account = k.substr(0, k.size() - suffix.size());
    // An account id never holds a zero byte; a longer controller id that
    // ends the same way does.
    if (account.find('\0') != std::string::npos) continue;
    out.emplace(std::move(account), std::move(v));
  }
  return out;
}

// The activity row goes with the membership; if it stayed, an account that joined again would show
// its old lastActiveAt in listMembers.
base::Error endMembership(bucketTx& tx, std::string_view accountID, std::string_view deviceID) {
  std::string key = membershipKey(accountID, deviceID);
  RETURN_IF_ERROR(tx.del("memberships", key));
  return tx.del("member_activity", key);
}

// The owner role is refused here because ownership also lives in the device record; it changes
// hands through transferDevice or passOwnership, which write both places.
bool validMemberRole(std::string_view role) { return role == kMemberControl || role == kMemberView; }

// The signed message is built from the code and the controller id together, so a signature made
// for one pair does not verify for another. Callers skip this check when the proof is empty and
// decide separately whether a key is required.
bool proofVerifies(const DeviceProof& proof, std::string_view code, std::string_view deviceID) {
  return VerifyEd25519(proof.publicKey, DeviceProofMessage(code, deviceID), proof.signature);
}

Device withRole(Device d, std::string role) {
  d.role = std::move(role);
  return d;
}

std::string encodeAudit(const AuditEntry& e) {
  json j = e;
  j.erase("id");  // the key
  // The replace handler substitutes invalid UTF-8; the default handler would throw, and one odd
  // byte in a user name or detail would cost the whole entry.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

base::Result<AuditEntry> decodeAudit(const std::string& key, const std::string& value) {
  ASSIGN_OR_RETURN(auto j, parseRecord("audit", value));
  AuditEntry e;
  // The id is the row's key in hex, the same form listAudit hands out and accepts as a cursor.
  e.id = hexText(key);
  ASSIGN_OR_RETURN(e.time, timeField("audit", j, "time"));
  e.action = text(j, "action");
  e.accountId = text(j, "accountId");
  e.username = text(j, "username");
  e.deviceId = text(j, "deviceId");
  e.detail = text(j, "detail");
  e.address = text(j, "address");
  // A missing or non-integer status leaves the field at its default instead of failing the row.
  if (auto it = j.find("status"); it != j.end() && it->is_number_integer()) e.status = it->get<int>();
  return e;
}

}  // namespace

// Any unrecognised value, even an empty one, reads as control. A further role has to be recognised
// here before it is stored, or its members get control.
std::string memberRole(std::string_view stored) {
  if (stored == kMemberOwner || stored == kMemberView) return std::string(stored);
  return kMemberControl;  // "control", and "operator" of older records
}

// An empty result means no access. A record that cannot be decoded counts as no access too, while
// a failed read is passed on as an error.
base::Result<std::optional<Device>> accessOf(bucketTx& tx, std::string_view accountID, std::string_view deviceID) {
  ASSIGN_OR_RETURN(auto member, tx.get("memberships", membershipKey(accountID, deviceID)));
  if (!member) return std::optional<Device>();
  auto value = tx.get("devices", deviceID);
  if (!value.ok()) return value.error();
  if (!*value) return std::optional<Device>();
  auto rec = decodeDevice(**value);
  if (!rec.ok()) return std::optional<Device>();
  return std::optional<Device>(withRole(rec->device, roleAt(*rec, accountID, *member)));
}

base::Result<std::vector<Device>> listDevices(bucketTx& tx, const Account& account) {
  // The prefix includes the separating zero byte, so the rows of account "ab" do not bring in
  // those of "abc".
  ASSIGN_OR_RETURN(auto rows, tx.scan("memberships", membershipKey(account.id, "")));
  std::vector<Device> out;
  const size_t skip = account.id.size() + 1;
  for (const auto& [k, role] : rows) {
    std::string deviceId = k.substr(skip);
    ASSIGN_OR_RETURN(auto value, tx.get("devices", deviceId));
    // Unlike accessOf, one membership whose controller is missing or undecodable fails the whole
    // list. removeDevice therefore has to end every membership along with the record.
    if (!value) return base::Errorf("读取关联控制器: %w", ErrDeviceNotFound);
    auto rec = decodeDevice(*value);
    if (!rec.ok()) return base::Errorf("读取关联控制器: %w", rec.error());
    out.push_back(withRole(rec->device, roleAt(*rec, account.id, role)));
  }
  return out;
}

// Turns a valid code into a controller owned by the code's account, for a new id or an existing
// one. The code is deleted only after all checks have passed and the records are written.
base::Result<Device> enrolDevice(bucketTx& tx, std::string_view code, const enrolment& input, std::string_view os,
                                 std::string_view arch, std::string_view version, const std::string& secretHash,
                                 const DeviceProof& proof) {
  std::string codeKey = TokenHash(code);
  ASSIGN_OR_RETURN(auto issued, validCode(tx, "enrollments", codeKey));
  if (!issued) return ErrInvalidEnrollmentCode;
  // A proof is optional at this point, but one that is given must verify. The checks below decide
  // whether this id can do without.
  if (!proof.empty() && !proofVerifies(proof, code, input.id)) return ErrDeviceKey;
  // An id derived from a key is that key's alone, from its first enrolment
  // on: nobody can take it before the controller does.
  if (cloudprotocol::IsKeyDerivedID(input.id) && cloudprotocol::KeyDerivedID(proof.publicKey) != input.id) {
    return ErrDeviceKey;
  }
  deviceRecord rec;
  rec.device.createdAt = tx.now();
  rec.device.name = input.name;
  // This cannot drop a key the id is already bound to: the comparison with old->publicKey below
  // refuses a missing or different one.
  rec.publicKey = proof.publicKey;
  ASSIGN_OR_RETURN(auto old, readDevice(tx, input.id));
  if (old) {
    // Re-enrolling hands a new secret to the code's account: only the
    // owner may (a member doing it would take the controller over), and
    // once the id is bound to a key, only the controller holding that key.
    if (old->ownerId.empty()) {
      ASSIGN_OR_RETURN(auto member, tx.get("memberships", membershipKey(issued->accountId, input.id)));
      if (!member) return ErrForbidden;
    } else if (old->ownerId != issued->accountId) {
      return ErrForbidden;
    }
    // An id without a key yet gets the one it brings now.
    if (!old->publicKey.empty() && (proof.empty() || proof.publicKey != old->publicKey)) return ErrDeviceKey;
    rec.device.createdAt = old->device.createdAt;
    // A name set through renameDevice survives; otherwise the name the controller brings wins.
    // Enrolled as "A", renamed to "B" and enrolled again as "A", it stays "B".
    if (old->renamed) {
      rec.device.name = old->device.name;
      rec.renamed = true;
    }
  }
  rec.device.id = input.id;
  rec.device.os = std::string(os);
  rec.device.arch = std::string(arch);
  rec.device.version = std::string(version);
  rec.secretHash = secretHash;
  rec.ownerId = issued->accountId;
  // The whole record is replaced, including the former secret hash. Memberships of other accounts
  // are not touched, so they outlast a new enrolment.
  RETURN_IF_ERROR(tx.put("devices", input.id, encodeDevice(rec)));
  RETURN_IF_ERROR(tx.put("memberships", membershipKey(issued->accountId, input.id), kMemberOwner));
  RETURN_IF_ERROR(tx.del("enrollments", codeKey));
  return withRole(rec.device, kMemberOwner);
}

// Adds the code's account as a member of a controller that is already enrolled. The device record
// is only read: neither its owner nor its secret changes, and a key brought along is not bound to
// the id as it would be in enrolDevice.
base::Result<Device> linkDevice(bucketTx& tx, std::string_view code, std::string_view deviceID,
                                const DeviceProof& proof) {
  std::string codeKey = TokenHash(code);
  ASSIGN_OR_RETURN(auto issued, validCode(tx, "enrollments", codeKey));
  if (!issued) return ErrInvalidEnrollmentCode;
  ASSIGN_OR_RETURN(auto rec, readDevice(tx, deviceID));
  if (!rec) return ErrDeviceNotFound;
  if (!proof.empty() && !proofVerifies(proof, code, deviceID)) return ErrDeviceKey;
  if (!rec->publicKey.empty() && (proof.empty() || proof.publicKey != rec->publicKey)) return ErrDeviceKey;
  // Linking never grants ownership; the owner role is written only when the record already names
  // this account, so an owner who links again is not demoted.
  std::string role = rec->ownerId == issued->accountId ? kMemberOwner : kMemberControl;
  RETURN_IF_ERROR(tx.put("memberships", membershipKey(issued->accountId, deviceID), role));
  RETURN_IF_ERROR(tx.del("enrollments", codeKey));
  return rec->device;
}

base::Error createShare(bucketTx& tx, std::string_view deviceID, const Account& account, std::string_view role,
                        const std::string& code, Time expires) {
  if (!validMemberRole(role)) return ErrInvalidRole;
  // Called for its check: only the owner may hand out codes.
  ASSIGN_OR_RETURN(auto rec, ownedDevice(tx, deviceID, account));
  expiringRecord share{account.id, std::string(deviceID), expires, std::string(role)};
  // The code itself is not stored, only its hash as the key. The owner's id goes into the share so
  // that claimShare can tell whether that account still owns the controller.
  return tx.put("shares", TokenHash(code), encodeExpiring(share));
}

// The share, not the claimant, names the controller and the role. The code is deleted after the
// membership is written, so it serves one successful claim.
base::Result<Device> claimShare(bucketTx& tx, std::string_view code, const Account& account) {
  std::string codeKey = TokenHash(code);
  ASSIGN_OR_RETURN(auto share, validCode(tx, "shares", codeKey));
  if (!share) return ErrInvalidShareCode;
  ASSIGN_OR_RETURN(auto rec, readDevice(tx, share->deviceId));
  if (!rec) return ErrDeviceNotFound;
  // A code made by somebody who no longer owns the controller (it was
  // transferred, or removed and enrolled anew) gives nothing.
  if (rec->ownerId.empty() || rec->ownerId != share->accountId) return ErrInvalidShareCode;
  // An owner who claims a code for their own controller stays owner. For anyone else the share's
  // role replaces an earlier one, so a viewer who claims a control code gains control.
  std::string role = account.id == rec->ownerId ? kMemberOwner : memberRole(share->role);
  RETURN_IF_ERROR(tx.put("memberships", membershipKey(account.id, share->deviceId), role));
  RETURN_IF_ERROR(tx.del("shares", codeKey));
  return withRole(rec->device, role);
}

base::Result<std::vector<Member>> listMembers(bucketTx& tx, std::string_view deviceID, const Account& owner) {
  ASSIGN_OR_RETURN(auto rec, ownedDevice(tx, deviceID, owner));
  ASSIGN_OR_RETURN(auto members, membersOf(tx, deviceID));
  std::vector<Member> out;
  for (const auto& [accountId, stored] : members) {
    Member m;
    m.accountId = accountId;
    m.role = roleAt(rec, accountId, stored);
    ASSIGN_OR_RETURN(auto acct, tx.get("accounts", accountId));
    // A membership whose account is gone is still listed, with empty names; removeMember needs
    // only the membership row, so the owner can still remove it.
    if (acct) {
      ASSIGN_OR_RETURN(auto a, decodeAccount(*acct));
      m.username = a.account.username;
      m.displayName = a.account.displayName;
    }
    ASSIGN_OR_RETURN(auto seen, tx.get("member_activity", membershipKey(accountId, deviceID)));
    if (seen) {
      auto t = ParseTime(*seen);
      if (t.ok()) m.lastActiveAt = *t;
    }
    out.push_back(std::move(m));
  }
  // The owner first, then by user name.
  std::stable_sort(out.begin(), out.end(), [](const Member& a, const Member& b) {
    bool ao = a.role == kMemberOwner, bo = b.role == kMemberOwner;
    if (ao != bo) return ao;
    return a.username < b.username;
  });
  return out;
}

base::Error setMemberRole(bucketTx& tx, std::string_view deviceID, const Account& owner, std::string_view accountID,
                          std::string_view role) {
  if (!validMemberRole(role)) return ErrInvalidRole;
  ASSIGN_OR_RETURN(auto rec, ownedDevice(tx, deviceID, owner));
  // The owner's row must keep the owner role to agree with ownerId in the record.
  if (accountID == rec.ownerId) return ErrOwnerMember;
  std::string key = membershipKey(accountID, deviceID);
  ASSIGN_OR_RETURN(auto member, tx.get("memberships", key));
  if (!member) return ErrMemberNotFound;
  return tx.put("memberships", key, role);
}

// Starts from the caller's membership rather than ownedDevice, because members who are not the
// owner may call this for themselves. Without a recorded owner, nobody can remove anyone else.
base::Error removeMember(bucketTx& tx, std::string_view deviceID, const Account& account, std::string_view accountID) {
  ASSIGN_OR_RETURN(auto own, tx.get("memberships", membershipKey(account.id, deviceID)));
  if (!own) return ErrDeviceNotFound;
  ASSIGN_OR_RETURN(auto rec, readDevice(tx, deviceID));
  if (!rec) return ErrDeviceNotFound;
  bool isOwner = !rec->ownerId.empty() && rec->ownerId == account.id;
  // A member may leave; only the owner removes others.
  if (!isOwner && accountID != account.id) return ErrForbidden;
  // The owner cannot leave, as the record would then name an account without a membership;
  // transferDevice or removeDevice is the way out.
  if (accountID == rec->ownerId) return ErrOwnerMember;
  ASSIGN_OR_RETURN(auto member, tx.get("memberships", membershipKey(accountID, deviceID)));
  if (!member) return ErrMemberNotFound;
  return endMembership(tx, accountID, deviceID);
}

base::Result<Device> renameDevice(bucketTx& tx, std::string_view deviceID, const Account& owner,
                                  std::string_view name) {
  if (base::TrimSpace(name).empty()) return base::Error::New("控制器名称不能为空");
  ASSIGN_OR_RETURN(auto input, normalizeEnrolment(deviceID, name));
  ASSIGN_OR_RETURN(auto rec, ownedDevice(tx, deviceID, owner));
  rec.device.name = input.name;
  // This flag makes enrolDevice keep the name when the controller enrols again.
  rec.renamed = true;
  RETURN_IF_ERROR(tx.put("devices", rec.device.id, encodeDevice(rec)));
  return withRole(rec.device, kMemberOwner);
}

base::Result<Device> transferDevice(bucketTx& tx, std::string_view deviceID, const Account& owner,
                                    std::string_view username) {
  ASSIGN_OR_RETURN(auto rec, ownedDevice(tx, deviceID, owner));
  ASSIGN_OR_RETURN(auto target, tx.get("account_names", NormalizeUsername(username)));
  if (!target) return ErrAccountNotFound;
  // Handing the controller to oneself returns before any write; going on would delete the owner's
  // activity row.
  if (*target == owner.id) return withRole(rec.device, kMemberOwner);
  ASSIGN_OR_RETURN(auto acct, tx.get("accounts", *target));
  if (!acct) return ErrAccountNotFound;
  // The former owner loses access entirely instead of becoming a plain member. Share codes they
  // made stop working too, since claimShare compares their maker with the new ownerId.
  RETURN_IF_ERROR(endMembership(tx, owner.id, deviceID));
  rec.ownerId = *target;
  RETURN_IF_ERROR(tx.put("devices", rec.device.id, encodeDevice(rec)));
  RETURN_IF_ERROR(tx.put("memberships", membershipKey(*target, deviceID), kMemberOwner));
  return rec.device;
}

base::Error removeDevice(bucketTx& tx, std::string_view deviceID, const Account& owner) {
  ASSIGN_OR_RETURN(auto rec, ownedDevice(tx, deviceID, owner));
  ASSIGN_OR_RETURN(auto members, membersOf(tx, deviceID));
  // The members were collected beforehand, so deleting rows does not disturb the scan. The owner's
  // own membership is among them.
  for (const auto& [accountId, _] : members) RETURN_IF_ERROR(endMembership(tx, accountId, deviceID));
  return forgetDevice(tx, rec.device.id);
}

base::Error touchMember(bucketTx& tx, std::string_view accountID, std::string_view deviceID) {
  std::string key = membershipKey(accountID, deviceID);
  ASSIGN_OR_RETURN(auto member, tx.get("memberships", key));
  // Doing nothing for a non-member keeps a late call from creating an activity row after
  // endMembership has deleted it.
  if (!member) return {};
  return tx.put("member_activity", key, FormatTime(tx.now()));
}

base::Error appendAudit(bucketTx& tx, AuditEntry entry, std::string_view random) {
  if (entry.time == Time{}) entry.time = tx.now();
  // Big-endian nanoseconds, then the random part: keys sort by time.
  auto ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(entry.time.time_since_epoch()).count());
  std::string key(8, '\0');
  // Filled from the last byte backwards: for ns = 0x0102, key[7] gets 0x02, key[6] gets 0x01 and
  // the rest stay zero. With the high bytes first, comparing keys byte by byte compares the times.
  for (int i = 7; i >= 0; --i) {
    key[i] = static_cast<char>(ns & 0xff);
    ns >>= 8;
  }
  // Two entries of the same nanosecond stay apart only through this part; with equal random parts
  // they would share a key.
  key += random;
  return tx.put("audit", key, encodeAudit(entry));
}

// Pages run from the newest entry backwards, and the cursor is the key of the last row looked at,
// which the next page excludes. Administrators see everything, others only entries about
// controllers they own now, including those from before they became the owner.
base::Result<AuditPage> listAudit(bucketTx& tx, const Account& viewer, std::string_view cursor, size_t limit) {
  // A limit of 0 becomes 1, so an administrator's first batch asks for at least one row.
  limit = std::clamp<size_t>(limit, 1, kAuditPageMax);
  std::string before;
  if (!cursor.empty()) {
    auto raw = unhex(cursor);
    if (!raw) return ErrInvalidCursor;
    before = *raw;
  }
  bool all = viewer.role == kRoleAdmin;
  std::map<std::string, bool> owned;
  if (!all) {
    ASSIGN_OR_RETURN(auto devices, listDevices(tx, viewer));
    for (const auto& d : devices) {
      if (d.role == kMemberOwner) owned[d.id] = true;
    }
  }
  AuditPage page;
  for (int batch = 0; batch < kAuditScanBatches; ++batch) {
    // Without a filter each row fills a place, so only the remainder is read: a limit of 50 asks
    // for 50 rows. With a filter the number of matches is unknown, hence the fixed batch.
    size_t want = all ? limit - page.entries.size() : kAuditScanBatch;
    ASSIGN_OR_RETURN(auto rows, tx.rowsBefore("audit", before, want));
    for (const auto& [k, v] : rows) {
      // Moves on before the filter, so skipped rows count as seen and the next batch or page does
      // not read them again.
      before = k;
      ASSIGN_OR_RETURN(auto e, decodeAudit(k, v));
      if (!all && !owned.count(e.deviceId)) continue;
      page.entries.push_back(std::move(e));
      if (page.entries.size() == limit) {
        page.next = hexText(k);
        return page;
      }
    }
    // A short batch leaves page.next unset, which tells the caller that there are no further
    // pages.
    if (rows.size() < want) return page;  // the log's beginning
  }
  // Scanned enough for one page: the caller goes on from here.
  page.next = hexText(before);
  return page;
}

// Gives the controller to heirID or, when that is empty, to the best remaining member. A given
// heir is taken as is, without checking the account or an existing membership. The former owner's
// membership row is not removed here.
base::Error passOwnership(KV& tx, std::string_view deviceID, std::string_view formerOwner, std::string_view heirID) {
  ASSIGN_OR_RETURN(auto value, tx.get("devices", deviceID));
  if (!value) return {};
  ASSIGN_OR_RETURN(auto rec, decodeDevice(*value));
  // A controller that has changed hands in the meantime is left alone, and that counts as success.
  if (rec.ownerId != formerOwner) return {};
  std::string next(heirID);
  if (next.empty()) {
    ASSIGN_OR_RETURN(auto members, membersOf(tx, deviceID));
    // Control members before viewers (false sorts first), then the oldest
    // account.
    std::optional<std::tuple<bool, Time, std::string>> best;
    for (const auto& [accountId, stored] : members) {
      if (accountId == formerOwner) continue;
      ASSIGN_OR_RETURN(auto acct, tx.get("accounts", accountId));
      if (!acct) continue;
      auto a = decodeAccount(*acct);
      if (!a.ok()) continue;
      // Tuples compare from the left: a control member with a newer account still beats a viewer
      // with an older one, and the account id settles equal creation times.
      std::tuple<bool, Time, std::string> candidate{memberRole(stored) == kMemberView, a->account.createdAt, accountId};
      if (!best || candidate < *best) best = candidate;
    }
    // With no usable member left, the record keeps its former owner and the call still succeeds.
    if (!best) return {};
    next = std::get<2>(*best);
  }
  rec.ownerId = next;
  RETURN_IF_ERROR(tx.put("devices", rec.device.id, encodeDevice(rec)));
  return tx.put("memberships", membershipKey(next, deviceID), kMemberOwner);
}

// Gives each controller without a recorded owner to its member with the oldest account and returns
// how many were changed. Changed records have an owner afterwards, so another run passes over
// them; undecodable ones are skipped.
base::Result<int> migrateOwners(bucketTx& tx) {
  ASSIGN_OR_RETURN(auto devices, tx.scan("devices", ""));
  std::vector<deviceRecord> ownerless;
  for (const auto& [k, v] : devices) {
    auto rec = decodeDevice(v);
    if (rec.ok() && rec->ownerId.empty()) ownerless.push_back(std::move(*rec));
  }
  if (ownerless.empty()) return 0;
  int updated = 0;
  for (auto& rec : ownerless) {
    // Each ownerless controller costs a scan of all memberships; the early return above spares
    // that once nothing is left to migrate.
    ASSIGN_OR_RETURN(auto members, membersOf(tx, rec.device.id));
    std::optional<std::pair<Time, std::string>> first;
    for (const auto& [accountId, _] : members) {
      ASSIGN_OR_RETURN(auto acct, tx.get("accounts", accountId));
      if (!acct) continue;
      auto a = decodeAccount(*acct);
      if (!a.ok()) continue;
      // The stored role does not count here, unlike in passOwnership: only account age decides,
      // then the account id.
      std::pair<Time, std::string> candidate{a->account.createdAt, accountId};
      if (!first || candidate < *first) first = candidate;
    }
    if (!first) continue;  // nobody to own it; only its owner's code could enrol it again
    rec.ownerId = first->second;
    RETURN_IF_ERROR(tx.put("devices", rec.device.id, encodeDevice(rec)));
    RETURN_IF_ERROR(tx.put("memberships", membershipKey(rec.ownerId, rec.device.id), kMemberOwner));
    ++updated;
  }
  return updated;
}

}  // namespace cloud::records
