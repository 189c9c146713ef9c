#include "hop/hop.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/format.h"
#include "hands/fd_test_util.h"
#include "sim/fd_channel.h"
#include "testutil/status.h"

namespace {

using fdtest::Ctx;
using fdtest::FD;

std::vector<uint8_t> Bytes(std::initializer_list<int> l) { return std::vector<uint8_t>(l.begin(), l.end()); }

TEST(HopCodec, EncodeWriteAndRead) {
  std::vector<uint8_t> data(61, 0xAB);
  auto w = hop::EncodeWrite(0x01, 0x05, data);
  ASSERT_OK(w);
  EXPECT_EQ(w->size(), 64u);
  EXPECT_EQ((*w)[0], 0x01);
  EXPECT_EQ((*w)[1], 0x05);
  EXPECT_EQ((*w)[2], 61);
  data.push_back(1);
  auto bad = hop::EncodeWrite(0x01, 0, data);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "hop: write payload 62 exceeds 61");
  EXPECT_EQ(hop::EncodeRead(0x41, 0, 225, false), Bytes({0x41, 0x00, 0xE1}));
  EXPECT_EQ(hop::EncodeRead(0x01, 0, 36, true), Bytes({0x81, 0x00, 0x24}));
}

TEST(HopCodec, DecodeFailuresAreProtocolErrors) {
  struct Case {
    std::vector<uint8_t> in;
    std::string text;
  } cases[] = {
      {Bytes({0x41, 0x00, 0x05, 0x01, 0x02, 0x03}), "hop protocol: EDL 5 exceeds 3 available payload bytes"},
      {Bytes({0x41, 0x00}), "hop protocol: short frame: 2 bytes"},
      {Bytes({0x41, 0x00, 62}), "hop protocol: EDL 62 exceeds maximum 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = hop::Decode(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_NE(base::As<hop::ProtocolError>(r.error()), nullptr);
  }
  auto ok = hop::Decode(Bytes({0x81, 0x3D, 0x02, 7, 8, 0, 0}));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->MI, 0x01);
  EXPECT_TRUE(ok->RTS);
  EXPECT_EQ(ok->SI, 0x3D);
  EXPECT_EQ(ok->Data, Bytes({7, 8}));
}

