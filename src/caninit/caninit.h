// Discovery and set-up of the USB CAN adapters that Linux exposes as
// SocketCAN interfaces, and the location of the MiniCANFD vendor library.
//
// The package keeps no state; every call looks at the system afresh. Calls
// are synchronous and run child processes one at a time; callers do not run
// two initialisations at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace caninit {

inline constexpr const char* ProtocolCAN = "CAN";
inline constexpr const char* ProtocolCANFD = "CANFD";

struct Adapter {
  std::string IfName;
  std::string Driver;    // kernel driver, such as gs_usb; empty when unknown
  std::string Protocol;  // "CAN" or "CANFD"
  std::string IDPath;    // udev ID_PATH of the physical port; empty when unknown

  bool operator==(const Adapter&) const = default;
};

struct Result {
  std::vector<Adapter> CANFD;
  std::vector<Adapter> CAN;
};

using Properties = std::map<std::string, std::string>;

// Runs one command (argv[0] found on PATH) with the program's standard output
// and error; fails when it cannot start or exits with a non-zero status.
using CommandRunner = std::function<base::Error(const std::vector<std::string>& argv)>;
// Runs one command and gives its standard output.
using OutputRunner = std::function<base::Result<std::string>(const std::vector<std::string>& argv)>;

// What the package touches: the sysfs root and how commands run. Tests point
// these at a fake tree and fake programs.
struct System {
  std::string SysfsRoot = "/sys";
  CommandRunner Run;    // default: runCommand
  OutputRunner Output;  // default: commandOutput
};

// Child processes with a bounded run time (a hung tool is killed).
inline constexpr std::chrono::seconds kCommandLimit{10};
base::Error runCommand(const std::vector<std::string>& argv);
base::Result<std::string> commandOutput(const std::vector<std::string>& argv);

base::Result<Result> AutoInit(const System& sys = {});
base::Result<Result> Scan(const System& sys = {});
base::Error Down(const std::string& iface, const System& sys = {});

// Building blocks, exposed for tests.
base::Result<Result> discover(const System& sys);
std::string classifyProtocol(const std::string& driver, const Properties& props);
std::vector<std::vector<std::string>> initCAN(const std::string& iface);
std::vector<std::vector<std::string>> initCANFD(const std::string& iface);
base::Error runCmds(const std::vector<std::vector<std::string>>& cmds, const System& sys);

// Interfaces the user names (the controller's --can option) instead of the
// USB-only discovery: CAN HATs on SPI, built-in controllers, vcan.

// The names of a comma-separated list, each trimmed, empty pieces and
// repeats dropped (the first stays), in the order given. Every name must be
// one the kernel accepts for a network interface (1 to 15 characters, not
// "." or "..", no blank, control character, '/' or ':') and must not begin
// with '-', which `ip` would read as an option. Empty text gives no names; a
// non-empty text without any name is an error.
base::Result<std::vector<std::string>> ParseInterfaceNames(std::string_view text);
// Why a name cannot be an interface name, or no error.
base::Error CheckInterfaceName(std::string_view name);

// One named interface, ready to be opened.
struct NamedAdapter {
  Adapter adapter;
  // The link was down and was set up here. An interface found up was set up
  // by the user (bit rates and all) and is left as it is, also when the
  // controller reconnects its devices.
  bool broughtUp = false;
};

// Prepares an interface the user named: it must exist and be a CAN
// interface; its MTU decides classic CAN (16) or CAN FD (72). An interface
// that is already up is used as it is. A down one is set up like a
// discovered adapter (initCAN / initCANFD by its MTU), except a virtual one
// (vcan, vxcan: no device behind it), which has no bit rates and is only
// brought up. Driver and id path come from sysfs and udev when the
// interface has a device.
base::Result<NamedAdapter> SetUpNamed(const std::string& name, const System& sys = {});

struct LibraryLocation {
  std::string Path;
  std::string Arch;  // the architecture this program was built for ("amd64")
  bool Found = false;
  base::Error Err;
};

// The MiniCANFD vendor library: the given path, else $MINICANFD_LIBRARY_PATH,
// else $ZELVIXBOT_CANFD_LIB, else libcanbus.so in the working directory,
// /usr/local/lib or /usr/lib.
LibraryLocation LocateMiniCANFDLibrary(const std::string& path);

std::string BuildArch();

}  // namespace caninit
