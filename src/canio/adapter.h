// The channel adapter through which a Bus drives a SocketCAN channel, shaped
// like PCAN-Basic's C API (status codes, records, parameter numbers).
#pragma once

#include <memory>
#include <string>

#include "canio/raw/socketcan.h"

namespace canio {

using raw::TPCANHandle;
using raw::TPCANMsg;
using raw::TPCANMsgFD;
using raw::TPCANStatus;
using raw::TPCANTimestamp;

class rawAdapter {
 public:
  virtual ~rawAdapter() = default;
  virtual TPCANStatus FilterMessages(TPCANHandle ch, uint32_t from, uint32_t to, uint8_t mode) = 0;
  virtual TPCANStatus GetErrorText(TPCANStatus status, uint16_t language, std::string* text) = 0;
  virtual TPCANStatus GetStatus(TPCANHandle ch) = 0;
  virtual TPCANStatus GetValue(TPCANHandle ch, uint8_t parameter, void* buffer, uint32_t length) = 0;
  virtual TPCANStatus Initialize(TPCANHandle ch, uint16_t bitrate) = 0;
  virtual TPCANStatus InitializeFD(TPCANHandle ch, const std::string& bitrate) = 0;
  virtual TPCANStatus Read(TPCANHandle ch, TPCANMsg* msg, TPCANTimestamp* ts) = 0;
  virtual TPCANStatus ReadFD(TPCANHandle ch, TPCANMsgFD* msg, uint64_t* tsMicros) = 0;
  virtual TPCANStatus Reset(TPCANHandle ch) = 0;
  virtual TPCANStatus SetValue(TPCANHandle ch, uint8_t parameter, const void* buffer, uint32_t length) = 0;
  virtual TPCANStatus Uninitialize(TPCANHandle ch) = 0;
  virtual TPCANStatus Write(TPCANHandle ch, const TPCANMsg* msg) = 0;
  virtual TPCANStatus WriteFD(TPCANHandle ch, const TPCANMsgFD* msg) = 0;
  // A descriptor that turns readable (or reports an error) when the channel
  // has something to read, for the bus reader to sleep on; -1 when there is
  // none, and the reader then polls. Valid until Uninitialize.
  virtual int ReadableFd(TPCANHandle) { return -1; }
};

// Forwards every operation to the SocketCAN channel functions.
std::shared_ptr<rawAdapter> liveAdapter();

}  // namespace canio
