// Static files from an embedded tree, with the conditional and range rules
// browsers rely on for caching and media seeking.
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/format.h"
#include "base/paths.h"
#include "base/strings.h"
#include "httpserver/mux.h"

namespace httpserver {

namespace {

// path.Clean for slash-separated paths.
std::string cleanPath(std::string_view p) {
  bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t s = p.rfind('/');
  return std::string(s == std::string_view::npos ? p : p.substr(s + 1));
}

void localRedirect(ResponseWriter& w, Request& r, std::string newPath) {
  if (!r.rawQuery.empty()) newPath += "?" + r.rawQuery;
  w.Header().Set("Location", newPath);
  w.WriteHeader(301);
}

// One entity tag of a list ("*", W/"x", "y").
bool etagListMatches(std::string_view list, std::string_view etag, bool weak) {
  while (true) {
    list = base::TrimSpace(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    bool isWeak = list.substr(0, 2) == "W/";
    std::string_view rest = isWeak ? list.substr(2) : list;
    if (rest.empty() || rest.front() != '"') return false;
    size_t end = rest.find('"', 1);
    if (end == std::string_view::npos) return false;
    std::string_view tag = rest.substr(0, end + 1);
    std::string_view mine = etag.substr(0, 2) == "W/" ? etag.substr(2) : etag;
    if (tag == mine && (weak || (!isWeak && etag.substr(0, 2) != "W/"))) return true;
    list = rest.substr(end + 1);
  }
}

struct ByteRange {
  uint64_t start, length;
};

// Parses "bytes=a-b,c-d"; nullopt for a malformed header, an empty list
// when nothing overlaps the content.
std::optional<std::vector<ByteRange>> parseRange(std::string_view s, uint64_t size, bool& noOverlap) {
  noOverlap = false;
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  s.remove_prefix(kPrefix.size());
  std::vector<ByteRange> out;
  bool sawOverlap = false;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view ra = base::TrimSpace(s.substr(0, comma));
    s = comma == std::string_view::npos ? std::string_view() : s.substr(comma + 1);
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = base::TrimSpace(ra.substr(0, dash)), b = base::TrimSpace(ra.substr(dash + 1));
    auto num = [](std::string_view t, uint64_t& v) {
      if (t.empty() || t.size() > 19) return false;
      v = 0;
      for (char c : t) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      return true;
    };
    ByteRange r{};
    if (a.empty()) {
      // suffix: the last b bytes
      uint64_t n;
      if (b.empty() || !num(b, n)) return std::nullopt;
      if (n == 0) continue;
      n = std::min(n, size);
      r.start = size - n;
      r.length = n;
    } else {
      uint64_t i;
      if (!num(a, i)) return std::nullopt;
      if (i >= size) continue;  // does not overlap
      r.start = i;
      if (b.empty()) {
        r.length = size - i;
      } else {
        uint64_t j;
        if (!num(b, j) || j < i) return std::nullopt;
        if (j >= size) j = size - 1;
        r.length = j - i + 1;
      }
    }
    sawOverlap = true;
    out.push_back(r);
  }
  if (!sawOverlap) noOverlap = true;
  return out;
}

}  // namespace

std::string ContentTypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext = base::ToLowerASCII(name.substr(dot));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".md", "text/markdown; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".tflite", "application/octet-stream"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

std::string DetectContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
  std::string start = base::ToLowerASCII(head.substr(i, 16));
  if (start.rfind("<!doctype html", 0) == 0 || start.rfind("<html", 0) == 0 || start.rfind("<head", 0) == 0 ||
      start.rfind("<body", 0) == 0) {
    return "text/html; charset=utf-8";
  }
  if (head.substr(0, 4) == std::string_view("%PDF")) return "application/pdf";
  if (head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  for (unsigned char c : head) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x0c && c != 0x1b) || c == 0x7f) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

FileServer::FileServer(base::EmbeddedFS tree) : tree_(std::move(tree)) {}

const std::string& FileServer::etagOf(const std::string& name, std::string_view data) const {
  std::lock_guard lk(mu_);
  auto it = etags_.find(name);
  if (it != etags_.end()) return it->second;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int i = 0; i < 12; ++i) {
    tag.push_back(kHex[digest[i] >> 4]);
    tag.push_back(kHex[digest[i] & 15]);
  }
  tag.push_back('"');
  return etags_.emplace(name, std::move(tag)).first->second;
}

void FileServer::ServeHTTP(ResponseWriter& w, Request& r) const {
  std::string upath = r.path;
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
  std::string cleaned = cleanPath(upath);

  constexpr std::string_view kIndex = "/index.html";
  if (r.path.size() >= kIndex.size() && r.path.compare(r.path.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
    localRedirect(w, r, "./");
    return;
  }
  std::string name = cleaned == "/" ? "." : cleaned.substr(1);
  if (!base::ValidPath(name)) {
    NotFound(w, r);
    return;
  }
  if (tree_.IsDir(name)) {
    if (upath.back() != '/') {
      localRedirect(w, r, baseName(upath) + "/");
      return;
    }
    std::string index = name == "." ? "index.html" : name + "/index.html";
    if (auto data = tree_.ReadFile(index); data.ok()) {
      serveFile(w, r, index, *data);
      return;
    }
    auto entries = tree_.ReadDir(name);
    if (!entries.ok()) {
      NotFound(w, r);
      return;
    }
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : *entries) {
      std::string n = e.name + (e.isDir ? "/" : "");
      body += "<a href=\"" + n + "\">" + n + "</a>\n";
    }
    body += "</pre>\n";
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Write(body);
    return;
  }
  auto data = tree_.ReadFile(name);
  if (!data.ok()) {
    NotFound(w, r);
    return;
  }
  if (upath.back() == '/') {
    localRedirect(w, r, "../" + baseName(upath));
    return;
  }
  serveFile(w, r, name, *data);
}

