#include "driver/c0.h"

#include <map>

#include "base/format.h"

namespace driver {

namespace {

constexpr uint8_t kC0Code = 0xC0;
constexpr uint8_t k64Code = 0x64;

base::ContextPtr orBackground(const base::ContextPtr& ctx) { return ctx ? ctx : base::Context::Background(); }

// Sends the one-byte query frame and reports it.
base::Error sendQuery(const base::ContextPtr& ctx, CANTransport& transport, uint32_t canID, uint8_t code,
                      const char* sendStep, const canlog::Emitter& emit) {
  const uint8_t payload[1] = {code};
  auto frame = canio::NewFrame(canID, payload);
  if (!frame.ok()) return frame.error();
  if (auto err = transport.Send(ctx, *frame); !err.ok()) return base::Errorf(sendStep, err);
  emitFrame(emit, canlog::DirTX, *frame);
  return base::Error();
}

// The queried hand answers under its own identifier; on a bus shared with
// other hands, their frames are not this hand's answer.
bool fromID(const canio::Frame& f, uint32_t canID) { return f.ID == canID && !f.Has(canio::FlagExtended); }

}  // namespace

void drainBus(CANTransport& transport) {
  // Bounded so that a transport that never reports empty cannot hang us.
  for (int i = 0; i < 1 << 16; ++i) {
    if (!transport.TryRead().ok()) return;
  }
}

std::string trimDeviceText(std::string_view s) {
  auto blank = [](char c) { return c == '\0' || c == ' ' || c == '\r' || c == '\n' || c == '\t'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return std::string(s.substr(b, e - b));
}

void emitFrame(const canlog::Emitter& emit, const char* dir, const canio::Frame& f) {
  if (emit) emit(dir, f.ID, f.Has(canio::FlagExtended), f.Data);
}

base::Result<std::string> QueryDeviceString(const base::ContextPtr& ctxIn, CANTransport& transport, uint32_t canID,
                                            const canlog::Emitter& emit) {
  auto ctx = orBackground(ctxIn);
  drainBus(transport);
  RETURN_IF_ERROR(sendQuery(ctx, transport, canID, kC0Code, "发送 C0 查询: %w", emit));

  // The whole window is used even after data arrived: the segments of a long
  // text come one by one and in no guaranteed order.
  auto [window, cancel] = base::WithTimeout(ctx, kIdentityWindow);
  std::map<uint8_t, std::vector<uint8_t>> segments;
  for (;;) {
    auto f = transport.ReadOne(window);
    if (!f.ok()) break;
    emitFrame(emit, canlog::DirRX, *f);
    if (!fromID(*f, canID) || f->Data.size() < 2 || f->Data[0] != kC0Code) continue;
    segments.try_emplace(f->Data[1], f->Data);  // a repeated segment keeps the first copy
  }
  cancel();
  if (segments.empty()) return base::Error::New("未收到 C0 应答");
  std::string text;
  for (const auto& [n, data] : segments) {
    if (data.size() > 2) text.append(data.begin() + 2, data.end());
  }
  return text;
}

base::Result<std::array<uint8_t, 8>> QueryDeviceIdentity64(const base::ContextPtr& ctxIn, CANTransport& transport,
                                                           uint32_t canID, const canlog::Emitter& emit) {
  auto ctx = orBackground(ctxIn);
  drainBus(transport);
  RETURN_IF_ERROR(sendQuery(ctx, transport, canID, k64Code, "发送 64 查询: %w", emit));

  auto [window, cancel] = base::WithTimeout(ctx, kIdentityWindow);
  for (;;) {
    auto f = transport.ReadOne(window);
    if (!f.ok()) {
      cancel();
      return base::Errorf("未收到 64 应答: %w", f.error());
    }
    emitFrame(emit, canlog::DirRX, *f);
    if (fromID(*f, canID) && f->Data.size() == 8 && f->Data[0] == k64Code) {
      std::array<uint8_t, 8> out{};
      std::copy(f->Data.begin(), f->Data.end(), out.begin());
      cancel();
      return out;
    }
  }
}

}  // namespace driver
