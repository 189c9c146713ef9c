#include <gtest/gtest.h>

#include "canio/memory.h"
#include "config/descriptors.h"
#include "driver/generic_can.h"
#include "handreg/handreg.h"
#include "testutil/status.h"

namespace handreg {
namespace {

const model::Registry& Reg() {
  static auto reg = config::LoadRegistry();
  return **reg;
}

TEST(Build, ClassicModelsGetTheGenericDriverAndNothingIsSent) {
  auto link = canio::MemoryLink::New();
  auto bus = canio::OpenMemory(link, false);
  ASSERT_OK(bus);
  for (const std::string m : {"R2", "R3", "R4", "R5", "T2", "T3", "T4"}) {
    SCOPED_TRACE(m);
    auto d = Build(Reg().Get(m), *bus, nullptr, "left", 0, nullptr);
    ASSERT_OK(d);
    EXPECT_EQ((*d)->Model(), m);
    auto* generic = dynamic_cast<driver::GenericCANDriver*>(d->get());
    ASSERT_NE(generic, nullptr);
    EXPECT_EQ(generic->CANID(), 0x28u);
    EXPECT_FALSE((*d)->WritesState());
  }
  EXPECT_FALSE(link->TryNextSent().has_value());
  (*bus)->Close().Ignore();
}

TEST(Build, FailuresByFamily) {
  auto d = std::make_shared<model::Descriptor>(*Reg().Get("T6"));
  d->canfd->adapter = "zz";
  auto session = canfd::NewSession(nullptr);
  auto r = Build(d, nullptr, session, "left", 0, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "T6: 未注册的 CANFD 适配器 \"zz\"");

  d->canfd.reset();
  EXPECT_EQ(Build(d, nullptr, session, "left", 0, nullptr).error().Text(), "T6: 缺少 canfd 段");
  d->family = "lin";
  EXPECT_EQ(Build(d, nullptr, session, "left", 0, nullptr).error().Text(), "T6: 未知型号族 \"lin\"");

  auto c = std::make_shared<model::Descriptor>(*Reg().Get("R2"));
  c->can.reset();
  EXPECT_EQ(Build(c, nullptr, nullptr, "left", 0, nullptr).error().Text(), "R2: 缺少 CAN 规格");
}

TEST(Build, RegisteredCANFDBuilderGetsItsArgumentsAndNeedsASession) {
  struct Seen {
    std::string side;
    uint8_t node = 0;
    canfd::SessionPtr session;
    int calls = 0;
  };
  auto seen = std::make_shared<Seen>();
  Register("test-fd",
           [seen](driver::DescriptorPtr desc, canfd::SessionPtr s, const std::string& side, uint8_t node,
                  canlog::Emitter) -> base::Result<driver::HandDriverPtr> {
             ++seen->calls;
             seen->side = side;
             seen->node = node;
             seen->session = s;
             return base::Errorf("%s: built", desc->model);
           });
  auto d = std::make_shared<model::Descriptor>(*Reg().Get("R7"));
  d->canfd->adapter = "test-fd";
  auto r = Build(d, nullptr, nullptr, "right", 7, nullptr);
  EXPECT_EQ(r.error().Text(), "R7: 缺少 CAN FD session");
  EXPECT_EQ(seen->calls, 0);
  auto session = canfd::NewSession(nullptr);
  r = Build(d, nullptr, session, "Left", 31, nullptr);
  EXPECT_EQ(r.error().Text(), "R7: built");
  EXPECT_EQ(seen->calls, 1);
  EXPECT_EQ(seen->side, "Left");
  EXPECT_EQ(seen->node, 31);
  EXPECT_EQ(seen->session, session);
  auto keys = RegisteredAdapters();
  EXPECT_NE(std::find(keys.begin(), keys.end(), "test-fd"), keys.end());
}

// The probe order: ascending rank (ties by key), the family whose hint
// models hold the bus's last model first, and a re-registration replaces.
TEST(Probes, OrderFollowsRankAndHint) {
  // Each fake probe records its key and finds nothing.
  auto asked = std::make_shared<std::vector<std::string>>();
  auto probe = [asked](std::string key) -> canfdProbe {
    return [asked, key](const base::ContextPtr&, const canfd::SessionPtr&, base::Duration,
                        const canlog::Emitter&) -> std::optional<Identity> {
      asked->push_back(key);
      return std::nullopt;
    };
  };
  RegisterProbe("p-sweep", 2, {"SW"}, probe("p-sweep"));
  RegisterProbe("p-one", 0, {"ONE", "UNO"}, probe("p-one"));
  RegisterProbe("p-two-b", 1, {"TWO"}, probe("p-two-b"));
  RegisterProbe("p-two-a", 1, {}, probe("p-two-a"));
  auto order = [&](std::string_view hint) {
    asked->clear();
    for (const auto& p : ProbesFor(hint)) p(base::Context::Background(), nullptr, {}, nullptr);
    return *asked;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(order(""), (V{"p-one", "p-two-a", "p-two-b", "p-sweep"}));
  EXPECT_EQ(order("SW"), (V{"p-sweep", "p-one", "p-two-a", "p-two-b"}));
  EXPECT_EQ(order("UNO"), (V{"p-one", "p-two-a", "p-two-b", "p-sweep"}));
  EXPECT_EQ(order("TWO"), (V{"p-two-b", "p-one", "p-two-a", "p-sweep"}));
  EXPECT_EQ(order("sw"), order(""));  // hints match exactly
  EXPECT_EQ(order("NOBODY"), order(""));

  RegisterProbe("p-sweep", -1, {}, probe("p-sweep"));
  EXPECT_EQ(order(""), (V{"p-sweep", "p-one", "p-two-a", "p-two-b"}));
  EXPECT_EQ(order("SW"), order(""));
}

}  // namespace
}  // namespace handreg
