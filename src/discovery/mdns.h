// The DNS side of the in-process mDNS responder: the wire format (RFC 1035
// with mDNS's cache-flush and unicast-response bits, RFC 6762) and the pure
// decisions of the responder — which records answer a query, what an
// announcement, a probe and a goodbye contain, and when a packet seen while
// probing means somebody else owns our name. No sockets here, so every
// decision is tested without a network.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace discovery::mdns {

enum Type : uint16_t {
  kA = 1,
  kPTR = 12,
  kTXT = 16,
  kAAAA = 28,
  kSRV = 33,
  kANY = 255,
};
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kCacheFlush = 0x8000;     // in a record's class
inline constexpr uint16_t kUnicastAnswer = 0x8000;  // in a question's class
inline constexpr uint16_t kFlagResponse = 0x8000;
inline constexpr uint16_t kFlagAuthoritative = 0x0400;

// Records about a host (SRV, A, AAAA) live 120 s in caches; the others
// 75 minutes, the usual mDNS choices.
inline constexpr uint32_t kHostTTL = 120;
inline constexpr uint32_t kOtherTTL = 4500;
// Answers to legacy (non-5353) queriers never live longer than 10 s.
inline constexpr uint32_t kLegacyTTL = 10;

using Name = std::vector<std::string>;  // labels, without the root

struct Question {
  Name name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;  // without the unicast-response bit
  bool unicastResponse = false;
};

struct Record {
  Name name;
  uint16_t type = 0;
  uint16_t cls = kClassIN;  // without the cache-flush bit
  bool cacheFlush = false;
  uint32_t ttl = 0;
  // Uncompressed wire form; names inside PTR and SRV data are decoded from
  // any compression on reading.
  std::vector<uint8_t> rdata;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

bool NameEqual(const Name& a, const Name& b);  // ASCII letters ignore case
Name ParseName(std::string_view dotted);       // "a.b.local." -> {a, b, local}
std::string NameText(const Name& n);           // {a, b} -> "a.b."

base::Result<std::vector<uint8_t>> Encode(const Message& m);
base::Result<Message> Decode(std::span<const uint8_t> packet);

// Record data builders.
std::vector<uint8_t> EncodeNameRdata(const Name& target);
std::vector<uint8_t> EncodeSRV(uint16_t port, const Name& target);
base::Result<std::vector<uint8_t>> EncodeTXT(const std::vector<std::string>& entries);
std::vector<std::string> DecodeTXT(std::span<const uint8_t> rdata);

// The addresses of one interface, as announced in A and AAAA records.
struct Addrs {
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint8_t, 16>> v6;
  bool operator==(const Addrs&) const = default;
};

// One registered service instance.
struct Service {
  std::string instance;  // one label, UTF-8, at most 63 bytes
  Name type;             // {"_zelvixhand", "_tcp", "local"}
  Name host;             // {"zelvix-…", "local"}
  uint16_t port = 0;
  std::vector<uint8_t> txt;  // encoded TXT data

  Name InstanceName() const;  // instance + type
};

// The service's records for one interface, TTLs at their normal values.
std::vector<Record> ServiceRecords(const Service& s, const Addrs& addrs);

// An unsolicited response announcing every record, or (goodbye) withdrawing
// them with TTL 0.
Message Announcement(const Service& s, const Addrs& addrs, bool goodbye);

// A probe: a question of type ANY for the instance name, asking for unicast
// answers, with the records we intend to own in the authority section.
Message Probe(const Service& s);

// The answer to a query received on an interface with these addresses, or
// nothing when no question concerns us (or every answer is already known
// to the querier). legacy: the query came from a port other than 5353.
std::optional<Message> Answer(const Message& query, const Service& s, const Addrs& addrs, bool legacy);

// Whether a packet received while probing shows another owner of the
// instance name: a response carrying different SRV or TXT data for it, or a
// simultaneous probe whose proposed records sort after ours.
bool Conflicts(const Message& m, const Service& s);

// The instance label for a display name: at most 63 bytes, cut at a
// character boundary, with " (n)" appended for the n-th rename.
std::string InstanceLabel(std::string_view name, int attempt);

}  // namespace discovery::mdns
