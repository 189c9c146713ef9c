/*
 * Finds CAN network interfaces in sysfs, decides between classic CAN and CAN FD, and configures
 * the links by running ip commands. Discovery globs the interface names, gathers the driver, udev
 * properties and USB ids of each device, and keeps only adapters that classifyProtocol recognises.
 * SetUpNamed takes another path: it accepts a single given name and lets the link's MTU choose the
 * protocol. Both paths run their commands through runCmds, which stops at the first failure and
 * uses the hook in System when one is set. Locating the vendor library is independent of all this.
 */
#include "caninit/caninit.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"

namespace caninit {
namespace fs = std::filesystem;

namespace {

std::string joinWords(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    out += argv[i];
  }
  return out;
}

// Leaves out untouched on failure. An empty attribute still counts as read and gives an empty
// string, so callers that need a value test for that too. Trimming removes the newline sysfs puts
// after a value.
bool readSysfsAttr(const fs::path& dir, const char* name, std::string* out) {
  std::ifstream in(dir / name, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = base::TrimSpace(ss.str());
  return true;
}

// The driver entry is a symlink into the bus's driver directory, so the last component of its
// resolved path is the driver name, such as gs_usb. A device with no bound driver gives an empty
// string.
std::string readDriver(const fs::path& devDir) {
  std::error_code ec;
  auto target = fs::canonical(devDir / "driver", ec);
  if (ec) return "";
  return target.filename().string();
}

// Best effort: when udevadm fails the map is empty, and classification relies on the driver and
// the sysfs ids.
Properties readUdevProperties(const fs::path& devDir, const System& sys) {
  Properties props;
  OutputRunner output = sys.Output ? sys.Output : OutputRunner(commandOutput);
  auto out = output({"udevadm", "info", "-q", "property", "-p", devDir.string()});
  if (!out.ok()) return props;
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    // Splitting at the first '=' keeps later ones in the value: A=b=c gives key A and value b=c.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return props;
}

// Climbs from the device directory towards the root until one directory holds both ids. The
// network device usually hangs off a USB interface directory such as 1-2:1.0, while the ids sit in
// its parent 1-2. Without a USB ancestor, props stays unchanged.
void readUSBDeviceProperties(const fs::path& devDir, Properties* props) {
  fs::path dir = devDir.lexically_normal();
  while (!dir.empty() && dir != "." && dir != "/") {
    std::string vendor, product;
    if (readSysfsAttr(dir, "idVendor", &vendor) && readSysfsAttr(dir, "idProduct", &product) && !vendor.empty() &&
        !product.empty()) {
      (*props)["ID_VENDOR_ID"] = vendor;
      (*props)["ID_MODEL_ID"] = product;
      std::string v;
      if (readSysfsAttr(dir, "product", &v) && !v.empty()) (*props)["ID_MODEL"] = v;
      if (readSysfsAttr(dir, "manufacturer", &v) && !v.empty()) (*props)["ID_VENDOR"] = v;
      return;
    }
    fs::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
}

// Looks for the letters FD anywhere in a model name, in either case, so "CANfd adapter" matches.
bool isUSBFD(const Properties& props) {
  for (const char* key : {"ID_MODEL", "ID_MODEL_FROM_DATABASE", "ID_USB_MODEL", "ID_USB_MODEL_FROM_DATABASE"}) {
    auto it = props.find(key);
    if (it != props.end() && base::ToUpperASCII(it->second).find("FD") != std::string::npos) return true;
  }
  return false;
}

bool isPeakUSBFDID(const Properties& props) {
  auto v = props.find("ID_VENDOR_ID");
  auto m = props.find("ID_MODEL_ID");
  return v != props.end() && m != props.end() && base::EqualFoldASCII(v->second, "0c72") &&
         base::EqualFoldASCII(m->second, "0012");
}

// The limit's expiry reads as it always has in this package's messages.
base::Error limitError(const base::Error& err) {
  // Only an expired limit is reworded, to "killed after 10 s"; other errors, and success, pass
  // through as they are.
  if (base::Is(err, base::ErrDeadlineExceeded)) {
    return base::Errorf("killed after %d s", static_cast<int>(kCommandLimit.count()));
  }
  return err;
}

}  // namespace

base::Error runCommand(const std::vector<std::string>& argv) {
  // The limit covers one command, not a sequence: each of the four commands of initCAN gets its
  // own 10 seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCommandLimit);
  base::Error err = limitError(base::RunCommand(ctx, argv));
  cancel();
  return err;
}

base::Result<std::string> commandOutput(const std::vector<std::string>& argv) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCommandLimit);
  base::CommandOptions opts;
  opts.stdoutMode = base::ChildOutput::kCapture;
  opts.stderrMode = base::ChildOutput::kDiscard;
  std::string out;
  base::Error err = limitError(base::RunCommand(ctx, argv, opts, &out));
  cancel();
  // Output captured before a failure is dropped, so a caller never parses a partial listing as a
  // complete one.
  if (!err.ok()) return err;
  return out;
}

