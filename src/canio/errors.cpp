#include "canio/errors.h"

#include "base/format.h"

namespace canio {

const base::Error ErrQueueEmpty = base::Error::New("can: receive queue empty");
const base::Error ErrQueueOverrun = base::Error::New("can: receive queue overrun");
const base::Error ErrTransmitQueueFull = base::Error::New("can: transmit queue full");
const base::Error ErrBusLight = base::Error::New("can: bus light");
const base::Error ErrBusHeavy = base::Error::New("can: bus heavy");
const base::Error ErrBusPassive = base::Error::New("can: bus passive");
const base::Error ErrBusOff = base::Error::New("can: bus off");
const base::Error ErrChannelNotInitialized = base::Error::New("can: channel not initialized");
const base::Error ErrInvalidHandle = base::Error::New("can: invalid channel handle");
const base::Error ErrInvalidParameterValue = base::Error::New("can: invalid parameter value");
const base::Error ErrInvalidParameterType = base::Error::New("can: invalid parameter type");
const base::Error ErrIllegalOperation = base::Error::New("can: illegal operation");
const base::Error ErrDriverNotLoaded = base::Error::New("can: driver not loaded");

const base::Error ErrBusClosed = base::Error::New("can: bus is closed");
const base::Error ErrNotSupported = base::Error::New("can: operation not supported by current backend");
const base::Error ErrFDRequiresFDBus =
    base::Error::New("can: FD frame requires a bus opened with OpenFD or OpenSLCANFD");
const base::Error ErrIDOutOfRange = base::Error::New("can: CAN ID out of range");
const base::Error ErrDataTooLong = base::Error::New("can: data length exceeds capacity");
const base::Error ErrInvalidFDLength = base::Error::New("can: invalid CAN FD data length");
const base::Error ErrRemoteOnFD = base::Error::New("can: remote frame not allowed on CAN FD");
const base::Error ErrMalformedSLCAN = base::Error::New("can: malformed SLCAN record");
const base::Error ErrSLCANCannotEncodeESI = base::Error::New("can: CANable SLCAN-FD cannot encode ESI");
const base::Error ErrSLCANRefused = base::Error::New("can: SLCAN adapter refused (BEL)");
const base::Error ErrCloseTimeout = base::Error::New("can: close timed out");

const base::Error errInternalQueueEmpty = base::Error::New("internal: queue empty");

namespace {

std::string errorText(TPCANStatus status, const std::string& op, const std::string& msg) {
  if (msg.empty()) return base::Sprintf("can: %s failed: 0x%08X", op, status);
  return base::Sprintf("can: %s failed: 0x%08X: %s", op, status, msg);
}

struct StatusSentinel {
  const base::Error* sentinel;
  TPCANStatus bits;
};

}  // namespace

Error::Error(TPCANStatus status, std::string op, std::string msg)
    : base::ErrorRecord(errorText(status, op, msg)), Status(status), Op(std::move(op)), Msg(std::move(msg)) {}

bool Error::Has(TPCANStatus code) const {
  if (code == 0) return Status == 0;
  return (Status & code) == code;
}

bool Error::Matches(const base::Error& target) const {
  // Built on each call: the sentinels live in this translation unit, so their
  // addresses are fixed, but a function-local table avoids depending on the
  // order in which globals of other units are initialised.
  static const StatusSentinel kTable[] = {
      {&ErrQueueEmpty, 0x20},
      {&ErrQueueOverrun, 0x40},
      {&ErrTransmitQueueFull, 0x80},
      {&ErrBusLight, 0x04},
      {&ErrBusHeavy, 0x08},
      {&ErrBusPassive, 0x40000},
      {&ErrBusOff, 0x10},
      {&ErrChannelNotInitialized, 0x4000000},
      {&ErrInvalidHandle, 0x1C00},
      {&ErrInvalidParameterValue, 0x8000},
      {&ErrInvalidParameterType, 0x4000},
      {&ErrIllegalOperation, 0x80000},
      {&ErrDriverNotLoaded, 0x200},
  };
  for (const auto& e : kTable) {
    if (target.SameAs(*e.sentinel)) return Has(e.bits);
  }
  return false;
}

base::Error MakeError(TPCANStatus status, std::string op, std::string msg) {
  return base::Error::Make<Error>(status, std::move(op), std::move(msg));
}

SendManyError::SendManyError(int index, canio::Frame frame, base::Error err)
    : base::ErrorRecord(base::Sprintf("can: SendMany failed at frame[%d]: %v", index, err), {err}),
      Index(index),
      Frame(std::move(frame)),
      Err(std::move(err)) {}

}  // namespace canio
