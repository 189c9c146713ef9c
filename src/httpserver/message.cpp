// Headers, requests and buffered responses: everything that does not touch
// a socket.
#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>

#include "base/strings.h"
#include "httpserver/mux.h"
#include "httpserver/server.h"
#include "httpserver/upgrade.h"

namespace httpserver {

const base::Error ErrBodyTooLarge = base::Error::New("http: request body too large");

std::string Headers::Get(std::string_view key) const {
  for (const auto& [k, v] : entries_) {
    if (base::EqualFoldASCII(k, key)) return v;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (base::EqualFoldASCII(k, key)) out.push_back(v);
  }
  return out;
}

bool Headers::Has(std::string_view key) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return base::EqualFoldASCII(e.first, key); });
}

void Headers::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Headers::Add(std::string_view key, std::string_view value) { entries_.emplace_back(key, value); }

void Headers::Del(std::string_view key) {
  std::erase_if(entries_, [&](const Entry& e) { return base::EqualFoldASCII(e.first, key); });
}

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; '+' is a blank only in query components.
bool unescape(std::string_view s, bool query, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = unhex(s[i + 1]);
      int lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

bool PathUnescape(std::string_view s, std::string& out) { return unescape(s, false, out); }

std::string Request::PathValue(std::string_view name) const {
  auto it = pathParams.find(std::string(name));
  return it == pathParams.end() ? std::string() : it->second;
}

std::string Request::QueryValue(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string k, v;
    if (!unescape(part.substr(0, eq), true, k)) continue;
    if (k != key) continue;
    if (eq != std::string_view::npos && !unescape(part.substr(eq + 1), true, v)) continue;
    return v;
  }
  return "";
}

std::unique_ptr<UpgradedConnection> Request::Hijack() {
  if (hijacked_ || !hijacker_) return nullptr;
  auto c = hijacker_();
  if (c) hijacked_ = true;
  return c;
}

bool ParseTarget(Request& req) {
  std::string_view t = req.target;
  if (t.empty()) return false;
  for (char c : t) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  if (t == "*") {
    req.rawPath = req.path = "*";
    req.rawQuery.clear();
    return true;
  }
  if (t.front() != '/') {
    // absolute-form: scheme "://" authority path
    size_t sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    std::string_view rest = t.substr(sep + 3);
    size_t slash = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, slash);
    if (!authority.empty()) req.host = std::string(authority);
    t = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (t.front() == '?') {
      req.rawPath = "/";
      req.rawQuery = std::string(t.substr(1));
      req.path = "/";
      return true;
    }
  }
  size_t q = t.find('?');
  req.rawPath = std::string(t.substr(0, q));
  req.rawQuery = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  return unescape(req.rawPath, false, req.path);
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  auto& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body.push_back('\n');
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

void ResponseRecorder::WriteHeader(int status) {
  if (wroteHeader_) return;
  wroteHeader_ = true;
  status_ = status;
  sent_ = header_;
}

void ResponseRecorder::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  body_.append(data);
}

namespace {

bool bodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace

BufferedResponse ResponseRecorder::Finish(std::string_view method) {
  if (!wroteHeader_) WriteHeader(200);
  BufferedResponse out;
  out.status = status_;
  out.headers = sent_;
  if (bodyAllowed(status_)) {
    if (!out.headers.Has("Content-Type") && !body_.empty() && !out.headers.Has("Transfer-Encoding")) {
      out.headers.Set("Content-Type", DetectContentType(body_));
    }
    if (!out.headers.Has("Content-Length")) {
      // HEAD answers announce what GET would send; a handler that wrote no
      // body for HEAD and set no length leaves the length unknown.
      if (method != "HEAD" || !body_.empty()) {
        out.headers.Set("Content-Length", std::to_string(body_.size()));
      }
    }
    if (method != "HEAD") out.body = std::move(body_);
  } else {
    out.headers.Del("Content-Length");
    out.headers.Del("Transfer-Encoding");
  }
  if (!out.headers.Has("Date")) out.headers.Set("Date", httpDate());
  body_.clear();
  return out;
}

BufferedResponse ServeInMemory(const Handler& handler, Request& req) {
  if (req.path.empty() && !req.target.empty()) ParseTarget(req);
  if (req.host.empty()) req.host = req.headers.Get("Host");
  if (!req.ctx) req.ctx = base::Context::Background();
  ResponseRecorder rec;
  try {
    handler(rec, req);
  } catch (const std::exception& e) {
    ResponseRecorder failed;
    Error(failed, "Internal Server Error", 500);
    return failed.Finish(req.method);
  }
  return rec.Finish(req.method);
}

}  // namespace httpserver
