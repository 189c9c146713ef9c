#include "canlog/canlog.h"

#include <cstdio>
#include <ctime>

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

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  tm local{};
  localtime_r(&tt, &local);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = local.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[32];
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    snprintf(z, sizeof z, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += z;
  }
  return out;
}

bool ParseTime(const std::string& s, std::chrono::system_clock::time_point* out) {
  using namespace std::chrono;
  int Y, M, D, h, m, sec;
  int n = 0;
  if (sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &n) != 6 || n != 19) return false;
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        frac = frac * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return false;
    for (; digits < 9; ++digits) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) return false;
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return false;
  }
  if (i != s.size()) return false;
  auto days = sys_days(year_month_day(year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))));
  auto tp = time_point_cast<nanoseconds>(days) + hours(h) + minutes(m) + seconds(sec) + nanoseconds(frac) -
            seconds(offset);
  *out = time_point_cast<system_clock::duration>(tp);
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
