// Adapter discovery: the SocketCAN interfaces (brought up by caninit) and
// the MiniCANFD USB adapters reached through the vendor library.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "canio/minicanfd.h"
#include "device/manager_internal.h"

namespace device {

namespace {

bool isRegularOrOther(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string executableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  auto slash = exe.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(base::TrimSpace(v)) : std::string();
}

TransportAdapter socketCANAdapter(const caninit::Adapter& a, bool fd) {
  TransportAdapter t;
  t.iface = a.IfName;
  t.idPath = a.IDPath;
  t.backend = kBackendSocketCAN;
  t.protocol = fd ? kProtocolCANFD : kProtocolCAN;
  const std::string iface = a.IfName;
  if (fd) {
    t.open = [iface]() -> base::Result<OpenedTransport> {
      auto s = canfd::OpenSession(iface);
      if (!s.ok()) return s.error();
      return OpenedTransport{(*s)->Bus(), *s};
    };
  } else {
    t.open = [iface]() -> base::Result<OpenedTransport> {
      auto b = canio::Open(canio::SocketCAN(iface));
      if (!b.ok()) return b.error();
      return OpenedTransport{*b, nullptr};
    };
  }
  return t;
}

}  // namespace

std::string resolveMiniCANFDLibraryPath(const std::string& path) {
  if (std::string p(base::TrimSpace(path)); !p.empty()) return p;
  for (const char* env : {"MINICANFD_LIBRARY_PATH", "ZELVIXBOT_CANFD_LIB"}) {
    if (std::string p = envTrimmed(env); !p.empty()) return p;
  }
  const std::string name = "libcanbus.so";
  std::vector<std::string> candidates;
  if (std::string exeDir = executableDir(); !exeDir.empty()) {
    candidates.push_back(join(exeDir, name));
    candidates.push_back(join(join(exeDir, "libcanbus"), name));
    candidates.push_back(join(join(join(exeDir, ".."), "libcanbus"), name));
  }
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) {
    candidates.push_back(join(join(cwd, "libcanbus"), name));
    candidates.push_back(join(join(join(cwd, "backend"), "libcanbus"), name));
  }
  for (const auto& c : candidates) {
    if (isRegularOrOther(c)) return c;
  }
  return "";
}

Discovery Manager::discoverMiniCANFDAdapters(const std::string& pathIn, const StageReporter& report) {
  Discovery out;
  const std::string path = resolveMiniCANFDLibraryPath(pathIn);
  if (path.empty()) {
    report("未找到 MiniCANFD 厂家动态库，跳过 USB 扫描");
    return out;
  }
  report("MiniCANFD 扫描/读取适配器信息，动态库：" + path);
  if (!miniCANFD_.lookup) {
    out.err =
        base::Errorf("发现 MiniCANFD 适配器（动态库 %s）: %w", path, base::Error::New("此构建没有 MiniCANFD 后端"));
    return out;
  }
  auto found = miniCANFD_.lookup(path);
  if (!found.ok()) {
    out.err = base::Errorf("发现 MiniCANFD 适配器（动态库 %s）: %w", path, found.error());
    return out;
  }
  report(base::Sprintf("MiniCANFD 扫描完成，发现 %d 个适配器", found->size()));
  if (found->empty()) {
    report("MiniCANFD USB 枚举为空：请检查 USB 驱动、线缆及厂家工具是否能扫描设备；此阶段尚未查询手的型号");
  }
  const MiniCANFDAccess access = miniCANFD_;
  for (const auto& info : *found) {
    TransportAdapter t;
    t.iface = base::Sprintf("minicanfd%d", info.index);
    std::string serial(base::TrimSpace(info.serialNumber));
    t.idPath = serial.empty() ? base::Sprintf("minicanfd/device-%d", info.index) : "minicanfd/" + serial;
    t.backend = kBackendMiniCANFD;
    t.protocol = kProtocolCANFD;
    const int index = info.index;
    t.open = [access, index, path]() -> base::Result<OpenedTransport> {
      if (!access.open) return base::Error::New("此构建没有 MiniCANFD 后端");
      auto bus = access.open(index, path);
      if (!bus.ok()) return bus.error();
      if (!*bus) return base::Error::New("CAN FD 总线为空");
      canio::BusPtr b = *bus;
      // The session owns the bus: closing the device's session closes it.
      return OpenedTransport{b, canfd::NewOwnedSession(b, [b] { return b->Close(); })};
    };
    out.adapters.push_back(std::move(t));
  }
  // Byte order on purpose: minicanfd10 sorts before minicanfd2.
  std::sort(out.adapters.begin(), out.adapters.end(),
            [](const TransportAdapter& a, const TransportAdapter& b) { return a.iface < b.iface; });
  return out;
}

