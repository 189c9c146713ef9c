// The MiniCANFD USB CAN FD adapter, driven through its vendor's shared
// library (by default "libcanbus.so"), loaded at run time.
//
// The library is loaded once per path text and initialised (LibCANbus_Init)
// when its first user acquires it; the last user to release it shuts it down
// (LibCANbus_Exit). It is never unloaded. A channel opened here is a CAN FD
// Bus like any other: its reader task polls the library for one message at a
// time.
//
// Thread safety: everything here may be called from any thread. Transmit and
// receive use separate locks, so a send is not held up by a receive that
// waits up to 100 ms; reset and close take both (transmit first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "canio/bus.h"

namespace canio {

// ---- the library's records (little-endian, no padding) ----

#pragma pack(push, 1)
struct miniCANFDMsg {
  uint32_t ID;
  uint32_t TimeStamp;
  uint8_t FrameType;  // 0x04 CAN FD, 0x08 bit-rate switch
  uint8_t DLC;
  uint8_t ExternFlag;
  uint8_t RemoteFlag;
  uint8_t BusStatus;
  uint8_t ErrStatus;
  uint8_t TECounter;
  uint8_t RECounter;
  uint8_t Data[64];
};

struct miniCANFDLinuxConfig {
  uint32_t NomBaud;
  uint32_t DatBaud;
  uint16_t NomPre;
  uint8_t NomTseg1;
  uint8_t NomTseg2;
  uint8_t NomSJW;
  uint8_t DatPre;
  uint8_t DatTseg1;
  uint8_t DatTseg2;
  uint8_t DatSJW;
  uint8_t Config;
  uint8_t Model;
  uint8_t Cantype;
};

struct miniCANFDDevInfo {
  char HWType[32];
  char HWSer[32];
  char HWVer[32];
  char FWVer[32];
  char MFDate[32];
};
#pragma pack(pop)

// The program's own copy of the channel set-up, copied field by field into
// the library's record.
struct miniCANFDConfig {
  uint32_t NomBaud = 0;
  uint32_t DatBaud = 0;
  uint16_t NomPre = 0;
  uint8_t NomTseg1 = 0;
  uint8_t NomTseg2 = 0;
  uint8_t NomSJW = 0;
  uint8_t DatPre = 0;
  uint8_t DatTseg1 = 0;
  uint8_t DatTseg2 = 0;
  uint8_t DatSJW = 0;
  uint8_t Config = 0;
  uint8_t Model = 0;
  uint8_t Cantype = 0;
};
miniCANFDLinuxConfig miniCANFDLinuxConfigFrom(const miniCANFDConfig& c);

static_assert(sizeof(miniCANFDMsg) == 80);
static_assert(offsetof(miniCANFDMsg, TimeStamp) == 4);
static_assert(offsetof(miniCANFDMsg, FrameType) == 8);
static_assert(offsetof(miniCANFDMsg, DLC) == 9);
static_assert(offsetof(miniCANFDMsg, ExternFlag) == 10);
static_assert(offsetof(miniCANFDMsg, RemoteFlag) == 11);
static_assert(offsetof(miniCANFDMsg, RECounter) == 15);
static_assert(offsetof(miniCANFDMsg, Data) == 16);
static_assert(sizeof(miniCANFDLinuxConfig) == 20);
static_assert(offsetof(miniCANFDLinuxConfig, DatBaud) == 4);
static_assert(offsetof(miniCANFDLinuxConfig, NomPre) == 8);
static_assert(offsetof(miniCANFDLinuxConfig, NomTseg1) == 10);
static_assert(offsetof(miniCANFDLinuxConfig, DatSJW) == 16);
static_assert(offsetof(miniCANFDLinuxConfig, Config) == 17);
static_assert(offsetof(miniCANFDLinuxConfig, Model) == 18);
static_assert(offsetof(miniCANFDLinuxConfig, Cantype) == 19);
static_assert(sizeof(miniCANFDDevInfo) == 160);
static_assert(offsetof(miniCANFDDevInfo, HWSer) == 32);
static_assert(offsetof(miniCANFDDevInfo, MFDate) == 128);

// A fixed 32-byte text: up to its first NUL, or all 32 bytes.
std::string miniCANFDString(const char (&field)[32]);

// The library's functions; the last four may be absent (nullptr).
struct miniCANFDLib {
  int32_t (*ScanDevice)() = nullptr;
  int32_t (*OpenDevice)(uint32_t, uint32_t) = nullptr;
  int32_t (*CloseDevice)(uint32_t, uint32_t) = nullptr;
  int32_t (*ReadDevInfo)(uint32_t, miniCANFDDevInfo*) = nullptr;
  int32_t (*Init)(uint32_t, uint32_t, miniCANFDLinuxConfig*) = nullptr;
  int32_t (*Transmit)(uint32_t, uint32_t, miniCANFDMsg*, uint32_t, int32_t) = nullptr;
  int32_t (*Receive)(uint32_t, uint32_t, miniCANFDMsg*, uint32_t, int32_t) = nullptr;
  int32_t (*Reset)(uint32_t, uint32_t) = nullptr;
  int32_t (*SetFilter)(uint32_t, uint32_t, int8_t, int8_t, uint32_t, uint32_t, int8_t) = nullptr;
  int32_t (*LibInit)() = nullptr;
  int32_t (*LibExit)() = nullptr;
};

// Frame <-> message conversions (base: the channel's frame-type byte).
base::Result<miniCANFDMsg> miniCANFDFrameFromFrame(const Frame& f, uint8_t baseFrameType);
base::Result<Frame> frameFromMiniCANFDMsg(const miniCANFDMsg& m);

// ---- what the program uses ----

struct MiniCANFDDeviceInfo {
  int Index = 0;
  std::string HardwareType;
  std::string SerialNumber;
  std::string HardwareVersion;
  std::string FirmwareVersion;
  std::string ManufactureDate;
  bool operator==(const MiniCANFDDeviceInfo&) const = default;
};

struct MiniCANFDOptions {
  int DeviceIndex = 0;
  int Channel = 0;
  int ChannelAlt = 0;     // the channel when Channel is 0
  uint32_t NomBaud = 0;   // 0: 1000000
  uint32_t DatBaud = 0;   // 0: 5000000
  uint8_t Config = 0;     // 0: 7
  uint8_t Model = 0;      // passed as given
  uint8_t Cantype = 0;    // 0: 1
  uint8_t FrameType = 0;  // 0: 4
  std::string LibraryPath;
};

// The adapters the library finds.
base::Result<std::vector<MiniCANFDDeviceInfo>> LookupMiniCANFDDevices(const std::string& path);

// A CAN FD Bus on one adapter channel.
base::Result<BusPtr> OpenMiniCANFD(const MiniCANFDOptions& options, Options opts = {});

}  // namespace canio