// The order of the tests matters: a peak_usb device with ids 0c72:0012 must be recognised as CAN
// FD before the general peak_usb line labels it classic CAN. An empty result means an unrecognised
// adapter, which discover leaves out.
std::string classifyProtocol(const std::string& driver, const Properties& props) {
  if (isUSBFD(props)) return ProtocolCANFD;
  if (driver == "gs_usb") return ProtocolCANFD;
  if (driver == "peak_usb" && isPeakUSBFDID(props)) return ProtocolCANFD;
  if (driver == "peak_usb") return ProtocolCAN;
  return "";
}

base::Result<Result> discover(const System& sys) {
  // The pattern matches can0 but not vcan0, since the name has to begin with "can".
  std::string pattern = (fs::path(sys.SysfsRoot) / "class/net/can*").string();
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> paths;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  // No match is a normal outcome and yields an empty Result; other glob failures are errors.
  if (rc != 0 && rc != GLOB_NOMATCH) return base::Errorf("match %s: glob failed (%d)", pattern, rc);
  // Plain string order, so can10 comes before can2.
  std::sort(paths.begin(), paths.end());

  Result result;
  for (const auto& p : paths) {
    fs::path path(p);
    std::string name = path.filename().string();
    std::error_code ec;
    fs::path devDir = fs::canonical(path / "device", ec);
    // An interface without a device behind it, such as a virtual one named can0, is skipped.
    if (ec) continue;
    std::string driver = readDriver(devDir);
    Properties props = readUdevProperties(devDir, sys);
    Properties usb;
    readUSBDeviceProperties(devDir, &usb);
    // Ids and names read from sysfs replace udev's values for the same keys; other udev keys, such
    // as ID_PATH, survive the merge.
    for (auto& [k, v] : usb) props[k] = v;
    std::string protocol = classifyProtocol(driver, props);
    if (protocol.empty()) continue;
    Adapter a{name, driver, protocol, props.count("ID_PATH") ? props["ID_PATH"] : ""};
    (protocol == ProtocolCANFD ? result.CANFD : result.CAN).push_back(std::move(a));
  }
  return result;
}

// The link goes down first because the kernel refuses to change the bit rate of a running CAN
// interface. It comes up last, once the rate and queue length are in place.
std::vector<std::vector<std::string>> initCAN(const std::string& i) {
  return {
      {"ip", "link", "set", i, "down"},
      {"ip", "link", "set", i, "type", "can", "bitrate", "1000000"},
      {"ip", "link", "set", i, "txqueuelen", "1000"},
      {"ip", "link", "set", i, "up"},
  };
}

// Same order as initCAN, with 1 Mbit/s for arbitration and 5 Mbit/s for the data phase.
std::vector<std::vector<std::string>> initCANFD(const std::string& i) {
  return {
      {"ip", "link", "set", i, "down"},
      {"ip", "link", "set", i, "type", "can", "bitrate", "1000000", "dbitrate", "5000000", "fd", "on"},
      {"ip", "link", "set", i, "txqueuelen", "1000"},
      {"ip", "link", "set", i, "up"},
  };
}

