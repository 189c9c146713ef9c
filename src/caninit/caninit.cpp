#include "caninit/caninit.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"

extern char** environ;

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

std::string trimSpace(std::string s) {
  auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}

bool readSysfsAttr(const fs::path& dir, const char* name, std::string* out) {
  std::ifstream in(dir / name, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = trimSpace(ss.str());
  return true;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool equalFold(const std::string& a, const std::string& b) { return upper(a) == upper(b); }

std::string readDriver(const fs::path& devDir) {
  std::error_code ec;
  auto target = fs::canonical(devDir / "driver", ec);
  if (ec) return "";
  return target.filename().string();
}

Properties readUdevProperties(const fs::path& devDir, const System& sys) {
  Properties props;
  OutputRunner output = sys.Output ? sys.Output : OutputRunner(commandOutput);
  auto out = output({"udevadm", "info", "-q", "property", "-p", devDir.string()});
  if (!out.ok()) return props;
  std::istringstream in(*out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    props[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return props;
}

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

bool isUSBFD(const Properties& props) {
  for (const char* key : {"ID_MODEL", "ID_MODEL_FROM_DATABASE", "ID_USB_MODEL", "ID_USB_MODEL_FROM_DATABASE"}) {
    auto it = props.find(key);
    if (it != props.end() && upper(it->second).find("FD") != std::string::npos) return true;
  }
  return false;
}

bool isPeakUSBFDID(const Properties& props) {
  auto v = props.find("ID_VENDOR_ID");
  auto m = props.find("ID_MODEL_ID");
  return v != props.end() && m != props.end() && equalFold(v->second, "0c72") && equalFold(m->second, "0012");
}

struct Child {
  pid_t pid = -1;
};

base::Error startError(const std::vector<std::string>& argv, int err) {
  if (err == ENOENT) return base::Errorf("exec: %q: executable file not found in $PATH", argv[0]);
  return base::Errorf("fork/exec %s: %s", argv[0], std::strerror(err));
}

// Waits for the child within the limit; kills it when the limit passes.
base::Error waitChild(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0) return base::Error();
        return base::Errorf("exit status %d", WEXITSTATUS(status));
      }
      if (WIFSIGNALED(status)) return base::Errorf("signal: %s", strsignal(WTERMSIG(status)));
      return base::Error::New("child ended abnormally");
    }
    if (r < 0 && errno != EINTR) return base::Errorf("wait: %s", std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return base::Errorf("killed after %d s", static_cast<int>(kCommandLimit.count()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

base::Result<pid_t> spawn(const std::vector<std::string>& argv, posix_spawn_file_actions_t* actions) {
  if (argv.empty()) return base::Error::New("exec: no command");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int err = ::posix_spawnp(&pid, args[0], actions, nullptr, args.data(), environ);
  if (err != 0) return startError(argv, err);
  return pid;
}

}  // namespace

base::Error runCommand(const std::vector<std::string>& argv) {
  ASSIGN_OR_RETURN(pid_t pid, spawn(argv, nullptr));
  return waitChild(pid, std::chrono::steady_clock::now() + kCommandLimit);
}

base::Result<std::string> commandOutput(const std::vector<std::string>& argv) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  auto pid = spawn(argv, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(p[1]);
  if (!pid.ok()) {
    ::close(p[0]);
    return pid.error();
  }
  auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
  std::string out;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{p[0], POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  RETURN_IF_ERROR(waitChild(*pid, deadline));
  return out;
}

std::string classifyProtocol(const std::string& driver, const Properties& props) {
  if (isUSBFD(props)) return ProtocolCANFD;
  if (driver == "gs_usb") return ProtocolCANFD;
  if (driver == "peak_usb" && isPeakUSBFDID(props)) return ProtocolCANFD;
  if (driver == "peak_usb") return ProtocolCAN;
  return "";
}

base::Result<Result> discover(const System& sys) {
  std::string pattern = (fs::path(sys.SysfsRoot) / "class/net/can*").string();
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> paths;
  if (rc == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  if (rc != 0 && rc != GLOB_NOMATCH) return base::Errorf("match %s: glob failed (%d)", pattern, rc);
  std::sort(paths.begin(), paths.end());

  Result result;
  for (const auto& p : paths) {
    fs::path path(p);
    std::string name = path.filename().string();
    std::error_code ec;
    fs::path devDir = fs::canonical(path / "device", ec);
    if (ec) continue;
    std::string driver = readDriver(devDir);
    Properties props = readUdevProperties(devDir, sys);
    Properties usb;
    readUSBDeviceProperties(devDir, &usb);
    for (auto& [k, v] : usb) props[k] = v;
    std::string protocol = classifyProtocol(driver, props);
    if (protocol.empty()) continue;
    Adapter a{name, driver, protocol, props.count("ID_PATH") ? props["ID_PATH"] : ""};
    (protocol == ProtocolCANFD ? result.CANFD : result.CAN).push_back(std::move(a));
  }
  return result;
}

std::vector<std::vector<std::string>> initCAN(const std::string& i) {
  return {
      {"ip", "link", "set", i, "down"},
      {"ip", "link", "set", i, "type", "can", "bitrate", "1000000"},
      {"ip", "link", "set", i, "txqueuelen", "1000"},
      {"ip", "link", "set", i, "up"},
  };
}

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
    if (auto err = run(c); err) return base::Errorf("%s failed: %w", joinWords(c), err);
  }
  return base::Error();
}

base::Result<Result> Scan(const System& sys) { return discover(sys); }

base::Result<Result> AutoInit(const System& sys) {
  ASSIGN_OR_RETURN(Result r, discover(sys));
  for (const auto& a : r.CANFD) {
    if (auto err = runCmds(initCANFD(a.IfName), sys); err) return base::Errorf("init CANFD %s failed: %w", a.IfName, err);
  }
  for (const auto& a : r.CAN) {
    if (auto err = runCmds(initCAN(a.IfName), sys); err) return base::Errorf("init CAN %s failed: %w", a.IfName, err);
  }
  return r;
}

base::Error Down(const std::string& iface, const System& sys) {
  if (iface.empty()) return base::Error::New("SocketCAN 接口名为空");
  return runCmds({{"ip", "link", "set", iface, "down"}}, sys);
}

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
    struct stat st{};
    if (::stat(c.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    std::error_code ec;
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
