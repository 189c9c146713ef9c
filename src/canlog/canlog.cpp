#include "canlog/canlog.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <string_view>

#include "base/json_text.h"
#include "base/rfc3339.h"

namespace canlog {

SinkCell::~SinkCell() = default;

void SinkCell::Set(Sink sink, Listening listening) {
  std::unique_ptr<const target> t;
  if (sink) t = std::make_unique<const target>(target{std::move(sink), std::move(listening)});
  base::MutexLock lock(mu_);
  current_.store(t.get(), std::memory_order_release);
  if (t) kept_.push_back(std::move(t));
}

Emitter NewEmitter(std::shared_ptr<const SinkCell> cell, std::string iface, std::string model) {
  return [cell = std::move(cell), iface = std::move(iface), model = std::move(model)](
             const std::string& dir, uint32_t id, bool ext, std::span<const uint8_t> payload) {
    const SinkCell::target* t = cell->current_.load(std::memory_order_acquire);
    if (!t) return;
    // Asked before anything is built: without a listener a frame costs
    // this question and nothing else.
    if (t->listening && !t->listening()) return;
    static const std::string kTX = DirTX, kRX = DirRX;
    const std::string& d = (dir == "tx") ? kTX : (dir == "rx") ? kRX : dir;
    t->sink(NewEntry(iface, model, d, id, ext, payload));
  };
}

Entry NewEntry(const std::string& iface, const std::string& model, const std::string& dir, uint32_t id, bool ext,
               std::span<const uint8_t> payload) {
  Entry e;
  e.Time = std::chrono::system_clock::now();
  e.Iface = iface;
  e.Model = model;
  e.Dir = dir;
  e.ID = id;
  e.Ext = ext;
  e.DLC = static_cast<int>(payload.size());
  e.Data = hexBytes(payload);
  return e;
}

std::string hexBytes(std::span<const uint8_t> payload) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (payload.empty()) return out;
  out.reserve(payload.size() * 3 - 1);
  for (size_t i = 0; i < payload.size(); ++i) {
    if (i) out += ' ';
    out += kHex[payload[i] >> 4];
    out += kHex[payload[i] & 0xF];
  }
  return out;
}

namespace {

// The part of a time text that changes once a second: the local date and
// clock time and the zone offset. A busy bus logs thousands of frames a
// second, so each thread keeps the last second's text instead of asking for
// the zone on every frame; a changed zone (TZ set again) is noticed through
// the C library's zone globals.
struct secondText {
  int64_t secs = INT64_MIN;
  long zone = 0;
  int daylight = 0;
  const char* zoneName = nullptr;
  char clock[32] = {};  // "2024-03-05T06:07:08"
  size_t clockLen = 0;
  char offset[8] = {};  // "Z" or "+08:00"
  size_t offsetLen = 0;
};

const secondText& textOfSecond(int64_t secs) {
  thread_local secondText cached;
  if (cached.secs == secs && cached.zone == ::timezone && cached.daylight == ::daylight &&
      cached.zoneName == ::tzname[0]) {
    return cached;
  }
  time_t tt = static_cast<time_t>(secs);
  tm local{};
  localtime_r(&tt, &local);
  cached.secs = secs;
  cached.zone = ::timezone;
  cached.daylight = ::daylight;
  cached.zoneName = ::tzname[0];
  cached.clockLen = strftime(cached.clock, sizeof cached.clock, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff;
  if (off == 0) {
    cached.offsetLen = static_cast<size_t>(snprintf(cached.offset, sizeof cached.offset, "Z"));
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    cached.offsetLen = static_cast<size_t>(
        snprintf(cached.offset, sizeof cached.offset, "%c%02ld:%02ld", sign, (off / 3600) % 100, (off % 3600) / 60));
  }
  return cached;
}

void appendTime(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  const secondText& st = textOfSecond(secs);
  out.append(st.clock, st.clockLen);
  if (frac != 0) {
    char f[10];
    int digits = 9;
    for (int i = 8; i >= 0; --i) {
      f[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    while (f[digits - 1] == '0') --digits;
    out += '.';
    out.append(f, static_cast<size_t>(digits));
  }
  out.append(st.offset, st.offsetLen);
}

// A JSON string as the API writes it: quotes, backslashes and control
// characters escaped, and also <, >, & and the two JavaScript line
// separators (so JSON can sit inside HTML); invalid UTF-8 becomes U+FFFD.
void appendString(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  base::AppendHTMLSafeJSON(out, nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void appendUnsigned(std::string& out, uint64_t v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  out.append(p, static_cast<size_t>(end - p));
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  std::string out;
  appendTime(out, t);
  return out;
}

void AppendJSON(std::string& out, const Entry& e) {
  out += "{\"time\":\"";
  appendTime(out, e.Time);
  out += "\",\"iface\":";
  appendString(out, e.Iface);
  if (!e.Model.empty()) {
    out += ",\"model\":";
    appendString(out, e.Model);
  }
  out += ",\"dir\":";
  appendString(out, e.Dir);
  out += ",\"id\":";
  appendUnsigned(out, e.ID);
  out += e.Ext ? ",\"ext\":true" : ",\"ext\":false";
  out += ",\"dlc\":";
  if (e.DLC < 0) {
    out += '-';
    appendUnsigned(out, static_cast<uint64_t>(-static_cast<int64_t>(e.DLC)));
  } else {
    appendUnsigned(out, static_cast<uint64_t>(e.DLC));
  }
  out += ",\"data\":";
  appendString(out, e.Data);
  out += '}';
}

bool ParseTime(const std::string& s, std::chrono::system_clock::time_point* out) {
  auto t = base::ParseRFC3339(s);
  if (!t) return false;
  *out = *t;
  return true;
}

namespace {

template <class J>
void toJSON(J& j, const Entry& e) {
  j = J::object();
  j["time"] = FormatTime(e.Time);
  j["iface"] = e.Iface;
  if (!e.Model.empty()) j["model"] = e.Model;
  j["dir"] = e.Dir;
  j["id"] = e.ID;
  j["ext"] = e.Ext;
  j["dlc"] = e.DLC;
  j["data"] = e.Data;
}

template <class J>
void fromJSON(const J& j, Entry& e) {
  e = Entry{};
  if (!ParseTime(j.at("time").template get<std::string>(), &e.Time)) {
    throw nlohmann::json::other_error::create(501, "invalid RFC 3339 time", nullptr);
  }
  e.Iface = j.at("iface").template get<std::string>();
  if (j.contains("model")) e.Model = j.at("model").template get<std::string>();
  e.Dir = j.at("dir").template get<std::string>();
  e.ID = j.at("id").template get<uint32_t>();
  e.Ext = j.at("ext").template get<bool>();
  e.DLC = j.at("dlc").template get<int>();
  e.Data = j.at("data").template get<std::string>();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Entry& e) { toJSON(j, e); }
void to_json(nlohmann::json& j, const Entry& e) { toJSON(j, e); }
void from_json(const nlohmann::json& j, Entry& e) { fromJSON(j, e); }
void from_json(const nlohmann::ordered_json& j, Entry& e) { fromJSON(j, e); }

}  // namespace canlog
