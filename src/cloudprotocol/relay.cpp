#include "cloudprotocol/protocol.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace cloudprotocol {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescapePath(std::string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return true;
}

bool hasDotSegment(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view seg = path.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

constexpr std::string_view kTrees[] = {"/api/models", "/api/devices", "/api/gestures", "/api/dances"};
// A single route, not a tree: nothing below it is relayed.
constexpr std::string_view kStop = "/api/stop";

}  // namespace

bool RelayPathAllowed(std::string_view target) {
  if (target.empty() || target.front() != '/') return false;
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  std::string_view raw = target.substr(0, target.find('?'));
  std::string path;
  if (!unescapePath(raw, path)) return false;
  // Checked on both forms: an escaped dot segment is still one to a server
  // that decodes before it resolves.
  if (hasDotSegment(raw) || hasDotSegment(path)) return false;
  if (path == kStop) return true;
  for (std::string_view tree : kTrees) {
    if (path.size() < tree.size() || path.compare(0, tree.size(), tree) != 0) continue;
    if (path.size() == tree.size() || path[tree.size()] == '/') return true;
  }
  return false;
}

bool IsStopRequest(std::string_view method, std::string_view target) {
  const bool post = method == "POST";
  if (!post && method != "GET") return false;
  std::string_view raw = target.substr(0, target.find('?'));
  if (raw.empty() || raw.front() != '/') return false;
  std::vector<std::string> segs;
  size_t start = 1;
  while (start <= raw.size()) {
    size_t end = raw.find('/', start);
    if (end == std::string_view::npos) end = raw.size();
    std::string seg;
    if (!unescapePath(raw.substr(start, end - start), seg)) return false;
    segs.push_back(std::move(seg));
    start = end + 1;
  }
  auto is = [&](std::initializer_list<std::string_view> want) {
    if (segs.size() != want.size()) return false;
    size_t i = 0;
    for (std::string_view w : want) {
      if (!w.empty() && segs[i] != w) return false;
      if (w.empty() && (segs[i].empty() || segs[i].find('/') != std::string::npos)) return false;
      ++i;
    }
    return true;
  };
  if (is({"api", "stop"})) return true;
  if (!post) return false;
  return is({"api", "dances", "stop"}) || is({"api", "devices", "", "gestures", "stop"});
}

std::string FormatRequestID(uint64_t n) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (n == 0) return "0";
  char buf[16];
  size_t i = sizeof buf;
  while (n > 0) {
    buf[--i] = kDigits[n % 36];
    n /= 36;
  }
  return std::string(buf + i, sizeof buf - i);
}

}  // namespace cloudprotocol
