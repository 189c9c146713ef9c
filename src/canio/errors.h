// Errors of the CAN bus layer: the sentinels, the status-carrying channel
// error and the error of a partly sent batch.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "canio/frame.h"

namespace canio {

using TPCANStatus = uint32_t;

// Sentinels matched by status bits (a channel Error matches them when its
// status carries the bit).
extern const base::Error ErrQueueEmpty;             // "can: receive queue empty"
extern const base::Error ErrQueueOverrun;           // "can: receive queue overrun"
extern const base::Error ErrTransmitQueueFull;      // "can: transmit queue full"
extern const base::Error ErrBusLight;               // "can: bus light"
extern const base::Error ErrBusHeavy;               // "can: bus heavy"
extern const base::Error ErrBusPassive;             // "can: bus passive"
extern const base::Error ErrBusOff;                 // "can: bus off"
extern const base::Error ErrChannelNotInitialized;  // "can: channel not initialized"
extern const base::Error ErrInvalidHandle;          // "can: invalid channel handle"
extern const base::Error ErrInvalidParameterValue;  // "can: invalid parameter value"
extern const base::Error ErrInvalidParameterType;   // "can: invalid parameter type"
extern const base::Error ErrIllegalOperation;       // "can: illegal operation"
extern const base::Error ErrDriverNotLoaded;        // "can: driver not loaded"

// Sentinels raised by the layer itself.
extern const base::Error ErrBusClosed;
extern const base::Error ErrNotSupported;
extern const base::Error ErrFDRequiresFDBus;
extern const base::Error ErrIDOutOfRange;
extern const base::Error ErrDataTooLong;
extern const base::Error ErrInvalidFDLength;
extern const base::Error ErrRemoteOnFD;
extern const base::Error ErrMalformedSLCAN;
extern const base::Error ErrSLCANCannotEncodeESI;
// The adapter answered with BEL (0x07): it refused a command or a frame.
extern const base::Error ErrSLCANRefused;
// Close gave up waiting for a backend call that did not return in time.
extern const base::Error ErrCloseTimeout;

// Internal signal of a backend read that found nothing waiting; never leaves
// the reader task.
extern const base::Error errInternalQueueEmpty;  // "internal: queue empty"

// A failed channel operation: "can: <Op> failed: 0x%08X[: <Msg>]".
class Error : public base::ErrorRecord {
 public:
  Error(TPCANStatus status, std::string op, std::string msg);

  TPCANStatus Status;
  std::string Op;
  std::string Msg;

  // True when code is 0 and Status is 0, or every bit of a non-zero code is set.
  bool Has(TPCANStatus code) const;
  bool Matches(const base::Error& target) const override;
};

base::Error MakeError(TPCANStatus status, std::string op, std::string msg);

// The failure of one frame of SendMany: "can: SendMany failed at frame[%d]: %v".
class SendManyError : public base::ErrorRecord {
 public:
  SendManyError(int index, Frame frame, base::Error err);

  int Index;
  canio::Frame Frame;
  base::Error Err;
};

}  // namespace canio
