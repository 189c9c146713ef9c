// Request routing by method and path pattern, and a static file server over
// an embedded tree.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/embedded_fs.h"
#include "base/error.h"
#include "httpserver/server.h"

namespace httpserver {

// Patterns are "[METHOD ]PATH". PATH is made of "/"-separated segments; a
// segment "{name}" matches any one non-empty segment (delivered
// percent-decoded in Request::pathParams). A PATH ending in "/" matches every
// path below it ("/" matches everything). Without a METHOD the pattern
// matches every method; a GET pattern also matches HEAD.
//
// When several patterns match, the more specific wins: comparing segment by
// segment, a literal beats a wildcard, an exact pattern beats a prefix, and a
// pattern with a method beats one without. When no pattern matches the
// request, the answer is 405 (with Allow) if the path matches under another
// method, else a plain 404.
//
// Register everything before serving; matching is then lock-free.
class ServeMux {
 public:
  // Adds a route; fails on a malformed pattern or one registered before.
  base::Error Handle(std::string_view pattern, Handler h);
  // Like Handle, for tables built in code: a bad pattern is a programming
  // error and aborts.
  void HandleOrDie(std::string_view pattern, Handler h);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  Handler AsHandler() const;  // keeps a pointer to *this
  // The methods of the patterns with a method that match the request's path
  // (GET brings HEAD), sorted: what an Allow header lists. Patterns without
  // a method are left out.
  std::vector<std::string> MethodsFor(const Request& r) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: any
    std::vector<Segment> segments;
    bool prefix = false;  // ends with "/"
    Handler handler;
  };
  bool matchPath(const Route& rt, const std::vector<std::string_view>& segs,
                 std::map<std::string, std::string>* params) const;
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

// Content type of a file name by its extension ("" when unknown).
std::string ContentTypeByExtension(std::string_view name);
// Go's sniffing in short: HTML, text or octet-stream.
std::string DetectContentType(std::string_view data);

// Serves files of an embedded tree: Content-Type from the extension (sniffed
// when unknown), strong ETags with If-None-Match / If-Match, single byte
// ranges with If-Range, "index.html" for directories, redirects of
// ".../index.html" to ".../" and of directories to their "/" form, and a
// plain 404 for missing names. Thread-safe after construction.
class FileServer {
 public:
  explicit FileServer(base::EmbeddedFS tree);
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  const base::EmbeddedFS& Tree() const { return tree_; }

 private:
  void serveFile(ResponseWriter& w, Request& r, const std::string& name, std::string_view data) const;
  const std::string& etagOf(const std::string& name, std::string_view data) const;

  base::EmbeddedFS tree_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::string> etags_;  // guarded by mu_
};

// The web console as both programs serve it: a file of the tree is served
// as it is; a missing name that looks like a file (a "." anywhere, or below
// "assets/" or "vendor/") gets the plain 404; anything else is a client-side
// route of the application and gets "index.html" with 200.
//
// Every answer carries X-Frame-Options "DENY" and the policy below: scripts,
// styles and connections from the console's own origin only (its API and
// event stream; 'self' covers ws: and wss: there), WebAssembly compilation
// for the hand-tracking runtime, images also from data: and blob: URLs
// (the page's icon, the runtime's own loaders), no plug-ins, no framing.
// Style attributes the application sets through the DOM are not inline
// styles in the policy's sense, so they need no exception.
inline constexpr const char* kConsoleSecurityPolicy =
    "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; worker-src 'self' blob:; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

class SinglePageApp {
 public:
  explicit SinglePageApp(base::EmbeddedFS tree);
  void ServeHTTP(ResponseWriter& w, Request& r) const;

 private:
  FileServer files_;
};

// Writes a failure answer in the program's own envelope.
using FailureWriter = std::function<void(ResponseWriter&, int status, const std::string& message)>;

// For the API prefix of a mux that also serves a web application at "/": a
// request below the prefix that no route took must not fall through to the
// application page, or a misspelt route would look like success to an API
// client. Answers 404 when no pattern has the path, else 405 with Allow.
// Keeps a reference to mux, which must outlive the handler.
Handler UnmatchedAPIHandler(const ServeMux& mux, FailureWriter fail);

}  // namespace httpserver
