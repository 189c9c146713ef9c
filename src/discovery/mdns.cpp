#include "discovery/mdns.h"

#include <algorithm>
#include <tuple>

#include "base/format.h"
#include "base/strings.h"

namespace discovery::mdns {

namespace {

bool LabelEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (base::ToLowerASCII(a[i]) != base::ToLowerASCII(b[i])) return false;
  }
  return true;
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

base::Error PutName(std::vector<uint8_t>& out, const Name& n) {
  size_t total = 1;
  for (const auto& l : n) {
    if (l.empty() || l.size() > 63) return base::Errorf("mdns: invalid label %q", l);
    total += l.size() + 1;
    out.push_back(static_cast<uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  if (total > 255) return base::Errorf("mdns: name %q too long", NameText(n));
  out.push_back(0);
  return base::Error();
}

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> p) : p_(p) {}

  bool U16(size_t& off, uint16_t& v) const {
    if (off + 2 > p_.size()) return false;
    v = static_cast<uint16_t>((p_[off] << 8) | p_[off + 1]);
    off += 2;
    return true;
  }
  bool U32(size_t& off, uint32_t& v) const {
    uint16_t hi, lo;
    if (!U16(off, hi) || !U16(off, lo)) return false;
    v = (uint32_t{hi} << 16) | lo;
    return true;
  }
  // Reads a possibly compressed name starting at off; off moves past it.
  bool ReadName(size_t& off, Name& out) const {
    out.clear();
    size_t pos = off;
    bool jumped = false;
    size_t total = 1;
    for (int hops = 0; hops < 128; ++hops) {
      if (pos >= p_.size()) return false;
      uint8_t len = p_[pos];
      if ((len & 0xC0) == 0xC0) {
        if (pos + 1 >= p_.size()) return false;
        size_t target = ((len & 0x3F) << 8) | p_[pos + 1];
        if (!jumped) off = pos + 2;
        jumped = true;
        if (target >= pos) return false;  // only backwards, so no loops
        pos = target;
        continue;
      }
      if ((len & 0xC0) != 0) return false;
      if (len == 0) {
        if (!jumped) off = pos + 1;
        return true;
      }
      if (pos + 1 + len > p_.size()) return false;
      total += len + 1;
      if (total > 255) return false;
      out.emplace_back(reinterpret_cast<const char*>(&p_[pos + 1]), len);
      pos += 1 + len;
    }
    return false;
  }

  std::span<const uint8_t> bytes() const { return p_; }

 private:
  std::span<const uint8_t> p_;
};

base::Error Malformed(std::string_view what) { return base::Errorf("mdns: malformed packet: %s", what); }

base::Result<Record> ReadRecord(const Reader& r, size_t& off) {
  Record rec;
  uint16_t cls, rdlen;
  if (!r.ReadName(off, rec.name)) return Malformed("record name");
  if (!r.U16(off, rec.type) || !r.U16(off, cls) || !r.U32(off, rec.ttl) || !r.U16(off, rdlen)) {
    return Malformed("record header");
  }
  rec.cacheFlush = (cls & kCacheFlush) != 0;
  rec.cls = cls & ~kCacheFlush;
  if (off + rdlen > r.bytes().size()) return Malformed("record data");
  size_t end = off + rdlen;
  if (rec.type == kPTR) {
    Name target;
    size_t p = off;
    if (!r.ReadName(p, target) || p > end) return Malformed("PTR data");
    rec.rdata = EncodeNameRdata(target);
  } else if (rec.type == kSRV) {
    size_t p = off;
    uint16_t prio, weight, port;
    Name target;
    if (!r.U16(p, prio) || !r.U16(p, weight) || !r.U16(p, port) || !r.ReadName(p, target) || p > end) {
      return Malformed("SRV data");
    }
    Put16(rec.rdata, prio);
    Put16(rec.rdata, weight);
    auto s = EncodeSRV(port, target);
    rec.rdata.insert(rec.rdata.end(), s.begin() + 4, s.end());
  } else {
    rec.rdata.assign(r.bytes().begin() + static_cast<std::ptrdiff_t>(off),
                     r.bytes().begin() + static_cast<std::ptrdiff_t>(end));
  }
  off = end;
  return rec;
}

base::Error PutRecord(std::vector<uint8_t>& out, const Record& r) {
  RETURN_IF_ERROR(PutName(out, r.name));
  Put16(out, r.type);
  Put16(out, static_cast<uint16_t>(r.cls | (r.cacheFlush ? kCacheFlush : 0)));
  Put32(out, r.ttl);
  if (r.rdata.size() > 0xFFFF) return base::Error::New("mdns: record data too long");
  Put16(out, static_cast<uint16_t>(r.rdata.size()));
  out.insert(out.end(), r.rdata.begin(), r.rdata.end());
  return base::Error();
}

// Record data compare as DNS does: names inside PTR and SRV data ignore
// letter case; everything else is compared byte for byte.
bool RdataEqual(uint16_t type, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size()) return false;
  size_t from = type == kSRV ? 6 : 0;
  bool nameData = type == kPTR || type == kSRV;
  for (size_t i = 0; i < a.size(); ++i) {
    if (nameData && i >= from) {
      if (base::ToLowerASCII(static_cast<char>(a[i])) != base::ToLowerASCII(static_cast<char>(b[i]))) return false;
    } else if (a[i] != b[i]) {
      return false;
    }
  }
  return true;
}

