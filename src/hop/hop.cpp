#include "hop/hop.h"

#include <algorithm>

#include "base/format.h"
#include "base/scope_exit.h"

namespace hop {

namespace {

constexpr auto kDefaultTimeout = std::chrono::milliseconds(500);

std::span<const uint8_t> field(std::span<const uint8_t> b, size_t off, size_t width) {
  if (off >= b.size()) return {};
  return b.subspan(off, std::min(width, b.size() - off));
}

}  // namespace

ProtocolError::ProtocolError(std::string reason) : base::ErrorRecord("hop protocol: " + reason), Reason(reason) {}

base::Error NewProtocolError(std::string reason) { return base::Error::Make<ProtocolError>(std::move(reason)); }

std::string DeviceErrorDescription(uint8_t code) {
  switch (code) {
    case 0x02:
      return "sub-index does not exist or is out of range";
    case 0x40:
      return "illegal data value";
    default:
      return "unknown device error";
  }
}

DeviceError::DeviceError(uint8_t mi, uint8_t si, uint8_t index, uint8_t code)
    : base::ErrorRecord(base::Sprintf("hop device error 0x%02X at 0x%02X (%s), request MI=0x%02X SI=0x%02X", code,
                                      index, DeviceErrorDescription(code), mi, si)),
      MI(mi),
      SI(si),
      Index(index),
      Code(code) {}

base::Error NewDeviceError(uint8_t mi, uint8_t si, uint8_t index, uint8_t code) {
  return base::Error::Make<DeviceError>(mi, si, index, code);
}

std::vector<uint8_t> EncodeRead(uint8_t mi, uint8_t si, uint8_t count, bool rts) {
  return {static_cast<uint8_t>((mi & 0x7F) | (rts ? kRTSFlag : 0)), si, count};
}

base::Result<std::vector<uint8_t>> EncodeWrite(uint8_t mi, uint8_t si, std::span<const uint8_t> data) {
  if (data.size() > static_cast<size_t>(kMaxEDL)) {
    return base::Errorf("hop: write payload %d exceeds %d", data.size(), kMaxEDL);
  }
  std::vector<uint8_t> out{static_cast<uint8_t>(mi & 0x7F), si, static_cast<uint8_t>(data.size())};
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

base::Result<Fragment> Decode(std::span<const uint8_t> frame) {
  if (frame.size() < 3) return NewProtocolError(base::Sprintf("short frame: %d bytes", frame.size()));
  int edl = frame[2];
  if (edl > kMaxEDL) return NewProtocolError(base::Sprintf("EDL %d exceeds maximum %d", edl, kMaxEDL));
  size_t avail = frame.size() - 3;
  if (avail < static_cast<size_t>(edl)) {
    return NewProtocolError(base::Sprintf("EDL %d exceeds %d available payload bytes", edl, avail));
  }
  Fragment f;
  f.MI = frame[0] & 0x7F;
  f.RTS = (frame[0] & kRTSFlag) != 0;
  f.SI = frame[1];
  f.Data.assign(frame.begin() + 3, frame.begin() + 3 + edl);
  return f;
}

Assembler::Assembler(uint8_t mi, uint8_t si, bool rts, size_t expected)
    : mi_(mi & 0x7F), rts_(rts), nextSI_(si), expected_(expected) {}

base::Error Assembler::Add(const Fragment& f) {
  if (Complete()) return NewProtocolError("fragment received after response completed");
  if (f.MI != mi_) return NewProtocolError(base::Sprintf("MI 0x%02X, want 0x%02X", f.MI, mi_));
  if (f.RTS != rts_) return NewProtocolError(base::Sprintf("RTS %t, want %t", f.RTS, rts_));
  if (f.SI != nextSI_) return NewProtocolError(base::Sprintf("fragment SI 0x%02X, want 0x%02X", f.SI, nextSI_));
  if (f.Data.empty()) return NewProtocolError("empty fragment");
  size_t missing = expected_ - data_.size();
  if (f.Data.size() > missing) return NewProtocolError("fragment exceeds requested length");
  if (f.Data.size() < missing && nextSI_ + f.Data.size() > 255) {
    return NewProtocolError("fragment SI overflows before response completes");
  }
  data_.insert(data_.end(), f.Data.begin(), f.Data.end());
  nextSI_ += static_cast<unsigned>(f.Data.size());
  return {};
}

std::string cleanASCII(std::span<const uint8_t> b) {
  size_t n = b.size();
  while (n > 0 && b[n - 1] == 0) --n;
  return std::string(base::TrimSpace(std::string_view(reinterpret_cast<const char*>(b.data()), n)));
}

ProductInfo ParseProductInfo(std::span<const uint8_t> b) {
  ProductInfo p;
  p.Model = cleanASCII(field(b, 0, 16));
  p.VoltageRange = cleanASCII(field(b, 16, 16));
  p.MCUUID = cleanASCII(field(b, 32, 25));
  p.DeviceUID = cleanASCII(field(b, 57, 32));
  p.Protocol = cleanASCII(field(b, 89, 8));
  p.ProtocolVersion = cleanASCII(field(b, 97, 8));
  p.InterfaceHardwareVersion = cleanASCII(field(b, 105, 8));
  p.AdapterHardwareVersion = cleanASCII(field(b, 113, 8));
  p.ControlHardwareVersion = cleanASCII(field(b, 121, 8));
  p.BootloaderVersion = cleanASCII(field(b, 129, 8));
  p.SoftwareVersion = cleanASCII(field(b, 137, 8));
  p.MechanicalVersion = cleanASCII(field(b, 145, 8));
  p.BuildTime = cleanASCII(field(b, 153, 32));
  p.SupportedInterfaces = cleanASCII(field(b, 185, 32));
  p.HandSide = cleanASCII(field(b, 217, 8));
  return p;
}

Client::Client(canfd::SessionPtr session, base::Duration timeout, canlog::Emitter emit, uint32_t requestID,
               std::vector<uint32_t> responseIDs)
    : session_(std::move(session)),
      timeout_(timeout <= base::Duration::zero() ? base::Duration(kDefaultTimeout) : timeout),
      emit_(std::move(emit)),
      requestID_(requestID),
      responseIDs_(std::move(responseIDs)),
      frameConfig_{false, false, canfd::PaddingDLC} {}

ClientPtr NewClient(canfd::SessionPtr session, base::Duration timeout, canlog::Emitter emit, uint32_t requestID,
                    std::vector<uint32_t> responseIDs) {
  return std::make_shared<Client>(std::move(session), timeout, std::move(emit), requestID, std::move(responseIDs));
}

std::string Client::String() const {
  if (responseIDs_.size() == 1) {
    return base::Sprintf("HOP client request=0x%03X response=0x%03X", requestID_, responseIDs_[0]);
  }
  std::string list = "[";
  for (size_t i = 0; i < responseIDs_.size(); ++i) {
    if (i) list += " ";
    list += std::to_string(responseIDs_[i]);
  }
  list += "]";
  return base::Sprintf("HOP client request=0x%03X response=%v", requestID_, list);
}

bool Client::isResponseID(uint32_t id) const {
  return std::find(responseIDs_.begin(), responseIDs_.end(), id) != responseIDs_.end();
}

base::Result<Client::answer> Client::exchangeLocked(canfd::Transport& t, const base::ContextPtr& ctx,
                                                    std::span<const uint8_t> request, uint8_t mi, uint8_t si, bool rts,
                                                    size_t expected) {
  canfd::Drain(t);
  ASSIGN_OR_RETURN(canio::Frame req, canfd::NewFrame(requestID_, request, frameConfig_));
  RETURN_IF_ERROR(t.Send(ctx, req));
  if (emit_) emit_("tx", requestID_, false, request);

  // One deadline for the whole answer, however many frames it takes (and
  // however many foreign frames pass meanwhile).
  auto [wait, cancel] = base::WithTimeout(ctx ? ctx : base::Context::Background(), timeout_);
  base::ScopeExit cancelOnExit(cancel);
  Assembler asmb(mi, si, rts, expected);
  for (;;) {
    ASSIGN_OR_RETURN(canio::Frame f, t.ReadOne(wait));
    if (!isResponseID(f.ID)) continue;
    if (!f.Has(canio::FlagFD)) return NewProtocolError("response is not CAN FD");
    if (f.Has(canio::FlagExtended)) return NewProtocolError("response uses extended CAN ID");
    if (f.Has(canio::FlagBRS)) return NewProtocolError("response unexpectedly enables BRS");
    if (f.Has(canio::FlagRemote)) return NewProtocolError("response is a remote frame");
    ASSIGN_OR_RETURN(Fragment frag, Decode(f.Data));
    if (emit_) emit_("rx", f.ID, false, std::span<const uint8_t>(f.Data).first(frag.Data.size() + 3));
    if ((mi & 0x7F) != kErrorMI && frag.MI == kErrorMI) {
      if (frag.RTS || frag.Data.size() != 1) return NewProtocolError("malformed device error response");
      return NewDeviceError(mi & 0x7F, si, frag.SI, frag.Data[0]);
    }
    RETURN_IF_ERROR(asmb.Add(frag));
    if (asmb.Complete()) return answer{asmb.Bytes(), f.ID};
  }
}

base::Result<std::vector<uint8_t>> Client::readLocked(canfd::Transport& t, const base::ContextPtr& ctx, uint8_t mi,
                                                      uint8_t si, uint8_t count, bool rts) {
  if (count == 0) return std::vector<uint8_t>{};
  auto req = EncodeRead(mi, si, count, rts);
  ASSIGN_OR_RETURN(answer a, exchangeLocked(t, ctx, req, mi, si, rts, count));
  return std::move(a.data);
}

base::Error Client::writeLocked(canfd::Transport& t, const base::ContextPtr& ctx, uint8_t mi, uint8_t si,
                                std::span<const uint8_t> data) {
  ASSIGN_OR_RETURN(auto req, EncodeWrite(mi, si, data));
  if (data.empty()) {
    // Nothing to acknowledge: the request goes out and no answer is awaited.
    canfd::Drain(t);
    ASSIGN_OR_RETURN(canio::Frame f, canfd::NewFrame(requestID_, req, frameConfig_));
    RETURN_IF_ERROR(t.Send(ctx, f));
    if (emit_) emit_("tx", requestID_, false, req);
    return {};
  }
  auto r = exchangeLocked(t, ctx, req, mi, si, false, data.size());
  return r.ok() ? base::Error() : r.error();
}

base::Result<std::vector<uint8_t>> Client::Read(const base::ContextPtr& ctx, uint8_t mi, uint8_t si, uint8_t count,
                                                bool rts) {
  if (count == 0) return std::vector<uint8_t>{};
  std::vector<uint8_t> out;
  RETURN_IF_ERROR(canfd::DoSession(session_, ctx, [&](canfd::Transport& t) -> base::Error {
    ASSIGN_OR_RETURN(out, readLocked(t, ctx, mi, si, count, rts));
    return {};
  }));
  return out;
}

base::Error Client::Write(const base::ContextPtr& ctx, uint8_t mi, uint8_t si, std::span<const uint8_t> data) {
  return canfd::DoSession(session_, ctx, [&](canfd::Transport& t) { return writeLocked(t, ctx, mi, si, data); });
}

base::Result<ProductInfoAnswer> Client::ProductInfoWithResponseID(const base::ContextPtr& ctx) {
  answer a;
  RETURN_IF_ERROR(canfd::DoSession(session_, ctx, [&](canfd::Transport& t) -> base::Error {
    auto req = EncodeRead(kProductInfoMI, 0, static_cast<uint8_t>(kProductInfoLen), false);
    ASSIGN_OR_RETURN(a, exchangeLocked(t, ctx, req, kProductInfoMI, 0, false, kProductInfoLen));
    return {};
  }));
  if (a.data.size() < kProductInfoLen) {
    return base::Errorf("hop: product info requires %d bytes, got %d", kProductInfoLen, a.data.size());
  }
  return ProductInfoAnswer{ParseProductInfo(a.data), a.id};
}

base::Result<ProductInfo> Client::ProductInfo(const base::ContextPtr& ctx) {
  ASSIGN_OR_RETURN(auto a, ProductInfoWithResponseID(ctx));
  return a.Info;
}

base::Result<SensorInfo> Client::sensorInfoLocked(canfd::Transport& t, const base::ContextPtr& ctx) {
  hop::SensorInfo s;
  ASSIGN_OR_RETURN(auto typ, readLocked(t, ctx, kSensorInfoMI, 0x00, 32, false));
  s.Type = cleanASCII(typ);
  ASSIGN_OR_RETURN(auto unit, readLocked(t, ctx, kSensorInfoMI, 0x20, 8, false));
  s.Unit = cleanASCII(unit);
  ASSIGN_OR_RETURN(auto total, readLocked(t, ctx, kSensorInfoMI, 0x2B, 2, false));
  s.TotalLength = static_cast<uint16_t>(total[0] | (total[1] << 8));
  ASSIGN_OR_RETURN(auto sel, readLocked(t, ctx, kSensorInfoMI, kSensorSelectSI, 1, false));
  s.Selected = sel[0];
  ASSIGN_OR_RETURN(auto dims, readLocked(t, ctx, kSensorInfoMI, 0x2E, 4, false));
  s.Rows = dims[0];
  s.Cols = dims[1];
  s.Flags = static_cast<uint16_t>(dims[2] | (dims[3] << 8));
  return s;
}

base::Result<SensorInfo> Client::SensorInfo(const base::ContextPtr& ctx) {
  hop::SensorInfo s;
  RETURN_IF_ERROR(canfd::DoSession(session_, ctx, [&](canfd::Transport& t) -> base::Error {
    ASSIGN_OR_RETURN(s, sensorInfoLocked(t, ctx));
    return {};
  }));
  return s;
}

base::Result<SensorReading> Client::SensorData(const base::ContextPtr& ctx, uint8_t sensor) {
  SensorReading out;
  RETURN_IF_ERROR(canfd::DoSession(session_, ctx, [&](canfd::Transport& t) -> base::Error {
    const uint8_t sel[1] = {sensor};
    RETURN_IF_ERROR(writeLocked(t, ctx, kSensorInfoMI, kSensorSelectSI, sel));
    ASSIGN_OR_RETURN(out.Info, sensorInfoLocked(t, ctx));
    if (out.Info.TotalLength == 0 || out.Info.Type == kNoSensor) return {};
    const size_t total = out.Info.TotalLength;
    for (uint8_t mi : kSensorDataMI) {
      if (out.Data.size() >= total) break;
      size_t want = std::min<size_t>(total - out.Data.size(), 255);
      ASSIGN_OR_RETURN(auto part, readLocked(t, ctx, mi, 0, static_cast<uint8_t>(want), false));
      out.Data.insert(out.Data.end(), part.begin(), part.end());
    }
    if (out.Data.size() < total) return NewProtocolError("sensor channels shorter than declared total length");
    return {};
  }));
  return out;
}

}  // namespace hop