TEST(HopAssembler, RejectsWhatDoesNotContinueTheAnswer) {
  auto frag = [](uint8_t mi, bool rts, uint8_t si, size_t n) {
    return hop::Fragment{mi, rts, si, std::vector<uint8_t>(n, 1)};
  };
  struct Case {
    const char* name;
    hop::Assembler a;
    std::vector<hop::Fragment> frags;
    std::string text;  // of the last fragment's failure
  } cases[] = {
      {"si gap",
       hop::Assembler(0x41, 0, false, 225),
       {frag(0x41, false, 0, 61), frag(0x41, false, 0x3E, 61)},
       "hop protocol: fragment SI 0x3E, want 0x3D"},
      {"mi", hop::Assembler(0x41, 0, false, 225), {frag(0x42, false, 0, 61)}, "hop protocol: MI 0x42, want 0x41"},
      {"rts", hop::Assembler(0x01, 0, true, 36), {frag(0x01, false, 0, 36)}, "hop protocol: RTS false, want true"},
      {"empty", hop::Assembler(0x01, 0, false, 36), {frag(0x01, false, 0, 0)}, "hop protocol: empty fragment"},
      {"too long",
       hop::Assembler(0x01, 0, false, 10),
       {frag(0x01, false, 0, 11)},
       "hop protocol: fragment exceeds requested length"},
      {"after complete",
       hop::Assembler(0x01, 0, false, 4),
       {frag(0x01, false, 0, 4), frag(0x01, false, 4, 1)},
       "hop protocol: fragment received after response completed"},
      {"si overflow",
       hop::Assembler(0x01, 0xF0, false, 40),
       {frag(0x01, false, 0xF0, 20)},
       "hop protocol: fragment SI overflows before response completes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error last;
    for (const auto& f : c.frags) last = c.a.Add(f);
    EXPECT_EQ(last.Text(), c.text);
  }
  hop::Assembler good(0x41, 0, false, 225);
  for (auto [si, n] : {std::pair{0x00, 61}, {0x3D, 61}, {0x7A, 61}, {0xB7, 42}}) {
    ASSERT_FALSE(good.Complete());
    ASSERT_OK(good.Add(frag(0x41, false, si, n)));
  }
  EXPECT_TRUE(good.Complete());
  EXPECT_EQ(good.Bytes().size(), 225u);
}

TEST(HopErrors, DeviceErrorTexts) {
  EXPECT_EQ(hop::NewDeviceError(0x01, 0x00, 0x00, 0x02).Text(),
            "hop device error 0x02 at 0x00 (sub-index does not exist or is out of range), request MI=0x01 SI=0x00");
  EXPECT_EQ(hop::DeviceErrorDescription(0x40), "illegal data value");
  EXPECT_EQ(hop::DeviceErrorDescription(0x07), "unknown device error");
}

TEST(HopProductInfo, ParseCleansFields) {
  std::vector<uint8_t> b(225, 0);
  std::string model = "  T8\t";
  std::copy(model.begin(), model.end(), b.begin());
  std::string side = "LEFT";
  std::copy(side.begin(), side.end(), b.begin() + 217);
  std::string proto = "HOP";
  std::copy(proto.begin(), proto.end(), b.begin() + 89);
  auto p = hop::ParseProductInfo(b);
  EXPECT_EQ(p.Model, "T8");
  EXPECT_EQ(p.HandSide, "LEFT");
  EXPECT_EQ(p.Protocol, "HOP");
  EXPECT_EQ(p.VoltageRange, "");
}

// ---- client over a scripted transport ----

struct Scripted {
  std::shared_ptr<fdtest::ScriptTransport> t;
  hop::ClientPtr c;
  explicit Scripted(fdtest::ScriptTransport::Script s,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(80)) {
    t = std::make_shared<fdtest::ScriptTransport>(std::move(s));
    c = hop::NewClient(canfd::NewSession(t), timeout, nullptr, 0x001, {0x401});
  }
};

TEST(HopClient, ProductInfoRequestIsThreeBytes) {
  Scripted s([](const canio::Frame&) { return std::vector<canio::Frame>{}; });
  auto r = s.c->ProductInfo(Ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Text();
  auto sent = s.t->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ID, 0x001u);
  EXPECT_EQ(sent[0].Data, Bytes({0x41, 0x00, 0xE1}));
  EXPECT_TRUE(sent[0].Has(canio::FlagFD));
  EXPECT_FALSE(sent[0].Has(canio::FlagExtended));
  EXPECT_FALSE(sent[0].Has(canio::FlagBRS));
}

TEST(HopClient, DeviceErrorAnswer) {
  Scripted s([](const canio::Frame&) {
    return std::vector<canio::Frame>{FD(0x401, Bytes({0x4F, 0x00, 0x01, 0x02}), false)};
  });
  auto r = s.c->Read(Ctx(), 0x01, 0x00, 4, false);
  ASSERT_FALSE(r.ok());
  auto* de = base::As<hop::DeviceError>(r.error());
  ASSERT_NE(de, nullptr) << r.error().Text();
  EXPECT_EQ(de->Code, 0x02);
  EXPECT_EQ(de->Index, 0x00);
  EXPECT_EQ(de->MI, 0x01);
  EXPECT_NE(r.error().Text().find("sub-index does not exist or is out of range"), std::string::npos);
}

TEST(HopClient, MalformedAnswers) {
  struct Case {
    const char* name;
    canio::Frame answer;
    std::string text;
  } cases[] = {
      {"extended", FD(0x401, Bytes({0x01, 0, 1, 5}), true), "hop protocol: response uses extended CAN ID"},
      {"classic",
       [] {
         auto f = FD(0x401, Bytes({0x01, 0, 1, 5}), false);
         f.Flags = 0;
         return f;
       }(),
       "hop protocol: response is not CAN FD"},
      {"brs",
       [] {
         auto f = FD(0x401, Bytes({0x01, 0, 1, 5}), false);
         f.Flags |= canio::FlagBRS;
         return f;
       }(),
       "hop protocol: response unexpectedly enables BRS"},
      {"error report with rts", FD(0x401, Bytes({0xCF, 0, 1, 2}), false),
       "hop protocol: malformed device error response"},
      {"error report two bytes", FD(0x401, Bytes({0x4F, 0, 2, 2, 2}), false),
       "hop protocol: malformed device error response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s([&](const canio::Frame&) { return std::vector<canio::Frame>{c.answer}; });
    auto r = s.c->Read(Ctx(), 0x01, 0, 1, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(HopClient, ForeignIdentifiersAreSkipped) {
  Scripted s([](const canio::Frame&) {
    return std::vector<canio::Frame>{FD(0x402, Bytes({0x4F, 0, 1, 2}), true), FD(0x123, Bytes({1}), false),
                                     FD(0x401, Bytes({0x01, 0x00, 0x02, 9, 8}), false)};
  });
  auto r = s.c->Read(Ctx(), 0x01, 0, 2, false);
  ASSERT_OK(r);
  EXPECT_EQ(*r, Bytes({9, 8}));
}

TEST(HopClient, ShortWriteAnswerWaitsForTheRest) {
  Scripted s(
      [](const canio::Frame&) {
        return std::vector<canio::Frame>{FD(0x401, Bytes({0x02, 0x00, 0x02, 1, 2}), false)};
      },
      std::chrono::milliseconds(60));
  auto start = std::chrono::steady_clock::now();
  auto err = s.c->Write(Ctx(), 0x02, 0x00, Bytes({1, 2, 3}));
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
}

TEST(HopClient, CountZeroSendsNothing) {
  Scripted s(nullptr);
  auto r = s.c->Read(Ctx(), 0x01, 0, 0, false);
  ASSERT_OK(r);
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(s.t->Sent().empty());
}

TEST(HopClient, String) {
  auto one = hop::NewClient(nullptr, {}, nullptr, 0x001, {0x401});
  EXPECT_EQ(one->String(), "HOP client request=0x001 response=0x401");
  auto many = hop::NewClient(nullptr, {}, nullptr, 0x7FF, {0x401, 0x402});
  EXPECT_EQ(many->String(), "HOP client request=0x7FF response=[1025 1026]");
}

TEST(HopClient, FramesAreReported) {
  std::vector<std::string> log;
  auto t = std::make_shared<fdtest::ScriptTransport>([](const canio::Frame&) {
    return std::vector<canio::Frame>{FD(0x401, Bytes({0x01, 0x00, 0x02, 9, 8, 0, 0, 0}), false)};
  });
  auto c = hop::NewClient(canfd::NewSession(t), std::chrono::milliseconds(80),
                          [&](const std::string& dir, uint32_t id, bool ext, std::span<const uint8_t> p) {
                            log.push_back(base::Sprintf("%s %03X %t %s", dir, id, ext, canlog::hexBytes(p)));
                          },
                          0x001, {0x401});
  ASSERT_OK(c->Read(Ctx(), 0x01, 0, 2, false));
  EXPECT_EQ(log, (std::vector<std::string>{"tx 001 false 01 00 02", "rx 401 false 01 00 02 09 08"}));
}

// ---- client against the simulated T8 ----

struct SimT8 {
  sim::fd::Channel ch;
  std::shared_ptr<sim::fd::T8Hand> hand;
  canio::BusPtr bus;
  hop::ClientPtr c;
  explicit SimT8(const std::string& side = "right") {
    hand = ch.AddT8(side);
    bus = ch.Open().value();
    c = hop::NewClient(canfd::SharedSession(bus), std::chrono::milliseconds(200), nullptr, hand->RequestID(),
                       {hand->ResponseID()});
  }
  ~SimT8() { bus->Close().Ignore(); }
};

TEST(HopSim, ProductInfoInFourFragments) {
  SimT8 s("left");
  auto r = s.c->ProductInfoWithResponseID(Ctx());
  ASSERT_OK(r);
  EXPECT_EQ(r->Info.Model, "T8");
  EXPECT_EQ(r->Info.Protocol, "HOP");
  EXPECT_EQ(r->Info.HandSide, "LEFT");
  EXPECT_EQ(r->ResponseID, 0x402u);
}

TEST(HopSim, IdentificationRequestOnSharedIdentifier) {
  SimT8 s("right");
  auto id = hop::NewClient(canfd::SharedSession(s.bus), std::chrono::milliseconds(50), nullptr, 0x7FF, {0x401, 0x402});
  auto r = id->ProductInfoWithResponseID(Ctx());
  ASSERT_OK(r);
  EXPECT_EQ(r->ResponseID, 0x401u);
}

TEST(HopSim, ReassemblyFaults) {
  struct Case {
    const char* name;
    sim::fd::Faults f;
    std::string text;
  } cases[] = {
      {"out of order",
       [] {
         sim::fd::Faults f;
         f.reverseFragments = true;
         return f;
       }(),
       "hop protocol: fragment SI 0xB7, want 0x00"},
      {"missing",
       [] {
         sim::fd::Faults f;
         f.dropFragment = true;
         return f;
       }(),
       "hop protocol: fragment SI 0x7A, want 0x3D"},
      {"bad edl",
       [] {
         sim::fd::Faults f;
         f.badEDL = true;
         return f;
       }(),
       "hop protocol: EDL 46 exceeds 42 available payload bytes"},
      {"refused",
       [] {
         sim::fd::Faults f;
         f.deviceErrorMI = 0x41;
         return f;
       }(),
       "hop device error 0x02 at 0x00 (sub-index does not exist or is out of range), request MI=0x41 SI=0x00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimT8 s;
    s.hand->SetFaults(c.f);
    auto r = s.c->ProductInfo(Ctx());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(HopSim, SilentHandTimesOut) {
  SimT8 s;
  sim::fd::Faults f;
  f.silent = true;
  s.hand->SetFaults(f);
  auto r = s.c->Read(Ctx(), 0x01, 0, 36, true);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
}

TEST(HopSim, SensorDataSpansBlocks) {
  SimT8 s;
  auto r = s.c->SensorData(Ctx(), 1);
  ASSERT_OK(r);
  EXPECT_EQ(r->Info.Selected, 1);
  EXPECT_EQ(r->Info.Rows, 20);
  EXPECT_EQ(r->Info.Cols, 16);
  EXPECT_EQ(r->Info.TotalLength, 320);
  EXPECT_EQ(r->Info.Type, "FSR_MATRIX");
  EXPECT_EQ(r->Info.Unit, "kPa");
  EXPECT_EQ(r->Data.size(), 320u);
  EXPECT_EQ(s.hand->SelectedSensor(), 1);
  auto r2 = s.c->SensorData(Ctx(), 3);
  ASSERT_OK(r2);
  EXPECT_EQ(r2->Data.size(), 72u);
  EXPECT_EQ(s.hand->SelectedSensor(), 3);
}

}  // namespace
