// The text and time parsers that read what others wrote: RFC 3339 times
// (the cloud store's, the controller identity's and the CAN log's readers
// must agree, and whatever they read must print and read back unchanged),
// durations, base64, the Go-style quoting, UTF-8 repair and trimming, the
// name and message cuts, and both log formats (one record stays one line,
// the cloud's JSON line stays JSON), and CAN log entries in JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "canlog/canlog.h"
#include "cloud/jsonlog.h"
#include "cloud/store.h"
#include "provisioning/session.h"
#include "remote/access.h"

namespace {

size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s, i).second;
  return n;
}

void times(const std::string& s) {
  auto t = base::ParseRFC3339(s);
  std::chrono::system_clock::time_point c;
  auto fromCloud = cloud::ParseTime(s);
  auto fromIdentity = remote::ParseTime(s);
  const bool fromLog = canlog::ParseTime(s, &c);
  if (fromCloud.ok() != t.has_value() || fromIdentity.ok() != t.has_value() || fromLog != t.has_value()) abort();
  if (!t) return;
  if (*fromCloud != *t || *fromIdentity != *t || c != *t) abort();
  for (const std::string& printed : {cloud::FormatTime(*t), remote::FormatTime(*t), canlog::FormatTime(*t)}) {
    auto back = base::ParseRFC3339(printed);
    if (!back || *back != *t) abort();
  }
}

void texts(std::string_view s) {
  const std::string valid = base::ToValidUTF8(s);
  if (!base::ValidUTF8(valid) || base::ToValidUTF8(valid) != valid) abort();
  if (base::ValidUTF8(s) != (valid == s)) abort();

  const std::string q = base::Quote(s);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"' || !base::ValidUTF8(q)) abort();
  for (char c : q) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) abort();  // controls are escaped
  }

  const std::string_view trimmed = base::TrimSpace(s);
  if (trimmed.size() > s.size() || s.find(trimmed) == std::string_view::npos) abort();

  const std::string compact = provisioning::CompactMessage(s);
  if (!base::ValidUTF8(compact) || runes(compact) > 160) abort();

  const std::string name = remote::NormalizeName(s, "Mobile client");
  if (name.empty() || !base::ValidUTF8(name) || runes(name) > 64) abort();

  if (auto d = base::ParseDuration(s); d.ok()) {
    auto back = base::ParseDuration(base::FormatDuration(*d));
    if (!back.ok() || *back != *d) abort();
  }
  if (auto b = base::Base64Decode(s); b.ok()) {
    auto back = base::Base64Decode(base::Base64Encode(*b));
    if (!back.ok() || *back != *b) abort();
  }
  const std::string user = cloud::NormalizeUsername(s);
  if (cloud::ValidateUsername(user).ok()) {
    if (user.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._@+-") != std::string::npos) abort();
  }
}

void logs(std::string_view s) {
  std::string line;
  base::Logger log(base::Level::kDebug, [&](std::string_view l) { line.assign(l); });
  log.Info(s, {{"name", s}, {"err", base::Error::New(std::string(s))}});
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) abort();
  if (!base::ValidUTF8(line)) abort();
  const std::string json = cloud::RecordToJSON(line);
  if (json.empty() || json.back() != '\n' || json.find('\n') != json.size() - 1) abort();
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object() || !j.contains("msg")) abort();
  // Any line at all becomes a JSON record.
  auto raw = nlohmann::json::parse(cloud::RecordToJSON(s), nullptr, false);
  if (!raw.is_object()) abort();
}

void entries(std::string_view s) {
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded()) return;
  canlog::Entry e;
  try {
    e = j.get<canlog::Entry>();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  std::string out;
  canlog::AppendJSON(out, e);
  auto again = nlohmann::json::parse(out, nullptr, false);
  if (again.is_discarded()) abort();
  canlog::Entry back;
  try {
    back = again.get<canlog::Entry>();
  } catch (const nlohmann::json::exception&) {
    abort();
  }
  if (!(back == e)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string s(reinterpret_cast<const char*>(data), size);
  times(s);
  texts(s);
  logs(s);
  entries(s);
  return 0;
}