bool SameRecord(const Record& a, const Record& b) {
  return a.type == b.type && a.cls == b.cls && NameEqual(a.name, b.name) && RdataEqual(a.type, a.rdata, b.rdata);
}

const Name& ServicesEnumeration() {
  static const Name n = {"_services", "_dns-sd", "_udp", "local"};
  return n;
}

}  // namespace

bool NameEqual(const Name& a, const Name& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!LabelEqual(a[i], b[i])) return false;
  }
  return true;
}

Name ParseName(std::string_view dotted) {
  Name n;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string_view::npos) dot = dotted.size();
    if (dot > start) n.emplace_back(dotted.substr(start, dot - start));
    start = dot + 1;
  }
  return n;
}

std::string NameText(const Name& n) {
  std::string s;
  for (const auto& l : n) s += l + ".";
  return s;
}

std::vector<uint8_t> EncodeNameRdata(const Name& target) {
  std::vector<uint8_t> out;
  PutName(out, target).Ignore();  // our own names are always valid
  return out;
}

std::vector<uint8_t> EncodeSRV(uint16_t port, const Name& target) {
  std::vector<uint8_t> out;
  Put16(out, 0);  // priority
  Put16(out, 0);  // weight
  Put16(out, port);
  auto n = EncodeNameRdata(target);
  out.insert(out.end(), n.begin(), n.end());
  return out;
}

base::Result<std::vector<uint8_t>> EncodeTXT(const std::vector<std::string>& entries) {
  std::vector<uint8_t> out;
  for (const auto& e : entries) {
    if (e.size() > 255) return base::Errorf("mdns: TXT record %q longer than 255 bytes", e);
    out.push_back(static_cast<uint8_t>(e.size()));
    out.insert(out.end(), e.begin(), e.end());
  }
  if (out.empty()) out.push_back(0);  // an empty TXT record holds one empty string
  return out;
}

std::vector<std::string> DecodeTXT(std::span<const uint8_t> rdata) {
  std::vector<std::string> out;
  for (size_t i = 0; i < rdata.size();) {
    size_t len = rdata[i];
    if (i + 1 + len > rdata.size()) break;
    if (len > 0) out.emplace_back(reinterpret_cast<const char*>(&rdata[i + 1]), len);
    i += 1 + len;
  }
  return out;
}

base::Result<std::vector<uint8_t>> Encode(const Message& m) {
  std::vector<uint8_t> out;
  out.reserve(512);
  Put16(out, m.id);
  Put16(out, m.flags);
  Put16(out, static_cast<uint16_t>(m.questions.size()));
  Put16(out, static_cast<uint16_t>(m.answers.size()));
  Put16(out, static_cast<uint16_t>(m.authorities.size()));
  Put16(out, static_cast<uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    RETURN_IF_ERROR(PutName(out, q.name));
    Put16(out, q.type);
    Put16(out, static_cast<uint16_t>(q.cls | (q.unicastResponse ? kUnicastAnswer : 0)));
  }
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) RETURN_IF_ERROR(PutRecord(out, r));
  }
  return out;
}

