// TLS settings of the console listener.
#pragma once

#include <string>

#include "base/result.h"

namespace dashboard {

// The SHA-256 digest of the certificate in the first PEM block of the file at
// `path`, as 64 lower-case hex digits. Clients pin the controller by this
// value, so it is taken over the certificate's DER bytes exactly as stored.
// Fails with "未找到 PEM CERTIFICATE" when the first block is missing or is
// not a certificate; read and parse errors are passed on.
base::Result<std::string> certificateFingerprint(const std::string& path);

struct TLSSettings {
  bool enabled = false;
  std::string fingerprint;  // empty when TLS is off
};

// Checks the pair of TLS options before anything else starts. On failure the
// error's text is the complete line for standard error (without the line
// feed); the program then ends with status 2.
base::Result<TLSSettings> CheckTLSOptions(const std::string& certPath, const std::string& keyPath);

}  // namespace dashboard
