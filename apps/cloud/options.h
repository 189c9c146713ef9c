// The command line of the cloud service, read like Go's flag package: one or
// two leading dashes, the value behind '=' or as the next argument, booleans
// only as "--flag" or "--flag=value", "--" or the first non-option argument
// ends the options. "-h"/"--help" ask for the usage text.
#pragma once

#include <string>
#include <vector>

namespace cloudapp {

inline constexpr const char* kEnvBootstrapUsername = "ZELVIX_CLOUD_BOOTSTRAP_USERNAME";
inline constexpr const char* kEnvBootstrapPassword = "ZELVIX_CLOUD_BOOTSTRAP_PASSWORD";

struct Options {
  std::string addr = ":8090";
  std::string data = "./cloud-data";
  // A postgres:// URL (it may hold a password: never logged as it is);
  // empty keeps the SQLite file in data.
  std::string database;
  // NATS server(s) linking several cloud nodes; empty: a single node.
  std::string nats;
  std::string allowedOrigins = "capacitor://localhost,ionic://localhost,http://localhost,https://localhost";
  bool debug = false;
  // Own listener for the Prometheus metrics; empty: none (the default).
  std::string metricsAddr;
  // Recovery on the host: issue a one-time password reset code for this
  // user, print it and exit instead of serving.
  std::string resetPassword;
};

struct ParseOutcome {
  enum class Kind { kOK, kHelp, kError };
  Kind kind = Kind::kOK;
  Options options;
  std::string diagnostics;  // for standard error
};

std::string Usage();
ParseOutcome ParseOptions(const std::vector<std::string>& args);

}  // namespace cloudapp
