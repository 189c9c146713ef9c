#include "httpserver/mux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testutil/status.h"

namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

httpserver::BufferedResponse Serve(const httpserver::Handler& h, std::string method, std::string target,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return httpserver::ServeInMemory(h, r);
}

httpserver::Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string params;
    for (const auto& [k, v] : r.pathParams) params += k + "=" + v + ";";
    w.Write(name + "|" + params);
  };
}

TEST(ServeMuxTest, MostSpecificPatternWins) {
  httpserver::ServeMux mux;
  ASSERT_OK(mux.Handle("GET /api/dances/{name}", Named("dance")));
  ASSERT_OK(mux.Handle("GET /api/dances/status", Named("status")));
  ASSERT_OK(mux.Handle("POST /api/dances/{name}/play", Named("play")));
  ASSERT_OK(mux.Handle("POST /api/dances/stop", Named("stop")));
  ASSERT_OK(mux.Handle("POST /api/devices/{iface}/gestures/{name}/play", Named("gplay")));
  ASSERT_OK(mux.Handle("POST /api/devices/{iface}/gestures/stop", Named("gstop")));
  ASSERT_OK(mux.Handle("GET /api/models", Named("models")));
  ASSERT_OK(mux.Handle("/", Named("spa")));
  auto h = mux.AsHandler();

  struct Case {
    std::string method, target, want;
  };
  const Case cases[] = {
      {"GET", "/api/dances/status", "status|"},
      {"GET", "/api/dances/wave", "dance|name=wave;"},
      {"HEAD", "/api/dances/status", "status|"},
      {"GET", "/api/dances/a%2Fb", "dance|name=a/b;"},
      {"GET", "/api/dances/%E6%B3%A2", "dance|name=波;"},
      {"POST", "/api/dances/stop", "stop|"},
      {"POST", "/api/dances/stop/play", "play|name=stop;"},
      {"POST", "/api/devices/can0/gestures/stop", "gstop|iface=can0;"},
      {"POST", "/api/devices/can0/gestures/wave/play", "gplay|iface=can0;name=wave;"},
      {"GET", "/api/models", "models|"},
      // Unknown method on a known path, unknown paths, trailing slashes:
      // all reach the catch-all.
      {"PUT", "/api/models", "spa|"},
      {"GET", "/api/models/", "spa|"},
      {"GET", "/api/dances/", "spa|"},
      {"DELETE", "/anything/else", "spa|"},
      {"GET", "/", "spa|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r;
    r.method = c.method;
    r.target = c.target;
    httpserver::ResponseRecorder rec;
    ASSERT_TRUE(httpserver::ParseTarget(r));
    mux.ServeHTTP(rec, r);
    EXPECT_EQ(rec.Body(), c.want);
  }
}

TEST(ServeMuxTest, NotFoundAndMethodNotAllowed) {
  httpserver::ServeMux mux;
  ASSERT_OK(mux.Handle("GET /a/{x}", Named("a")));
  ASSERT_OK(mux.Handle("DELETE /a/{x}", Named("d")));
  auto h = mux.AsHandler();
  auto nf = Serve(h, "GET", "/b");
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  EXPECT_EQ(nf.headers.Get("Content-Type"), "text/plain; charset=utf-8");
  auto na = Serve(h, "POST", "/a/1");
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.headers.Get("Allow"), "DELETE, GET, HEAD");
}

TEST(ServeMuxTest, RejectsBadAndDuplicatePatterns) {
  httpserver::ServeMux mux;
  EXPECT_OK(mux.Handle("GET /x/{a}", Named("1")));
  const char* bad[] = {"GET x", "GET /x/{a}", "GET /x/{b}", "GET /y/{a}/{a}", "GET /z/{", "GET /a//b"};
  for (const char* p : bad) {
    EXPECT_FALSE(mux.Handle(p, Named("bad")).ok()) << p;
  }
  EXPECT_OK(mux.Handle("POST /x/{a}", Named("2"))) << "another method is another route";
}

// A small web tree for the file server.
const unsigned char kIndex[] = "<!doctype html><title>t</title>";
const unsigned char kApp[] = "console.log('0123456789');";
const unsigned char kCss[] = "body{}";
const unsigned char kBin[] = {0x00, 0x01, 0x02, 0xff};
const base::EmbeddedFile kFiles[] = {
    {"index.html", kIndex, sizeof kIndex - 1},  {"assets/app.js", kApp, sizeof kApp - 1},
    {"assets/app.css", kCss, sizeof kCss - 1},  {"data/blob", kBin, sizeof kBin},
    {"docs/readme.txt", kCss, sizeof kCss - 1},
};