base::Error runCmds(const std::vector<std::vector<std::string>>& cmds, const System& sys) {
  CommandRunner run = sys.Run ? sys.Run : CommandRunner(runCommand);
  for (const auto& c : cmds) {
    // Later commands depend on earlier ones, so the first failure ends the run. The message
    // carries the whole command, as in "ip link set can0 down failed: ...".
    if (auto err = run(c); !err.ok()) return base::Errorf("%s failed: %w", joinWords(c), err);
  }
  return base::Error();
}

base::Result<Result> Scan(const System& sys) { return discover(sys); }

// CAN FD adapters are set up before classic ones. The first failure ends the call with an error
// instead of the Result, and adapters already configured stay up.
base::Result<Result> AutoInit(const System& sys) {
  ASSIGN_OR_RETURN(Result r, discover(sys));
  for (const auto& a : r.CANFD) {
    if (auto err = runCmds(initCANFD(a.IfName), sys); !err.ok())
      return base::Errorf("init CANFD %s failed: %w", a.IfName, err);
  }
  for (const auto& a : r.CAN) {
    if (auto err = runCmds(initCAN(a.IfName), sys); !err.ok())
      return base::Errorf("init CAN %s failed: %w", a.IfName, err);
  }
  return r;
}

base::Error Down(const std::string& iface, const System& sys) {
  if (iface.empty()) return base::Error::New("SocketCAN 接口名为空");
  return runCmds({{"ip", "link", "set", iface, "down"}}, sys);
}

base::Error CheckInterfaceName(std::string_view name) {
  // The kernel's own rules for interface names (IFNAMSIZ less the final
  // NUL), so that a name never reaches sysfs paths or `ip` arguments in a
  // form that means something else.
  if (name.empty()) return base::Error::New("接口名为空");
  if (name.size() > 15) return base::Errorf("接口名 %q 超过 15 个字符", name);
  if (name == "." || name == "..") return base::Errorf("接口名 %q 无效", name);
  if (name.front() == '-') return base::Errorf("接口名 %q 不能以 - 开头", name);
  for (char ch : name) {
    // With a signed char, a UTF-8 byte such as 0xE4 would be -28 and fall under the 0x20 test; as
    // unsigned it is 228 and passes.
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f || c == '/' || c == ':') {
      return base::Errorf("接口名 %q 含有不允许的字符（空白、控制字符、/ 或 :）", name);
    }
  }
  return base::Error();
}

base::Result<std::vector<std::string>> ParseInterfaceNames(std::string_view text) {
  std::vector<std::string> names;
  if (base::TrimSpace(text).empty()) return names;
  size_t start = 0;
  // The bound includes text.size() so that a trailing comma yields one last empty piece, which is
  // skipped. For "can0," start goes 0, 5, 6 and the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string name(base::TrimSpace(text.substr(start, comma - start)));
    start = comma + 1;
    if (name.empty()) continue;
    RETURN_IF_ERROR(CheckInterfaceName(name));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  // Reached without names only by text such as ", ,", since blank text returned early.
  if (names.empty()) return base::Errorf("%q 中没有接口名", text);
  return names;
}

