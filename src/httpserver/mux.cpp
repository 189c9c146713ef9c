#include "httpserver/mux.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "base/format.h"

namespace httpserver {

namespace {

// Splits an escaped path "/a/b%2Fc/" into {"a", "b%2Fc", ""}.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  for (;;) {
    size_t slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

bool methodMatches(const std::string& routeMethod, std::string_view method) {
  if (routeMethod.empty()) return true;
  if (routeMethod == method) return true;
  return routeMethod == "GET" && method == "HEAD";
}

}  // namespace

base::Error ServeMux::Handle(std::string_view pattern, Handler h) {
  Route rt;
  rt.pattern = std::string(pattern);
  rt.handler = std::move(h);
  std::string_view p = pattern;
  size_t sp = p.find(' ');
  if (sp != std::string_view::npos) {
    rt.method = std::string(p.substr(0, sp));
    p.remove_prefix(sp + 1);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
  }
  if (p.empty() || p.front() != '/') return base::Errorf("mux: pattern %q: path must begin with /", pattern);
  if (p == "/") {
    rt.prefix = true;
  } else {
    auto segs = splitPath(p);
    if (segs.back().empty()) {
      rt.prefix = true;
      segs.pop_back();
    }
    std::set<std::string, std::less<>> names;
    for (auto seg : segs) {
      if (seg.empty()) return base::Errorf("mux: pattern %q: empty segment", pattern);
      Segment s;
      if (seg.front() == '{') {
        if (seg.size() < 3 || seg.back() != '}') return base::Errorf("mux: pattern %q: bad wildcard", pattern);
        s.wildcard = true;
        s.text = std::string(seg.substr(1, seg.size() - 2));
        if (!names.insert(s.text).second) return base::Errorf("mux: pattern %q: duplicate wildcard", pattern);
      } else {
        if (!PathUnescape(seg, s.text)) return base::Errorf("mux: pattern %q: bad escape", pattern);
      }
      rt.segments.push_back(std::move(s));
    }
  }
  for (const auto& r : routes_) {
    if (r.method != rt.method || r.prefix != rt.prefix || r.segments.size() != rt.segments.size()) continue;
    bool same = true;
    for (size_t i = 0; i < r.segments.size() && same; ++i) {
      same = r.segments[i].wildcard == rt.segments[i].wildcard &&
             (r.segments[i].wildcard || r.segments[i].text == rt.segments[i].text);
    }
    if (same) return base::Errorf("mux: pattern %q conflicts with %q", pattern, r.pattern);
  }
  routes_.push_back(std::move(rt));
  return {};
}

void ServeMux::HandleOrDie(std::string_view pattern, Handler h) {
  if (auto err = Handle(pattern, std::move(h)); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.Text().c_str());
    std::abort();
  }
}

bool ServeMux::matchPath(const Route& rt, const std::vector<std::string_view>& segs,
                         std::map<std::string, std::string>* params) const {
  // A prefix pattern "/a/" matches "/a/" and everything below; segs of
  // "/a/" are {"a", ""}.
  if (rt.prefix) {
    if (segs.size() < rt.segments.size() + 1) return false;
  } else if (segs.size() != rt.segments.size()) {
    return false;
  }
  std::string decoded;
  for (size_t i = 0; i < rt.segments.size(); ++i) {
    const auto& s = rt.segments[i];
    if (!PathUnescape(segs[i], decoded)) return false;
    if (s.wildcard) {
      if (decoded.empty()) return false;
      if (params) (*params)[s.text] = decoded;
    } else if (decoded != s.text) {
      return false;
    }
  }
  return true;
}

bool ServeMux::moreSpecific(const Route& a, const Route& b) {
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    if (a.segments[i].wildcard != b.segments[i].wildcard) return !a.segments[i].wildcard;
  }
  if (a.prefix != b.prefix) return !a.prefix;
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  if (a.method.empty() != b.method.empty()) return !a.method.empty();
  // An exact method beats GET's implicit HEAD.
  return false;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string_view raw = r.rawPath.empty() ? std::string_view(r.path) : std::string_view(r.rawPath);
  auto segs = splitPath(raw);
  const Route* best = nullptr;
  bool pathMatched = false;
  std::set<std::string> allow;
  for (const auto& rt : routes_) {
    if (!matchPath(rt, segs, nullptr)) continue;
    pathMatched = true;
    if (!methodMatches(rt.method, r.method)) {
      if (!rt.method.empty()) {
        allow.insert(rt.method);
        if (rt.method == "GET") allow.insert("HEAD");
      }
      continue;
    }
    if (best == nullptr || moreSpecific(rt, *best) ||
        (!moreSpecific(*best, rt) && rt.method == r.method && best->method != r.method)) {
      best = &rt;
    }
  }
  if (best == nullptr) {
    if (pathMatched && !allow.empty()) {
      std::string list;
      for (const auto& m : allow) list += (list.empty() ? "" : ", ") + m;
      w.Header().Set("Allow", list);
      Error(w, "Method Not Allowed", 405);
      return;
    }
    NotFound(w, r);
    return;
  }
  r.pathParams.clear();
  matchPath(*best, segs, &r.pathParams);
  r.pattern = best->pattern;
  best->handler(w, r);
}

std::vector<std::string> ServeMux::MethodsFor(const Request& r) const {
  std::string_view raw = r.rawPath.empty() ? std::string_view(r.path) : std::string_view(r.rawPath);
  auto segs = splitPath(raw);
  std::set<std::string> methods;
  for (const auto& rt : routes_) {
    if (rt.method.empty() || !matchPath(rt, segs, nullptr)) continue;
    methods.insert(rt.method);
    if (rt.method == "GET") methods.insert("HEAD");
  }
  return {methods.begin(), methods.end()};
}

Handler ServeMux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

}  // namespace httpserver
