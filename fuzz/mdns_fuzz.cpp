// The mDNS responder's wire side, fed any datagram: a packet decodes or is
// refused; what decodes encodes again and decodes to the same message; the
// answer to it (as multicast and as a legacy unicast query) holds each of
// our records at most once, echoes at most the distinct questions about our
// names, and encodes; the conflict check takes anything. The TXT decoder
// and the instance-label cut take any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/format.h"
#include "discovery/mdns.h"

namespace m = discovery::mdns;

namespace {

bool sameRecords(const std::vector<m::Record>& a, const std::vector<m::Record>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto &x = a[i], &y = b[i];
    if (x.name != y.name || x.type != y.type || x.cls != y.cls || x.cacheFlush != y.cacheFlush || x.ttl != y.ttl ||
        x.rdata != y.rdata) {
      return false;
    }
  }
  return true;
}

bool sameMessage(const m::Message& a, const m::Message& b) {
  if (a.id != b.id || a.flags != b.flags || a.questions.size() != b.questions.size()) return false;
  for (size_t i = 0; i < a.questions.size(); ++i) {
    const auto &x = a.questions[i], &y = b.questions[i];
    if (x.name != y.name || x.type != y.type || x.cls != y.cls || x.unicastResponse != y.unicastResponse) return false;
  }
  return sameRecords(a.answers, b.answers) && sameRecords(a.authorities, b.authorities) &&
         sameRecords(a.additionals, b.additionals);
}

const m::Service& service() {
  static const m::Service s = [] {
    m::Service s;
    s.instance = "Lab hand";
    s.type = m::ParseName("_zelvixhand._tcp.local.");
    s.host = m::ParseName("zelvix-0123456789abcdef.local.");
    s.port = 7081;
    s.txt = *m::EncodeTXT({"id=abc", "api=v1", "pairing=0"});
    return s;
  }();
  return s;
}

const m::Addrs& addrs() {
  static const m::Addrs a{{{192, 168, 7, 2}, {10, 0, 0, 5}}, {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> packet(data, size);
  auto msg = m::Decode(packet);
  if (msg.ok()) {
    auto wire = m::Encode(*msg);
    if (!wire.ok()) abort();  // every decoded name and record fits the wire again
    auto again = m::Decode(*wire);
    if (!again.ok() || !sameMessage(*msg, *again)) abort();

    const auto records = m::ServiceRecords(service(), addrs());
    for (bool legacy : {false, true}) {
      auto answer = m::Answer(*msg, service(), addrs(), legacy);
      if (!answer) continue;
      if (answer->answers.empty()) abort();
      if (answer->answers.size() + answer->additionals.size() > records.size()) abort();
      // Distinct questions about our four names: PTR or ANY for the two
      // enumeration names, SRV, TXT or ANY for the instance, A, AAAA or
      // ANY for the host, each in class IN or ANY.
      if (answer->questions.size() > (2 + 2 + 3 + 3) * 2) abort();
      if (!legacy && !answer->questions.empty()) abort();
      for (size_t i = 0; i < answer->questions.size(); ++i) {
        for (size_t k = 0; k < i; ++k) {
          const auto &a = answer->questions[i], &b = answer->questions[k];
          if (a.type == b.type && a.cls == b.cls && m::NameEqual(a.name, b.name)) abort();
        }
      }
      auto out = m::Encode(*answer);
      if (!out.ok()) abort();
      if (legacy && answer->id != msg->id) abort();
    }
    (void)m::Conflicts(*msg, service());
    for (const auto* section : {&msg->answers, &msg->additionals}) {
      for (const auto& r : *section) {
        if (r.type == m::kTXT) {
          for (const auto& e : m::DecodeTXT(r.rdata)) {
            if (e.empty() || e.size() > 255) abort();
          }
        }
      }
    }
  }

  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string label = m::InstanceLabel(text, static_cast<int>(size % 5));
  if (label.size() > 63) abort();
  if (base::ValidUTF8(text) && !base::ValidUTF8(label)) abort();  // cut at a character boundary
  return 0;
}
