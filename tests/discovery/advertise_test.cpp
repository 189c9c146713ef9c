// TXT records, validation and the responder's DNS decisions, without any
// network traffic (the end-to-end run lives in netns_test.cpp).
#include "discovery/advertise.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discovery/mdns.h"

#include "testutil/status.h"

namespace discovery {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(TXTRecordsTest, Cases) {
  struct Case {
    const char* label;
    std::string id, api, version;
    bool secure;
    std::string fingerprint;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain HTTP, defaults", "abc", "", "", false, "", {"id=abc", "api=v1", "version=dev", "secure=0", "pairing=0"}},
      {"blank values count as empty",
       " abc ",
       " \t",
       "  ",
       false,
       "   ",
       {"id=abc", "api=v1", "version=dev", "secure=0", "pairing=0"}},
      {"TLS with fingerprint",
       "X-_9",
       "v1",
       "1.4.0",
       true,
       "AB:CD:EF",
       {"id=X-_9", "api=v1", "version=1.4.0", "secure=1", "pairing=0", "fingerprint=AB:CD:EF"}},
      {"values are trimmed",
       "id1",
       " v2 ",
       " 2.0 ",
       true,
       " ff00 ",
       {"id=id1", "api=v2", "version=2.0", "secure=1", "pairing=0", "fingerprint=ff00"}},
      {"TLS without fingerprint",
       "id1",
       "v1",
       "x",
       true,
       "",
       {"id=id1", "api=v1", "version=x", "secure=1", "pairing=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(TXTRecords(c.id, c.api, c.version, c.secure, c.fingerprint), ElementsAreArray(c.want));
  }
}

// Validation fails before any socket is opened, so these never touch the
// machine's network.
TEST(AdvertiseTest, ValidationMessages) {
  struct Case {
    std::string id;
    int port;
    std::string want;
  };
  const Case cases[] = {
      {"", 8080, "mDNS 服务 ID 不能为空"}, {" \t ", 8080, "mDNS 服务 ID 不能为空"},
      {"abc", 0, "mDNS 端口无效: 0"},      {"abc", 70000, "mDNS 端口无效: 70000"},
      {"abc", -1, "mDNS 端口无效: -1"},    {"abc", 65536, "mDNS 端口无效: 65536"},
      {"", 0, "mDNS 服务 ID 不能为空"},  // the id is checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto a = Advertise("name", c.id, c.port, "v1", "dev", false, "");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().Text(), c.want);
  }
}

TEST(AdvertiseTest, CloseOfAbsentAdvertiserIsSafe) {
  std::unique_ptr<Advertiser> absent;
  Close(absent.get());
  EXPECT_EQ(absent, nullptr);
}

namespace m = mdns;

m::Service TestService() {
  m::Service s;
  s.instance = "Lab hand";
  s.type = m::ParseName("_zelvixhand._tcp.local.");
  s.host = {"zelvix-0123456789abcdef", "local"};
  s.port = 7081;
  s.txt = *m::EncodeTXT({"id=abc", "pairing=0"});
  return s;
}

m::Addrs TestAddrs() {
  m::Addrs a;
  a.v4.push_back({192, 168, 7, 2});
  std::array<uint8_t, 16> v6{};
  v6[0] = 0xfe;
  v6[1] = 0x80;
  v6[15] = 1;
  a.v6.push_back(v6);
  return a;
}

m::Message Query(std::vector<m::Question> qs) {
  m::Message q;
  q.questions = std::move(qs);
  return q;
}

std::vector<std::pair<std::string, uint16_t>> Summary(const std::vector<m::Record>& rs) {
  std::vector<std::pair<std::string, uint16_t>> out;
  for (const auto& r : rs) out.emplace_back(m::NameText(r.name), r.type);
  return out;
}

TEST(MDNSWireTest, EncodeDecodeRoundTrip) {
  m::Message msg = m::Announcement(TestService(), TestAddrs(), false);
  msg.questions.push_back({m::ParseName("x.local."), m::kANY, m::kClassIN, true});
  auto bytes = m::Encode(msg);
  ASSERT_OK(bytes);
  auto back = m::Decode(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(back->flags, m::kFlagResponse | m::kFlagAuthoritative);
  ASSERT_EQ(back->questions.size(), 1u);
  EXPECT_TRUE(back->questions[0].unicastResponse);
  ASSERT_EQ(back->answers.size(), msg.answers.size());
  for (size_t i = 0; i < msg.answers.size(); ++i) {
    EXPECT_TRUE(m::NameEqual(back->answers[i].name, msg.answers[i].name));
    EXPECT_EQ(back->answers[i].type, msg.answers[i].type);
    EXPECT_EQ(back->answers[i].cacheFlush, msg.answers[i].cacheFlush);
    EXPECT_EQ(back->answers[i].ttl, msg.answers[i].ttl);
    EXPECT_EQ(back->answers[i].rdata, msg.answers[i].rdata);
  }
  // Every shorter prefix is rejected rather than misread.
  for (size_t n = 0; n < bytes->size(); ++n) {
    EXPECT_FALSE(m::Decode(std::span<const uint8_t>(bytes->data(), n)).ok()) << n;
  }
}

TEST(MDNSWireTest, DecodesCompressedNamesAndRejectsLoops) {
  // A response as other responders write it: the PTR's data points back at
  // the question's name.
  std::vector<uint8_t> p = {0, 0, 0x84, 0, 0, 1, 0, 1, 0, 0, 0, 0};
  const size_t qname = p.size();
  for (std::string l : {"_zelvixhand", "_tcp", "local"}) {
    p.push_back(static_cast<uint8_t>(l.size()));
    p.insert(p.end(), l.begin(), l.end());
  }
  p.push_back(0);
  p.insert(p.end(), {0, 12, 0, 1});                          // PTR IN
  p.insert(p.end(), {0xC0, static_cast<uint8_t>(qname)});    // name: pointer
  p.insert(p.end(), {0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 7});  // PTR IN 4500, 7 bytes
  p.insert(p.end(), {4, 'L', 'a', 'b', '1', 0xC0, static_cast<uint8_t>(qname)});
  auto msg = m::Decode(p);
  ASSERT_OK(msg);
  ASSERT_EQ(msg->answers.size(), 1u);
  EXPECT_EQ(m::NameText(msg->answers[0].name), "_zelvixhand._tcp.local.");
  EXPECT_EQ(msg->answers[0].ttl, 4500u);
  EXPECT_EQ(msg->answers[0].rdata, m::EncodeNameRdata(m::ParseName("Lab1._zelvixhand._tcp.local.")));

  // A pointer to itself.
  std::vector<uint8_t> loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  EXPECT_FALSE(m::Decode(loop).ok());
  // A label running past the end.
  std::vector<uint8_t> overrun = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 40, 'a', 0, 0, 1, 0, 1};
  EXPECT_FALSE(m::Decode(overrun).ok());
}

TEST(MDNSWireTest, TXTEncoding) {
  auto txt = m::EncodeTXT({"id=a", "pairing=0"});
  ASSERT_OK(txt);
  EXPECT_EQ(*txt, (std::vector<uint8_t>{4, 'i', 'd', '=', 'a', 9, 'p', 'a', 'i', 'r', 'i', 'n', 'g', '=', '0'}));
  EXPECT_THAT(m::DecodeTXT(*txt), ElementsAre("id=a", "pairing=0"));
  EXPECT_FALSE(m::EncodeTXT({std::string(256, 'x')}).ok());
  EXPECT_EQ(*m::EncodeTXT({}), std::vector<uint8_t>{0});
}

TEST(MDNSAnswerTest, WhatAnswersWhat) {
  const m::Service s = TestService();
  const std::string inst = "Lab hand._zelvixhand._tcp.local.";
  const std::string host = "zelvix-0123456789abcdef.local.";
  using P = std::pair<std::string, uint16_t>;
  struct Case {
    const char* label;
    std::string name;
    uint16_t type;
    std::vector<P> answers;
    std::vector<P> additionals;
  };
  const std::vector<Case> cases = {
      {"browse",
       "_zelvixhand._tcp.local.",
       m::kPTR,
       {{"_zelvixhand._tcp.local.", m::kPTR}},
       {{inst, m::kSRV}, {inst, m::kTXT}, {host, m::kA}, {host, m::kAAAA}}},
      {"browse in other letter case",
       "_ZelvixHand._TCP.Local.",
       m::kPTR,
       {{"_zelvixhand._tcp.local.", m::kPTR}},
       {{inst, m::kSRV}, {inst, m::kTXT}, {host, m::kA}, {host, m::kAAAA}}},
      {"service enumeration",
       "_services._dns-sd._udp.local.",
       m::kPTR,
       {{"_services._dns-sd._udp.local.", m::kPTR}},
       {}},
      {"resolve", inst, m::kSRV, {{inst, m::kSRV}}, {{host, m::kA}, {host, m::kAAAA}}},
      {"TXT", inst, m::kTXT, {{inst, m::kTXT}}, {}},
      {"ANY of the instance", inst, m::kANY, {{inst, m::kSRV}, {inst, m::kTXT}}, {{host, m::kA}, {host, m::kAAAA}}},
      {"address", host, m::kA, {{host, m::kA}}, {}},
      {"IPv6 address", host, m::kAAAA, {{host, m::kAAAA}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto a = m::Answer(Query({{m::ParseName(c.name), c.type, m::kClassIN, false}}), s, TestAddrs(), false);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->flags, m::kFlagResponse | m::kFlagAuthoritative);
    EXPECT_EQ(a->id, 0);
    EXPECT_TRUE(a->questions.empty());
    EXPECT_THAT(Summary(a->answers), ElementsAreArray(c.answers));
    EXPECT_THAT(Summary(a->additionals), ElementsAreArray(c.additionals));
  }

  // Nothing to say.
  for (auto [name, type] : {P{"_other._tcp.local.", m::kPTR}, P{inst, m::kA}, P{host, m::kTXT},
                            P{"Other._zelvixhand._tcp.local.", m::kSRV}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(m::Answer(Query({{m::ParseName(name), type, m::kClassIN, false}}), s, TestAddrs(), false));
  }
  // Responses and non-standard opcodes are not queries.
  auto q = Query({{m::ParseName("_zelvixhand._tcp.local."), m::kPTR, m::kClassIN, false}});
  q.flags = m::kFlagResponse;
  EXPECT_FALSE(m::Answer(q, s, TestAddrs(), false));
  q.flags = 5 << 11;  // UPDATE
  EXPECT_FALSE(m::Answer(q, s, TestAddrs(), false));
}

TEST(MDNSAnswerTest, AnswersCarryRecordData) {
  auto a = m::Answer(Query({{m::ParseName("_zelvixhand._tcp.local."), m::kPTR, m::kClassIN, false}}), TestService(),
                     TestAddrs(), false);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->answers[0].rdata, m::EncodeNameRdata(m::ParseName("Lab hand._zelvixhand._tcp.local.")));
  EXPECT_FALSE(a->answers[0].cacheFlush);  // shared record
  EXPECT_EQ(a->answers[0].ttl, m::kOtherTTL);
  const auto& srv = a->additionals[0];
  EXPECT_TRUE(srv.cacheFlush);
  EXPECT_EQ(srv.ttl, m::kHostTTL);
  EXPECT_EQ(srv.rdata, m::EncodeSRV(7081, m::ParseName("zelvix-0123456789abcdef.local.")));
  EXPECT_EQ(srv.rdata[4], 7081 >> 8);
  EXPECT_EQ(srv.rdata[5], 7081 & 0xFF);
  EXPECT_THAT(m::DecodeTXT(a->additionals[1].rdata), ElementsAre("id=abc", "pairing=0"));
  EXPECT_EQ(a->additionals[2].rdata, (std::vector<uint8_t>{192, 168, 7, 2}));
}

TEST(MDNSAnswerTest, KnownAnswerSuppressionAndLegacyQueries) {
  const m::Service s = TestService();
  const m::Record ptr = m::ServiceRecords(s, {})[0];
  struct Case {
    const char* label;
    uint32_t knownTTL;
    bool answered;
  };
  for (const Case& c :
       {Case{"fresh known answer", m::kOtherTTL, false}, Case{"half-life known answer", m::kOtherTTL / 2, false},
        Case{"stale known answer", m::kOtherTTL / 2 - 1, true}}) {
    SCOPED_TRACE(c.label);
    auto q = Query({{s.type, m::kPTR, m::kClassIN, false}});
    m::Record known = ptr;
    known.ttl = c.knownTTL;
    q.answers.push_back(known);
    EXPECT_EQ(m::Answer(q, s, TestAddrs(), false).has_value(), c.answered);
  }
  // A known answer for another instance does not suppress ours.
  auto q = Query({{s.type, m::kPTR, m::kClassIN, false}});
  m::Record other = ptr;
  other.rdata = m::EncodeNameRdata(m::ParseName("Else._zelvixhand._tcp.local."));
  q.answers.push_back(other);
  EXPECT_TRUE(m::Answer(q, s, TestAddrs(), false).has_value());

  auto legacy =
      Query({{s.type, m::kPTR, m::kClassIN, false}, {m::ParseName("nope.local."), m::kA, m::kClassIN, false}});
  legacy.id = 0xBEEF;
  auto a = m::Answer(legacy, s, TestAddrs(), true);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->id, 0xBEEF);
  ASSERT_EQ(a->questions.size(), 1u);
  EXPECT_EQ(m::NameText(a->questions[0].name), "_zelvixhand._tcp.local.");
  for (const auto* section : {&a->answers, &a->additionals}) {
    for (const auto& r : *section) {
      EXPECT_LE(r.ttl, m::kLegacyTTL);
      EXPECT_FALSE(r.cacheFlush);
    }
  }
}

// A legacy query that repeats its questions (the unicast bit and letter
// case do not make them different) gets each of them echoed once, and an
// answer no larger than the records warrant.
TEST(MDNSAnswerTest, LegacyAnswersEchoEachQuestionOnce) {
  const m::Service s = TestService();
  const m::Name inst = s.InstanceName();
  std::vector<m::Question> qs;
  for (int i = 0; i < 40; ++i) {
    qs.push_back({s.type, m::kPTR, m::kClassIN, i % 2 == 0});
    qs.push_back({m::ParseName("_ZelvixHand._TCP.Local."), m::kPTR, m::kClassIN, false});
    qs.push_back({inst, m::kSRV, m::kClassIN, false});
    qs.push_back({m::ParseName("nope.local."), m::kA, m::kClassIN, false});
  }
  auto query = Query(qs);
  auto packet = m::Encode(query);
  ASSERT_OK(packet);
  auto a = m::Answer(query, s, TestAddrs(), true);
  ASSERT_TRUE(a.has_value());
  std::vector<std::pair<std::string, uint16_t>> echoed;
  for (const auto& q : a->questions) echoed.emplace_back(m::NameText(q.name), q.type);
  EXPECT_THAT(echoed, ElementsAre(std::pair<std::string, uint16_t>{"_zelvixhand._tcp.local.", m::kPTR},
                                  std::pair<std::string, uint16_t>{"Lab hand._zelvixhand._tcp.local.", m::kSRV}));
  auto once = m::Answer(Query({qs[0], qs[2]}), s, TestAddrs(), true);
  ASSERT_TRUE(once.has_value());
  auto big = m::Encode(*a), small = m::Encode(*once);
  ASSERT_OK(big);
  ASSERT_OK(small);
  EXPECT_EQ(big->size(), small->size()) << "query of " << packet->size() << " bytes";
}

TEST(MDNSAnswerTest, AnnouncementAndGoodbye) {
  for (bool goodbye : {false, true}) {
    SCOPED_TRACE(goodbye);
    auto msg = m::Announcement(TestService(), TestAddrs(), goodbye);
    EXPECT_THAT(Summary(msg.answers),
                ElementsAre(std::pair<std::string, uint16_t>{"_zelvixhand._tcp.local.", m::kPTR},
                            std::pair<std::string, uint16_t>{"_services._dns-sd._udp.local.", m::kPTR},
                            std::pair<std::string, uint16_t>{"Lab hand._zelvixhand._tcp.local.", m::kSRV},
                            std::pair<std::string, uint16_t>{"Lab hand._zelvixhand._tcp.local.", m::kTXT},
                            std::pair<std::string, uint16_t>{"zelvix-0123456789abcdef.local.", m::kA},
                            std::pair<std::string, uint16_t>{"zelvix-0123456789abcdef.local.", m::kAAAA}));
    for (const auto& r : msg.answers) {
      if (goodbye) {
        EXPECT_EQ(r.ttl, 0u);
      } else {
        EXPECT_GT(r.ttl, 0u);
      }
    }
  }
}

TEST(MDNSConflictTest, Cases) {
  const m::Service s = TestService();
  m::Service other = s;
  other.port = 9999;
  m::Service lower = s;
  lower.port = 1;  // SRV data sorts before ours
  m::Service renamed = s;
  renamed.instance = "Another";

  struct Case {
    const char* label;
    m::Message msg;
    bool conflict;
  };
  auto response = [](const m::Service& from) { return m::Announcement(from, {}, false); };
  const Case cases[] = {
      {"our own announcement", response(s), false},
      {"different SRV for our name", response(other), true},
      {"another instance", response(renamed), false},
      {"our own probe looped back", m::Probe(s), false},
      {"their probe sorts later", m::Probe(other), true},
      {"their probe sorts earlier", m::Probe(lower), false},
      {"probe for another name", m::Probe(renamed), false},
      {"plain query for our name", Query({{s.InstanceName(), m::kANY, m::kClassIN, true}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(m::Conflicts(c.msg, s), c.conflict);
  }
  // A probe asks for the instance name, type ANY, unicast answers.
  auto probe = m::Probe(s);
  ASSERT_EQ(probe.questions.size(), 1u);
  EXPECT_EQ(probe.questions[0].type, m::kANY);
  EXPECT_TRUE(probe.questions[0].unicastResponse);
  EXPECT_THAT(Summary(probe.authorities),
              ElementsAre(std::pair<std::string, uint16_t>{"Lab hand._zelvixhand._tcp.local.", m::kSRV},
                          std::pair<std::string, uint16_t>{"Lab hand._zelvixhand._tcp.local.", m::kTXT}));
}

TEST(MDNSNameTest, InstanceLabels) {
  std::string han;
  for (int i = 0; i < 30; ++i) han += "手";  // 90 bytes
  struct Case {
    std::string name;
    int attempt;
    std::string want;
  };
  const Case cases[] = {
      {"ZelvixBot Controller", 1, "ZelvixBot Controller"},
      {"ZelvixBot Controller", 2, "ZelvixBot Controller (2)"},
      {"a.b c", 1, "a.b c"},
      {std::string(70, 'x'), 1, std::string(63, 'x')},
      {std::string(70, 'x'), 12, std::string(58, 'x') + " (12)"},
      {han, 1, han.substr(0, 63)},           // 21 whole characters
      {han, 2, han.substr(0, 57) + " (2)"},  // 19 whole characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string got = m::InstanceLabel(c.name, c.attempt);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), 63u);
  }
  // A dot inside an instance label stays part of that one label.
  m::Service s = TestService();
  s.instance = "a.b";
  auto bytes = m::Encode(m::Announcement(s, {}, false));
  ASSERT_OK(bytes);
  auto back = m::Decode(*bytes);
  ASSERT_OK(back);
  EXPECT_EQ(back->answers[2].name.front(), "a.b");
}

}  // namespace
}  // namespace discovery