Discovery Manager::discoverTransportAdapters(const base::ContextPtr& ctx, const std::vector<std::string>& slcanPorts,
                                             const std::string& miniCANFDLibrary, const StageReporter& report) {
  (void)slcanPorts;  // serial adapters are not discovered on Linux
  Discovery out;
  report("初始化 Linux SocketCAN 网口");
  base::Error autoErr;
  if (!socketCANInterfaces_.empty()) {
    out.adapters = namedSocketCANAdapters(ctx);
    if (ctx && ctx->Done()) {
      out.adapters.clear();
      out.err = ctx->Err();
      return out;
    }
  } else {
    auto result = caninit::AutoInit(system_);
    if (ctx && ctx->Done()) {
      out.err = ctx->Err();
      return out;
    }
    caninit::Result found;
    if (!result.ok()) {
      // Interfaces that someone else configured can still be used.
      auto scanned = caninit::Scan(system_);
      if (!scanned.ok()) {
        out.err = result.error();
        return out;
      }
      autoErr = result.error();
      found = std::move(scanned).value();
    } else {
      found = std::move(result).value();
    }
    for (const auto& a : found.CAN) out.adapters.push_back(socketCANAdapter(a, false));
    for (const auto& a : found.CANFD) out.adapters.push_back(socketCANAdapter(a, true));
  }

  std::string library = miniCANFDLibrary;
  if (library.empty()) {
    auto loc = caninit::LocateMiniCANFDLibrary("");
    if (loc.Found && loc.Err.ok()) library = loc.Path;
  }
  Discovery mini = discoverMiniCANFDAdapters(library, report);
  for (auto& a : mini.adapters) out.adapters.push_back(std::move(a));

  std::vector<base::Error> errs;
  if (!autoErr.ok()) errs.push_back(autoErr);
  if (!mini.err.ok()) errs.push_back(mini.err);
  out.err = base::Join(errs);
  return out;
}

std::vector<TransportAdapter> Manager::namedSocketCANAdapters(const base::ContextPtr& ctx) {
  std::vector<TransportAdapter> out;
  for (const auto& name : socketCANInterfaces_) {
    if (ctx && ctx->Done()) break;
    auto prepared = caninit::SetUpNamed(name, system_);
    TransportAdapter t;
    if (prepared.ok()) {
      t = socketCANAdapter(prepared->adapter, prepared->adapter.Protocol == caninit::ProtocolCANFD);
      t.resetLink = prepared->broughtUp;
    } else {
      // Opening reports the failure, so that it travels with the device.
      t.iface = name;
      t.backend = kBackendSocketCAN;
      t.resetLink = false;
      t.open = [err = prepared.error()]() -> base::Result<OpenedTransport> { return err; };
    }
    t.named = true;
    out.push_back(std::move(t));
  }
  return out;
}

MiniCANFDAccess DefaultMiniCANFDAccess() {
  MiniCANFDAccess a;
  a.lookup = [](const std::string& path) -> base::Result<std::vector<MiniCANFDAdapterInfo>> {
    auto found = canio::LookupMiniCANFDDevices(path);
    if (!found.ok()) return found.error();
    std::vector<MiniCANFDAdapterInfo> out;
    for (const auto& d : *found) out.push_back(MiniCANFDAdapterInfo{d.Index, d.SerialNumber});
    return out;
  };
  a.open = [](int deviceIndex, const std::string& path) -> base::Result<canio::BusPtr> {
    canio::MiniCANFDOptions o;
    o.DeviceIndex = deviceIndex;
    o.FrameType = 12;  // CAN FD with bit-rate switch
    o.LibraryPath = path;
    return canio::OpenMiniCANFD(o, {.receiveMode = canio::ReceivePolling});
  };
  return a;
}

}  // namespace device
