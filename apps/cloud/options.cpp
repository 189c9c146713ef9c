#include "options.h"

#include <string_view>

namespace cloudapp {

namespace {

struct Flag {
  const char* name;
  const char* help;
  bool boolean;
  const char* def;
};

const Flag kFlags[] = {
    {"addr", "云服务监听地址", false, ":8090"},
    {"allowed-origins", "允许访问云 API 的 Origin，多个值用逗号分隔", false,
     "capacitor://localhost,ionic://localhost,http://localhost,https://localhost"},
    {"data", "云服务数据目录", false, "./cloud-data"},
    {"database", "云服务 PostgreSQL 数据库地址 (postgres://...)，为空时使用数据目录中的 cloud.db", false, ""},
    {"debug", "开启 debug 日志", true, ""},
    {"metrics-addr", "Prometheus 指标的独立监听地址（如 127.0.0.1:9090），为空时不提供指标", false, ""},
    {"nats", "多节点部署时连接的 NATS 地址 (nats://...)，为空时为单节点", false, ""},
    {"reset-password", "为该用户签发一次性密码重置码并退出（需先停止使用同一 SQLite 数据目录的服务）", false, ""},
};

bool parseBool(std::string_view v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") {
    out = true;
    return true;
  }
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string Usage() {
  std::string u = "Usage of cloud:\n";
  for (const auto& f : kFlags) {
    u += "  -";
    u += f.name;
    if (!f.boolean) u += " string";
    u += "\n    \t";
    u += f.help;
    // Like Go's flag package: an empty default is not shown.
    if (!f.boolean && *f.def) {
      u += " (default \"";
      u += f.def;
      u += "\")";
    }
    u += "\n";
  }
  return u;
}

ParseOutcome ParseOptions(const std::vector<std::string>& args) {
  ParseOutcome out;
  auto fail = [&](const std::string& why) {
    out.kind = ParseOutcome::Kind::kError;
    out.diagnostics = why + "\n" + Usage();
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (a.size() == dashes) {
      if (dashes == 2) break;  // "--" ends the options
      return fail("bad flag syntax: " + std::string(a));
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + std::string(a));
    std::string name(body.substr(0, body.find('=')));
    bool hasValue = body.find('=') != std::string_view::npos;
    std::string value = hasValue ? std::string(body.substr(body.find('=') + 1)) : "";
    if (name == "h" || name == "help") {
      out.kind = ParseOutcome::Kind::kHelp;
      out.diagnostics = Usage();
      return out;
    }
    const Flag* flag = nullptr;
    for (const auto& f : kFlags) {
      if (name == f.name) flag = &f;
    }
    if (!flag) return fail("flag provided but not defined: -" + name);
    if (flag->boolean) {
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        return fail("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      out.options.debug = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "addr") out.options.addr = value;
    if (name == "data") out.options.data = value;
    if (name == "database") out.options.database = value;
    if (name == "nats") out.options.nats = value;
    if (name == "metrics-addr") out.options.metricsAddr = value;
    if (name == "reset-password") out.options.resetPassword = value;
    if (name == "allowed-origins") out.options.allowedOrigins = value;
  }
  return out;
}

}  // namespace cloudapp