TEST(FileServerTest, ServesFilesWithTypesRedirectsAndListings) {
  auto fs = std::make_shared<httpserver::FileServer>(base::EmbeddedFS(kFiles, std::size(kFiles)));
  httpserver::Handler h = [fs](ResponseWriter& w, Request& r) { fs->ServeHTTP(w, r); };
  struct Case {
    std::string target;
    int status;
    std::string contentType, body, location;
  };
  const Case cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<!doctype html><title>t</title>", ""},
      {"/assets/app.js", 200, "text/javascript; charset=utf-8", "console.log('0123456789');", ""},
      {"/assets/app.css", 200, "text/css; charset=utf-8", "body{}", ""},
      {"/data/blob", 200, "application/octet-stream", std::string("\x00\x01\x02\xff", 4), ""},
      {"/index.html", 301, "", "", "./"},
      {"/assets", 301, "", "", "assets/"},
      {"/assets/app.js/", 301, "", "", "../app.js"},
      {"/docs/?x=1", 200, "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"readme.txt\">readme.txt</a>\n</pre>\n",
       ""},
      {"/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = Serve(h, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.headers.Get("Content-Type"), c.contentType);
    }
    EXPECT_EQ(r.headers.Get("Location"), c.location);
  }
}

TEST(FileServerTest, ConditionalAndRangeRequests) {
  auto fs = std::make_shared<httpserver::FileServer>(base::EmbeddedFS(kFiles, std::size(kFiles)));
  httpserver::Handler h = [fs](ResponseWriter& w, Request& r) { fs->ServeHTTP(w, r); };
  auto full = Serve(h, "GET", "/assets/app.js");
  std::string etag = full.headers.Get("Etag");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(full.headers.Get("Accept-Ranges"), "bytes");
  EXPECT_NE(Serve(h, "GET", "/assets/app.css").headers.Get("Etag"), etag) << "content-based tags";

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body, contentRange;
  };
  const std::string js = "console.log('0123456789');";
  const Case cases[] = {
      {"if-none-match hit", {{"If-None-Match", etag}}, 304, "", ""},
      {"if-none-match weak list", {{"If-None-Match", "\"zzz\", W/" + etag}}, 304, "", ""},
      {"if-none-match miss", {{"If-None-Match", "\"other\""}}, 200, js, ""},
      {"if-match miss", {{"If-Match", "\"other\""}}, 412, "", ""},
      {"range start-end", {{"Range", "bytes=0-6"}}, 206, "console", "bytes 0-6/26"},
      {"range open end", {{"Range", "bytes=20-"}}, 206, "789');", "bytes 20-25/26"},
      {"range suffix", {{"Range", "bytes=-3"}}, 206, "');", "bytes 23-25/26"},
      {"range past end clipped", {{"Range", "bytes=24-100"}}, 206, ");", "bytes 24-25/26"},
      {"range unsatisfiable", {{"Range", "bytes=100-200"}}, 416, "invalid range: failed to overlap\n", "bytes */26"},
      {"if-range matches", {{"Range", "bytes=0-6"}, {"If-Range", etag}}, 206, "console", "bytes 0-6/26"},
      {"if-range stale", {{"Range", "bytes=0-6"}, {"If-Range", "\"old\""}}, 200, js, ""},
      {"several ranges get everything", {{"Range", "bytes=0-1,4-5"}}, 200, js, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Serve(h, "GET", "/assets/app.js", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Content-Range"), c.contentRange);
    if (c.status == 206 || c.status == 200) {
      EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(c.body.size()));
    }
  }
  auto head = Serve(h, "HEAD", "/assets/app.js");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers.Get("Content-Length"), "26");
}

TEST(ContentTypeTest, ByExtensionAndSniffing) {
  EXPECT_EQ(httpserver::ContentTypeByExtension("a/b.WASM"), "application/wasm");
  EXPECT_EQ(httpserver::ContentTypeByExtension("x.json"), "application/json");
  EXPECT_EQ(httpserver::ContentTypeByExtension("dir.d/noext"), "");
  EXPECT_EQ(httpserver::DetectContentType("  <HTML><body>"), "text/html; charset=utf-8");
  EXPECT_EQ(httpserver::DetectContentType("plain 文本"), "text/plain; charset=utf-8");
  EXPECT_EQ(httpserver::DetectContentType(std::string("\x00\x01", 2)), "application/octet-stream");
}

}  // namespace
