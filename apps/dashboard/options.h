// The command line of the controller program.
//
// Options are read the way Go's flag package reads them, because operators
// and service files written for earlier controller releases use that syntax:
// one or two leading dashes, the value behind '=' or as the next argument,
// booleans only as "--flag" or "--flag=value", "--" ends the options.
// The program takes no other arguments: anything left after the options (a
// first non-option argument such as the "false" of "--advertise false", or
// whatever follows "--") is a malformed command line, so that a mistyped
// option can never silently drop the options behind it. "-h"/"--help" ask
// for the usage text.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace dashboard {

// The program's version text, shown by the API, the mDNS announcement, the
// cloud link and BLE provisioning.
inline constexpr std::string_view kVersion = "v26.9.3";

// The environment variables that give option defaults.
inline constexpr const char* kEnvMiniCANFDLib = "MINICANFD_LIBRARY_PATH";
inline constexpr const char* kEnvCloudURL = "ZELVIX_CLOUD_URL";
inline constexpr const char* kEnvCloudEnrollmentCode = "ZELVIX_CLOUD_ENROLLMENT_CODE";

struct Options {
  std::string addr;
  std::string data;
  std::string slcan;
  std::string minicanfdLib;
  std::string name;
  bool advertise = true;
  std::string allowedOrigins;
  // Extra host names the controller answers to (the Host header), besides
  // IP literals, "localhost", names under ".local" and the machine's name.
  std::string allowedHosts;
  std::string tlsCert;
  std::string tlsKey;
  std::string cloudURL;
  std::string cloudEnrollmentCode;
  bool bleProvisioning = true;
  std::chrono::nanoseconds bleWindow{0};
  bool debug = false;
  // Simulated hands, "MODEL[:SIDE],..." (device::ParseSimulatedHands).
  std::string simulate;
  // SocketCAN interfaces to open by name in place of USB adapter discovery,
  // comma-separated (caninit::ParseInterfaceNames); empty: discovery.
  std::string can;
};

// Reads one environment variable; an unset variable reads as empty.
using EnvLookup = std::function<std::string(const char* name)>;
// The operating system's host name, or the reason it is not available.
using HostnameLookup = std::function<base::Result<std::string>()>;

EnvLookup ProcessEnv();
HostnameLookup OSHostname();

// BLE provisioning is offered by default where BlueZ exists (Linux).
bool defaultBLEProvisioning();

// "ZelvixBot " and the host name as the system returns it, or
// "ZelvixBot Controller" when the host name cannot be had or is blank.
std::string defaultServiceName(const HostnameLookup& hostname = OSHostname());

// The option values before the command line is read. The environment is read
// here, once.
Options DefaultOptions(const EnvLookup& env, const std::string& serviceName);

struct ParseOutcome {
  enum class Kind { kOK, kHelp, kError };
  Kind kind = Kind::kOK;
  Options options;
  // What goes to standard error: the complaint and/or the usage text.
  std::string diagnostics;

  // 0 to go on (kOK) or after the usage text, 2 for a malformed command line.
  int ExitStatus() const { return kind == Kind::kError ? 2 : 0; }
};

// Parses the arguments after the program name over `defaults`.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const Options& defaults);

// Splits a list option at every comma, as given: no trimming, and an empty
// text gives one empty piece. The consumers trim and drop empty pieces.
std::vector<std::string> SplitList(std::string_view text);

// "Usage of dashboard:" and every option, sorted by name, with its type
// placeholder, help text and (non-zero) default taken from `defaults`.
std::string Usage(const Options& defaults);

}  // namespace dashboard
