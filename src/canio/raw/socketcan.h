// SocketCAN channel functions: a small channel API over Linux CAN_RAW sockets
// whose records, operation names and status codes follow PEAK-System's
// PCAN-Basic API, so that the bus layer drives it the way it would drive that
// API. A channel is named by a 16-bit handle that stands for an interface name.
//
// Thread safety: every function may be called from any thread. The name
// registry has one lock; each channel has its own entry with what its reads
// and writes need, so channels never wait for each other. No lock is held
// during a read or a write. Reads and writes on one channel may run at the
// same time.
#pragma once

#include <linux/can.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace canio::raw {

using TPCANHandle = uint16_t;
using TPCANStatus = uint32_t;
using TPCANMessageType = uint8_t;

inline constexpr TPCANMessageType MsgTypeRemote = 0x01;
inline constexpr TPCANMessageType MsgTypeExtended = 0x02;
inline constexpr TPCANMessageType MsgTypeFD = 0x04;
inline constexpr TPCANMessageType MsgTypeBRS = 0x08;
inline constexpr TPCANMessageType MsgTypeESI = 0x10;

inline constexpr TPCANStatus StatusOK = 0;
inline constexpr TPCANStatus StatusQueueEmpty = 0x20;
inline constexpr TPCANStatus StatusTransmitFull = 0x80;
inline constexpr TPCANStatus StatusNotAvailable = 0x200;
inline constexpr TPCANStatus StatusAlreadyOpen = 0x400;
inline constexpr TPCANStatus StatusFilterLimit = 0x2000;
inline constexpr TPCANStatus StatusInvalidInterface = 0x8000;
inline constexpr TPCANStatus StatusUnknown = 0x10000;
inline constexpr TPCANStatus StatusInvalidFrame = 0x20000;
inline constexpr TPCANStatus StatusNotSupported = 0x80000;
inline constexpr TPCANStatus StatusNotInitialized = 0x4000000;

// Parameter of SetValue: the message filter; value 1 opens it.
inline constexpr uint8_t ParamMessageFilter = 4;
inline constexpr uint32_t FilterOpen = 1;

inline constexpr size_t kMaxFilters = 512;
inline constexpr size_t kClassicFrameSize = 16;  // struct can_frame
inline constexpr size_t kFDFrameSize = 72;       // struct canfd_frame

struct TPCANMsg {
  uint32_t ID = 0;
  TPCANMessageType MsgType = 0;
  uint8_t Len = 0;
  uint8_t Data[8] = {};
};

struct TPCANMsgFD {
  uint32_t ID = 0;
  TPCANMessageType MsgType = 0;
  uint8_t DLC = 0;  // 4-bit code
  uint8_t Data[64] = {};
};

struct TPCANTimestamp {
  uint32_t Millis = 0;
  uint16_t MillisOverflow = 0;
  uint16_t Micros = 0;
};

// Splits a time in microseconds into the PCAN timestamp record and back.
TPCANTimestamp TimestampFromMicros(uint64_t us);
uint64_t TimestampToMicros(const TPCANTimestamp& ts);

// Name registry: handles from 0xA000 upward, never reused. The empty name
// gives 0 and is not registered.
TPCANHandle SocketCANHandle(const std::string& name);
std::optional<std::string> SocketCANInterface(TPCANHandle handle);

TPCANStatus Initialize(TPCANHandle handle, uint16_t bitrate);
TPCANStatus InitializeFD(TPCANHandle handle, const std::string& bitrate);
TPCANStatus Uninitialize(TPCANHandle handle);
TPCANStatus Read(TPCANHandle handle, TPCANMsg* msg, TPCANTimestamp* ts);
TPCANStatus ReadFD(TPCANHandle handle, TPCANMsgFD* msg, uint64_t* tsMicros);
TPCANStatus Write(TPCANHandle handle, const TPCANMsg* msg);
TPCANStatus WriteFD(TPCANHandle handle, const TPCANMsgFD* msg);
TPCANStatus FilterMessages(TPCANHandle handle, uint32_t from, uint32_t to, TPCANMessageType mode);
TPCANStatus SetValue(TPCANHandle handle, uint8_t parameter, const void* buffer, uint32_t length);
TPCANStatus GetValue(TPCANHandle handle, uint8_t parameter, void* buffer, uint32_t length);
TPCANStatus GetStatus(TPCANHandle handle);
TPCANStatus Reset(TPCANHandle handle);
TPCANStatus GetErrorText(TPCANStatus status, uint16_t language, std::string* text);

TPCANStatus SetCANRawSockoptInt(TPCANHandle handle, int option, int value);
TPCANStatus SetCANRawErrFilter(TPCANHandle handle, uint32_t mask);
TPCANStatus SetCANRawJoinFilters(TPCANHandle handle, bool on);
TPCANStatus SetSocketBuffers(TPCANHandle handle, int rcvBytes, int sndBytes);
TPCANStatus SetReadWriteTimeout(TPCANHandle handle, std::chrono::nanoseconds read, std::chrono::nanoseconds write);
TPCANStatus EnableRxTimestamp(TPCANHandle handle, int mode);

// The socket of an open channel, for waiting until it is readable; -1 when
// the handle has no open channel. It stays valid until Uninitialize.
int ChannelFd(TPCANHandle handle);

// The acceptance filters a channel holds, for diagnostics; nullopt when the
// handle has no open channel.
std::optional<std::vector<can_filter>> ChannelFilters(TPCANHandle handle);

// Kernel record codecs (host byte order). Encoders return a status; decoders
// take exactly one record of 16 (classic) or 72 (FD) bytes.
TPCANStatus encodeLinuxCANFrame(const TPCANMsg& msg, uint8_t out[kClassicFrameSize]);
TPCANStatus encodeLinuxCANFDFrame(const TPCANMsgFD& msg, uint8_t out[kFDFrameSize]);
TPCANStatus decodeLinuxCANFrame(const uint8_t in[kClassicFrameSize], TPCANMsg* msg);
TPCANStatus decodeLinuxCANFDFrame(const uint8_t in[kFDFrameSize], TPCANMsgFD* msg);
// What ReadFD makes of a record of n bytes (any size): accepts 16 as classic
// and 72, or 16..71 with CANFD_FDF, as FD.
TPCANStatus decodeReadFD(const uint8_t* in, size_t n, TPCANMsgFD* msg);
// The identifier range as aligned blocks, one kernel filter per block.
TPCANStatus socketCANFilters(uint32_t from, uint32_t to, TPCANMessageType mode, std::vector<can_filter>* out);
// Microseconds from control data of a timestamped receive; nullopt when none
// is usable.
std::optional<uint64_t> kernelTimestampMicros(const msghdr* msg);

}  // namespace canio::raw
