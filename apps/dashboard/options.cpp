#include "dashboard/options.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <variant>

#include "base/duration.h"
#include "base/files.h"
#include "base/format.h"

namespace dashboard {

namespace {

using StringField = std::string Options::*;
using BoolField = bool Options::*;
using DurationField = std::chrono::nanoseconds Options::*;

struct FlagDef {
  std::string_view name;
  std::variant<StringField, BoolField, DurationField> field;
  std::string_view help;
};

// Kept in name order: the usage text lists the options this way.
const FlagDef kFlags[] = {
    {"addr", &Options::addr, "HTTP 监听地址"},
    {"advertise", &Options::advertise, "通过 mDNS 广播控制服务"},
    {"allowed-hosts", &Options::allowedHosts,
     "额外允许的访问主机名（Host 头），逗号分隔；IP 地址、localhost、.local 名称和本机主机名总是允许"},
    {"allowed-origins", &Options::allowedOrigins, "允许跨域访问的 App Origin，逗号分隔"},
    {"ble-provisioning", &Options::bleProvisioning, "启动 BlueZ BLE 无屏配网服务（Linux）"},
    {"ble-window", &Options::bleWindow, "每次启动开放 BLE 配网的时长，0 表示持续开放"},
    {"can", &Options::can,
     "按名称打开的 SocketCAN 网口，逗号分隔（例如 can0,vcan0）；指定后不再自动发现 USB CAN 适配器"},
    {"cloud-enrollment-code", &Options::cloudEnrollmentCode, "一次性云端设备接入码（成功后不再需要）"},
    {"cloud-url", &Options::cloudURL, "云服务地址（配置后控制器主动建立出站连接）"},
    {"data", &Options::data, "运行时数据目录(手势库等)"},
    {"debug", &Options::debug, "开启 debug 日志"},
    {"minicanfd-lib", &Options::minicanfdLib, "MiniCANFD 动态库路径（Linux libcanbus.so / Windows HCanbus.dll）"},
    {"name", &Options::name, "局域网发现显示的控制服务名称"},
    {"simulate", &Options::simulate, "启动模拟灵巧手，无需硬件即可体验（例如 R2:left,T8:right）"},
    {"slcan", &Options::slcan, "Windows SLCAN-FD 串口，多个端口用逗号分隔"},
    {"tls-cert", &Options::tlsCert, "HTTPS 证书路径（必须同时提供 --tls-key）"},
    {"tls-key", &Options::tlsKey, "HTTPS 私钥路径（必须同时提供 --tls-cert）"},
};

const FlagDef* FindFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// strconv.ParseBool's spellings.
bool ParseBool(std::string_view s, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  return false;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

EnvLookup ProcessEnv() {
  return [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
  };
}

HostnameLookup OSHostname() {
  return []() -> base::Result<std::string> {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) {
      return base::ErrnoError("gethostname", "", errno);
    }
    return std::string(buf);
  };
}

bool defaultBLEProvisioning() { return true; }

std::string defaultServiceName(const HostnameLookup& hostname) {
  auto host = hostname();
  if (!host.ok()) return "ZelvixBot Controller";
  const std::string& h = *host;
  if (std::all_of(h.begin(), h.end(), IsBlank)) return "ZelvixBot Controller";
  return "ZelvixBot " + h;
}

Options DefaultOptions(const EnvLookup& env, const std::string& serviceName) {
  Options o;
  o.addr = ":7081";
  o.data = "./data";
  o.slcan = "";
  o.minicanfdLib = env(kEnvMiniCANFDLib);
  o.name = serviceName;
  o.advertise = true;
  o.allowedOrigins = "capacitor://localhost,ionic://localhost,http://localhost,https://localhost";
  o.allowedHosts = "";
  o.tlsCert = "";
  o.tlsKey = "";
  o.cloudURL = env(kEnvCloudURL);
  o.cloudEnrollmentCode = env(kEnvCloudEnrollmentCode);
  o.bleProvisioning = defaultBLEProvisioning();
  o.bleWindow = std::chrono::minutes(15);
  o.debug = false;
  o.simulate = "";
  o.can = "";
  return o;
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, comma - start));
    start = comma + 1;
  }
}

std::string Usage(const Options& defaults) {
  std::string out = "Usage of dashboard:\n";
  for (const auto& f : kFlags) {
    std::string line = "  -";
    line += f.name;
    std::string_view placeholder;
    std::string defaultText;
    if (auto* s = std::get_if<StringField>(&f.field)) {
      placeholder = "string";
      const std::string& v = defaults.*(*s);
      if (!v.empty()) defaultText = " (default " + base::Quote(v) + ")";
    } else if (auto* b = std::get_if<BoolField>(&f.field)) {
      if (defaults.*(*b)) defaultText = " (default true)";
    } else if (auto* d = std::get_if<DurationField>(&f.field)) {
      placeholder = "duration";
      auto v = defaults.*(*d);
      if (v.count() != 0) defaultText = " (default " + base::FormatDuration(v) + ")";
    }
    if (!placeholder.empty()) {
      line += ' ';
      line += placeholder;
    }
    // One-letter booleans share the line with their help, like Go's flag.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.help;
    line += defaultText;
    line += '\n';
    out += line;
  }
  return out;
}

ParseOutcome ParseCommandLine(const std::vector<std::string>& args, const Options& defaults) {
  ParseOutcome r;
  r.options = defaults;
  Options& o = r.options;
  auto fail = [&](std::string msg) {
    r.kind = ParseOutcome::Kind::kError;
    r.diagnostics = msg + "\n" + Usage(defaults);
    return r;
  };

  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-option argument
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + s);
    }
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    const FlagDef* f = FindFlag(name);
    if (!f) {
      if (name == "help" || name == "h") {
        r.kind = ParseOutcome::Kind::kHelp;
        r.diagnostics = Usage(defaults);
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (auto* b = std::get_if<BoolField>(&f->field)) {
      // A boolean never takes the next argument as its value.
      bool v = true;
      if (hasValue && !ParseBool(value, &v)) {
        return fail(base::Sprintf("invalid boolean value %q for -%s: parse error", value, name));
      }
      o.*(*b) = v;
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    if (auto* str = std::get_if<StringField>(&f->field)) {
      o.*(*str) = value;
    } else if (auto* d = std::get_if<DurationField>(&f->field)) {
      auto parsed = base::ParseDuration(value);
      if (!parsed.ok()) {
        return fail(base::Sprintf("invalid value %q for flag -%s: parse error", value, name));
      }
      o.*(*d) = *parsed;
    }
  }
  if (i < args.size()) return fail("unexpected argument: " + args[i]);
  return r;
}

}  // namespace dashboard