namespace {

// The kernel's hardware type of CAN interfaces (ARPHRD_CAN).
constexpr long kTypeCAN = 280;
// Link MTUs of classic CAN and CAN FD (CAN_MTU, CANFD_MTU).
constexpr long kMTUCAN = 16;
constexpr long kMTUCANFD = 72;

bool readNumber(const fs::path& dir, const char* name, long* out) {
  std::string text;
  if (!readSysfsAttr(dir, name, &text) || text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but never clears it, so an old value would look like a failure
  // here.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 0);  // "flags" is hexadecimal ("0x1003")
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  *out = v;
  return true;
}

}  // namespace

base::Result<NamedAdapter> SetUpNamed(const std::string& name, const System& sys) {
  // Must precede the path join below: a name containing '/' could lead outside class/net.
  RETURN_IF_ERROR(CheckInterfaceName(name));
  const fs::path netDir = fs::path(sys.SysfsRoot) / "class/net" / name;
  std::error_code ec;
  if (!fs::exists(netDir, ec)) return base::Errorf("SocketCAN 接口 %q 不存在", name);
  long type = 0;
  // An unreadable type is let through, leaving the decision to the MTU, which has to be readable.
  if (readNumber(netDir, "type", &type) && type != kTypeCAN) {
    return base::Errorf("接口 %q 不是 CAN 接口（硬件类型 %d）", name, type);
  }
  long mtu = 0;
  if (!readNumber(netDir, "mtu", &mtu)) return base::Errorf("读取接口 %q 的 MTU 失败", name);
  std::string protocol;
  if (mtu == kMTUCAN) {
    protocol = ProtocolCAN;
  } else if (mtu == kMTUCANFD) {
    protocol = ProtocolCANFD;
  } else {
    return base::Errorf("接口 %q 的 MTU 为 %d，应为 16（CAN）或 72（CAN FD）", name, mtu);
  }
  long flags = 0;
  // Bit 0 decides: 0x1003 is up, 0x1002 is down. Unreadable flags count as down, so the set-up
  // commands run.
  const bool up = readNumber(netDir, "flags", &flags) && (flags & 0x1) != 0;  // IFF_UP

  NamedAdapter out;
  out.adapter.IfName = name;
  out.adapter.Protocol = protocol;
  fs::path devDir = fs::canonical(netDir / "device", ec);
  // Failure to resolve the device link is what marks an interface as virtual.
  const bool isVirtual = static_cast<bool>(ec);
  if (!isVirtual) {
    out.adapter.Driver = readDriver(devDir);
    Properties props = readUdevProperties(devDir, sys);
    if (auto it = props.find("ID_PATH"); it != props.end()) out.adapter.IDPath = it->second;
  }
  // Returning before any command keeps a running link's bit rates, and broughtUp stays false.
  if (up) return out;

  std::vector<std::vector<std::string>> cmds;
  if (isVirtual) {
    cmds = {{"ip", "link", "set", name, "up"}};
  } else {
    cmds = protocol == ProtocolCANFD ? initCANFD(name) : initCAN(name);
  }
  if (auto err = runCmds(cmds, sys); !err.ok()) {
    return base::Errorf(protocol == ProtocolCANFD ? "init CANFD %s failed: %w" : "init CAN %s failed: %w", name, err);
  }
  out.broughtUp = true;
  return out;
}

// Chosen at compile time, so a 32-bit x86 build reports 386 even on a 64-bit kernel.
std::string BuildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

// Only the first source that is set gets searched: a given path that does not exist never falls
// back to the environment or the default places. An empty variable counts as unset. Err is filled
// only when a given path is missing; otherwise a miss shows as Found being false.
LibraryLocation LocateMiniCANFDLibrary(const std::string& path) {
  std::vector<std::string> candidates;
  auto env = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? v : "";
  };
  if (!path.empty()) {
    candidates.push_back(path);
  } else if (!env("MINICANFD_LIBRARY_PATH").empty()) {
    candidates.push_back(env("MINICANFD_LIBRARY_PATH"));
  } else if (!env("ZELVIXBOT_CANFD_LIB").empty()) {
    candidates.push_back(env("ZELVIXBOT_CANFD_LIB"));
  } else {
    const std::string name = "libcanbus.so";
    candidates = {name, (fs::path(".") / name).lexically_normal().string(), "/usr/local/lib/" + name,
                  "/usr/lib/" + name};
  }
  LibraryLocation loc;
  loc.Arch = BuildArch();
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
    // The absolute form stays valid if the working directory changes later.
    fs::path abs = fs::absolute(c, ec);
    loc.Path = ec ? c : abs.lexically_normal().string();
    loc.Found = true;
    return loc;
  }
  if (!path.empty()) {
    loc.Path = path;
    loc.Err = base::Errorf("MiniCANFD library %q not found", path);
  }
  return loc;
}

}  // namespace caninit