base::Result<Message> Decode(std::span<const uint8_t> packet) {
  Reader r(packet);
  Message m;
  size_t off = 0;
  uint16_t qd, an, ns, ar;
  if (!r.U16(off, m.id) || !r.U16(off, m.flags) || !r.U16(off, qd) || !r.U16(off, an) || !r.U16(off, ns) ||
      !r.U16(off, ar)) {
    return Malformed("header");
  }
  for (uint16_t i = 0; i < qd; ++i) {
    Question q;
    uint16_t cls;
    if (!r.ReadName(off, q.name) || !r.U16(off, q.type) || !r.U16(off, cls)) return Malformed("question");
    q.unicastResponse = (cls & kUnicastAnswer) != 0;
    q.cls = cls & ~kUnicastAnswer;
    m.questions.push_back(std::move(q));
  }
  for (auto [count, section] :
       {std::pair{an, &m.answers}, std::pair{ns, &m.authorities}, std::pair{ar, &m.additionals}}) {
    for (uint16_t i = 0; i < count; ++i) {
      ASSIGN_OR_RETURN(Record rec, ReadRecord(r, off));
      section->push_back(std::move(rec));
    }
  }
  return m;
}

Name Service::InstanceName() const {
  Name n{instance};
  n.insert(n.end(), type.begin(), type.end());
  return n;
}

std::vector<Record> ServiceRecords(const Service& s, const Addrs& addrs) {
  const Name inst = s.InstanceName();
  std::vector<Record> out;
  out.push_back({s.type, kPTR, kClassIN, false, kOtherTTL, EncodeNameRdata(inst)});
  out.push_back({ServicesEnumeration(), kPTR, kClassIN, false, kOtherTTL, EncodeNameRdata(s.type)});
  out.push_back({inst, kSRV, kClassIN, true, kHostTTL, EncodeSRV(s.port, s.host)});
  out.push_back({inst, kTXT, kClassIN, true, kOtherTTL, s.txt});
  for (const auto& a : addrs.v4) out.push_back({s.host, kA, kClassIN, true, kHostTTL, {a.begin(), a.end()}});
  for (const auto& a : addrs.v6) out.push_back({s.host, kAAAA, kClassIN, true, kHostTTL, {a.begin(), a.end()}});
  return out;
}

Message Announcement(const Service& s, const Addrs& addrs, bool goodbye) {
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers = ServiceRecords(s, addrs);
  if (goodbye) {
    for (auto& r : m.answers) r.ttl = 0;
  }
  return m;
}

Message Probe(const Service& s) {
  Message m;
  m.questions.push_back({s.InstanceName(), kANY, kClassIN, true});
  for (const auto& r : ServiceRecords(s, {})) {
    if (NameEqual(r.name, s.InstanceName())) m.authorities.push_back(r);
  }
  return m;
}

