// Ownership, roles, the controller's key and the audit log, written once
// for every store backend. Each operation runs inside the backend's
// transaction through bucketTx, which offers the few bucket primitives the
// rules need; the backend commits or rolls back. Internal to the store
// implementations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "cloud/records.h"
#include "cloud/store.h"

namespace cloud::records {

using rowList = std::vector<std::pair<std::string, std::string>>;

// One backend transaction as the shared rules see it: the account steps'
// primitives, and two more.
class bucketTx : public KV {
 public:
  // At most limit rows with keys below before (empty: no bound), in
  // descending key order.
  virtual base::Result<rowList> rowsBefore(const char* bucket, const std::string& before, size_t limit) = 0;
  // The store's clock.
  virtual Time now() = 0;
};

// "operator" (written before roles existed) reads as "control".
std::string memberRole(std::string_view stored);

// The controller with the account's role, when the account is a member.
base::Result<std::optional<Device>> accessOf(bucketTx& tx, std::string_view accountID, std::string_view deviceID);
base::Result<std::vector<Device>> listDevices(bucketTx& tx, const Account& account);

// Everything of the enrolment transaction after the input checks: the code,
// ownership, the key, the records.
base::Result<Device> enrolDevice(bucketTx& tx, std::string_view code, const enrolment& input, std::string_view os,
                                 std::string_view arch, std::string_view version, const std::string& secretHash,
                                 const DeviceProof& proof);
base::Result<Device> linkDevice(bucketTx& tx, std::string_view code, std::string_view deviceID,
                                const DeviceProof& proof);

base::Error createShare(bucketTx& tx, std::string_view deviceID, const Account& account, std::string_view role,
                        const std::string& code, Time expires);
base::Result<Device> claimShare(bucketTx& tx, std::string_view code, const Account& account);

base::Result<std::vector<Member>> listMembers(bucketTx& tx, std::string_view deviceID, const Account& owner);
base::Error setMemberRole(bucketTx& tx, std::string_view deviceID, const Account& owner, std::string_view accountID,
                          std::string_view role);
base::Error removeMember(bucketTx& tx, std::string_view deviceID, const Account& account, std::string_view accountID);
base::Result<Device> renameDevice(bucketTx& tx, std::string_view deviceID, const Account& owner, std::string_view name);
base::Result<Device> transferDevice(bucketTx& tx, std::string_view deviceID, const Account& owner,
                                    std::string_view username);
base::Error removeDevice(bucketTx& tx, std::string_view deviceID, const Account& owner);
base::Error touchMember(bucketTx& tx, std::string_view accountID, std::string_view deviceID);

// random: 8 bytes that keep two entries of the same nanosecond apart.
base::Error appendAudit(bucketTx& tx, AuditEntry entry, std::string_view random);
base::Result<AuditPage> listAudit(bucketTx& tx, const Account& viewer, std::string_view cursor, size_t limit);

// After formerOwner's account is deleted: its controllers go to heirID, or
// without one to a remaining member (control before view, then the oldest
// account). A controller formerOwner did not own is left alone.
base::Error passOwnership(KV& tx, std::string_view deviceID, std::string_view formerOwner, std::string_view heirID);

// Gives every controller stored before owners existed its owner: of its
// members, the account created first (the enrolling account existed before
// anybody it could share with). Returns how many were updated.
base::Result<int> migrateOwners(bucketTx& tx);

}  // namespace cloud::records