void FileServer::serveFile(ResponseWriter& w, Request& r, const std::string& name, std::string_view data) const {
  auto& h = w.Header();
  const std::string& etag = etagOf(name, data);
  h.Set("Etag", etag);

  // Preconditions, in the order of RFC 9110 section 13.2.2.
  std::string im = r.headers.Get("If-Match");
  if (!im.empty() && !etagListMatches(im, etag, false)) {
    w.WriteHeader(412);
    return;
  }
  std::string inm = r.headers.Get("If-None-Match");
  if (!inm.empty() && etagListMatches(inm, etag, true)) {
    if (r.method == "GET" || r.method == "HEAD") {
      h.Del("Content-Type");
      h.Del("Content-Length");
      w.WriteHeader(304);
    } else {
      w.WriteHeader(412);
    }
    return;
  }

  std::string ctype = ContentTypeByExtension(name);
  if (ctype.empty()) ctype = DetectContentType(data);
  if (!h.Has("Content-Type")) h.Set("Content-Type", ctype);
  h.Set("Accept-Ranges", "bytes");

  const uint64_t size = data.size();
  std::string rangeHdr = r.headers.Get("Range");
  if (!rangeHdr.empty() && (r.method == "GET" || r.method == "HEAD")) {
    std::string ifRange = r.headers.Get("If-Range");
    bool useRange = ifRange.empty() || (ifRange.front() == '"' && ifRange == etag);
    if (useRange) {
      bool noOverlap = false;
      auto ranges = parseRange(rangeHdr, size, noOverlap);
      if (!ranges || noOverlap) {
        if (noOverlap) {
          h.Set("Content-Range", "bytes */" + std::to_string(size));
        }
        if (!ranges) {
          Error(w, "invalid range", 416);
          return;
        }
        Error(w, "invalid range: failed to overlap", 416);
        return;
      }
      uint64_t total = 0;
      for (const auto& rg : *ranges) total += rg.length;
      // One range is answered as a part; several (rare outside download
      // managers) get the whole file, which the protocol allows.
      if (ranges->size() == 1 && total <= size) {
        const auto& rg = ranges->front();
        h.Set("Content-Range", "bytes " + std::to_string(rg.start) + "-" + std::to_string(rg.start + rg.length - 1) +
                                   "/" + std::to_string(size));
        h.Set("Content-Length", std::to_string(rg.length));
        w.WriteHeader(206);
        if (r.method != "HEAD") w.Write(data.substr(rg.start, rg.length));
        return;
      }
    }
  }
  h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  if (r.method != "HEAD") w.Write(data);
}

SinglePageApp::SinglePageApp(base::EmbeddedFS tree) : files_(std::move(tree)) {}

void SinglePageApp::ServeHTTP(ResponseWriter& w, Request& r) const {
  // The console holds buttons that move hands: no other site may frame it
  // (to make a user click them unawares), and it runs only its own files.
  w.Header().Set("X-Frame-Options", "DENY");
  w.Header().Set("Content-Security-Policy", kConsoleSecurityPolicy);
  std::string_view name = r.path;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  const auto& tree = files_.Tree();
  if (base::ValidPath(name) && (tree.IsFile(name) || tree.IsDir(name))) {
    // The build names every file under assets/ after its content, so a
    // browser may keep it for good; everything else (the page, the vendored
    // tracking files) is checked against its ETag on each load.
    w.Header().Set("Cache-Control", name.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    files_.ServeHTTP(w, r);
    return;
  }
  if (name.find('.') != std::string_view::npos || name.starts_with("assets/") || name.starts_with("vendor/")) {
    NotFound(w, r);
    return;
  }
  // A client-side route of the application: serve its page.
  w.Header().Set("Cache-Control", "no-cache");
  Request page = r;
  page.path = "/";
  page.rawPath = "/";
  files_.ServeHTTP(w, page);
}

Handler UnmatchedAPIHandler(const ServeMux& mux, FailureWriter fail) {
  return [&mux, fail = std::move(fail)](ResponseWriter& w, Request& r) {
    std::vector<std::string> allow = mux.MethodsFor(r);
    if (allow.empty()) {
      fail(w, 404, "接口不存在: " + r.method + " " + r.path);
      return;
    }
    std::string list;
    for (const auto& m : allow) list += (list.empty() ? "" : ", ") + m;
    w.Header().Set("Allow", list);
    fail(w, 405, "接口不支持此请求方法: " + r.method + " " + r.path);
  };
}

}  // namespace httpserver