std::optional<Message> Answer(const Message& query, const Service& s, const Addrs& addrs, bool legacy) {
  if ((query.flags & kFlagResponse) != 0) return std::nullopt;
  if (((query.flags >> 11) & 0xF) != 0) return std::nullopt;  // only standard queries
  const std::vector<Record> records = ServiceRecords(s, addrs);
  const Name inst = s.InstanceName();

  std::vector<Record> answers;
  auto addTo = [](std::vector<Record>& list, const Record& r) {
    for (const auto& x : list) {
      if (SameRecord(x, r)) return;
    }
    list.push_back(r);
  };
  std::vector<Question> matched;
  for (const auto& q : query.questions) {
    if (q.cls != kClassIN && q.cls != kANY) continue;
    bool any = false;
    for (const auto& r : records) {
      if (NameEqual(r.name, q.name) && (q.type == r.type || q.type == kANY)) {
        addTo(answers, r);
        any = true;
      }
    }
    // A question asked twice (in any letter case) is echoed once: a legacy
    // answer copies what it answers, and a query padded with repeats must
    // not make it larger than the records it carries.
    auto same = [&](const Question& m) { return m.type == q.type && m.cls == q.cls && NameEqual(m.name, q.name); };
    if (any && std::none_of(matched.begin(), matched.end(), same)) matched.push_back(q);
  }

  // Known-answer suppression: the querier already holds these with at least
  // half their lifetime left.
  std::erase_if(answers, [&](const Record& r) {
    return std::any_of(query.answers.begin(), query.answers.end(),
                       [&](const Record& k) { return SameRecord(k, r) && k.ttl >= r.ttl / 2; });
  });
  if (answers.empty()) return std::nullopt;

  // What the querier will ask next anyway.
  std::vector<Record> additionals;
  bool wantSRV = false, wantHost = false;
  for (const auto& r : answers) {
    if (r.type == kPTR && NameEqual(r.name, s.type)) wantSRV = true;
    if (r.type == kSRV) wantHost = true;
  }
  for (const auto& r : records) {
    bool add = (wantSRV && NameEqual(r.name, inst) && (r.type == kSRV || r.type == kTXT)) ||
               ((wantSRV || wantHost) && (r.type == kA || r.type == kAAAA));
    if (!add) continue;
    bool inAnswers = std::any_of(answers.begin(), answers.end(), [&](const Record& a) { return SameRecord(a, r); });
    if (!inAnswers) addTo(additionals, r);
  }

  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.answers = std::move(answers);
  m.additionals = std::move(additionals);
  if (legacy) {
    // A plain DNS resolver asking port 5353: echo its id and questions, and
    // keep lifetimes short and the mDNS-only cache-flush bit off.
    m.id = query.id;
    m.questions = matched;
    for (auto* section : {&m.answers, &m.additionals}) {
      for (auto& r : *section) {
        r.ttl = std::min(r.ttl, kLegacyTTL);
        r.cacheFlush = false;
      }
    }
  }
  return m;
}

bool Conflicts(const Message& m, const Service& s) {
  const Name inst = s.InstanceName();
  std::vector<Record> ours;
  for (const auto& r : ServiceRecords(s, {})) {
    if (NameEqual(r.name, inst)) ours.push_back(r);
  }
  auto differsFromOurs = [&](const Record& r) {
    if (!NameEqual(r.name, inst) || (r.type != kSRV && r.type != kTXT)) return false;
    return std::none_of(ours.begin(), ours.end(), [&](const Record& o) { return SameRecord(o, r); });
  };

  if ((m.flags & kFlagResponse) != 0) {
    for (const auto* section : {&m.answers, &m.additionals}) {
      if (std::any_of(section->begin(), section->end(), differsFromOurs)) return true;
    }
    return false;
  }

  // A simultaneous probe for the same name: the lexicographically later set
  // of proposed records wins.
  bool probesOurName =
      std::any_of(m.questions.begin(), m.questions.end(), [&](const Question& q) { return NameEqual(q.name, inst); });
  if (!probesOurName) return false;
  std::vector<Record> theirs;
  for (const auto& r : m.authorities) {
    if (NameEqual(r.name, inst)) theirs.push_back(r);
  }
  if (theirs.empty()) return false;
  auto key = [](const Record& r) { return std::tie(r.cls, r.type, r.rdata); };
  auto less = [&](const Record& a, const Record& b) { return key(a) < key(b); };
  std::sort(ours.begin(), ours.end(), less);
  std::sort(theirs.begin(), theirs.end(), less);
  for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
    if (less(ours[i], theirs[i])) return true;
    if (less(theirs[i], ours[i])) return false;
  }
  return theirs.size() > ours.size();
}

std::string InstanceLabel(std::string_view name, int attempt) {
  std::string suffix = attempt > 1 ? base::Sprintf(" (%d)", attempt) : "";
  size_t room = 63 - suffix.size();
  std::string_view base = name;
  if (base.size() > room) {
    size_t cut = room;
    // Back up to the first byte of a UTF-8 character.
    while (cut > 0 && (static_cast<uint8_t>(base[cut]) & 0xC0) == 0x80) --cut;
    base = base.substr(0, cut);
  }
  return std::string(base) + suffix;
}

}  // namespace discovery::mdns
