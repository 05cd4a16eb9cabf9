/*
 * Answers scrapes over HTTP: the path is checked before the method, and only a request that passes
 * both has the callback make a page, which goes out as its response.
 */
#include "exports/metrics/http_server.h"

#include <utility>

namespace jx3metrics {

MetricsHttpServer::MetricsHttpServer(boost::asio::io_context& io,
                                     const boost::asio::ip::tcp::endpoint& at, HttpLimits limits,
                                     Render render)
    : server_(io, at, limits,
              [render = std::move(render)](const jx3http::Request& req,
                                           const jx3http::HttpServer::Respond& respond) {
                  if (req.path != "/metrics")
                      return respond(
                          jx3http::TextResponse(404, "not found; the metrics are at /metrics\n"));
                  // The path is already known to be /metrics, so a POST to another path gets the
                  // 404 and not a 405.
                  if (!req.read_only()) return respond(jx3http::MethodNotAllowed());
                  jx3http::Response r;
                  r.content_type = "text/plain; version=0.0.4; charset=utf-8";
                  r.body = render();
                  respond(std::move(r));
              }) {}

}  // namespace jx3metrics
