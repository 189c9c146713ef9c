#include "cloudclient/http.h"

#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/format.h"
#include "cloudclient/net.h"

namespace cloudclient {

namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

template <class Stream>
base::Result<PostResult> exchange(net::Runner& runner, Stream& stream, http::request<http::string_body>& req,
                                  size_t maxBody) {
  auto fail = [&](const error_code& ec) -> base::Error {
    if (base::Error why = runner.interruption(); !why.ok()) return why;
    return base::Error::New(net::describe(ec));
  };
  error_code ec =
      runner.run([&](auto done) { http::async_write(stream, req, [done](error_code e, size_t) { done(e); }); });
  if (ec) return fail(ec);

  boost::beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  ec = runner.run(
      [&](auto done) { http::async_read_header(stream, buf, parser, [done](error_code e, size_t) { done(e); }); });
  if (ec) return fail(ec);

  PostResult out;
  out.status = parser.get().result_int();
  for (const auto& f : parser.get()) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  // The body in chunks, stopping once the limit is reached: what lies
  // beyond it is never read.
  std::vector<char> chunk(64 * 1024);
  while (!parser.is_done() && out.body.size() < maxBody) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    ec = runner.run(
        [&](auto done) { http::async_read(stream, buf, parser, [done](error_code e, size_t) { done(e); }); });
    if (ec == http::error::need_buffer) ec = {};
    out.body.append(chunk.data(), chunk.size() - parser.get().body().size);
    if (ec) return fail(ec);
  }
  if (out.body.size() > maxBody) out.body.resize(maxBody);
  return out;
}

}  // namespace

std::string PostResult::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (boost::beast::iequals(k, name)) return v;
  }
  return "";
}

base::Result<PostResult> Post(const base::ContextPtr& ctx, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                              std::chrono::nanoseconds limit, size_t maxBody) {
  auto wrap = [&](const base::Error& e) { return base::Errorf("Post %q: %w", url, e); };
  auto ep = net::endpointOf(url);
  if (!ep.ok()) return wrap(ep.error());
  const auto proxy = net::proxyFor(*ep);

  net::Runner runner(ctx, std::chrono::steady_clock::now() + limit);
  auto conn = net::open(runner, *ep, proxy);
  if (!conn.ok()) return wrap(conn.error());

  // Through a plain proxy the request names the whole URL.
  std::string target = ep->target;
  if (proxy && !ep->tls) target = "http://" + ep->hostHeader + ep->target;
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, ep->hostHeader);
  req.set(http::field::user_agent, "zelvix-dashboard");
  for (const auto& [k, v] : headers) req.set(k, v);
  if (proxy && !ep->tls && !proxy->authorization.empty()) {
    req.set(http::field::proxy_authorization, proxy->authorization);
  }
  req.body() = body;
  req.prepare_payload();

  base::Result<PostResult> r =
      conn->tls ? exchange(runner, *conn->tls, req, maxBody) : exchange(runner, *conn->plain, req, maxBody);
  error_code ignored;
  conn->lowest().socket().close(ignored);
  if (!r.ok()) return wrap(r.error());
  return r;
}

}  // namespace cloudclient
