// The local forward proxy's request path on arbitrary bytes from a client:
// a plain request reaches its hook without hop-by-hop headers and with a
// body of the length announced, the bytes behind a CONNECT head reach the
// tunnel unchanged, and whatever the proxy writes back is HTTP.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/http/proxy.h"
#include "fixtures/scripted_conn.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace std::chrono_literals;
using qv::fixtures::ScriptedConn;
namespace http = qv::http;

constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection",    "Keep-Alive", "Proxy-Authenticate",
                                          "Proxy-Authorization", "TE", "Trailer", "Transfer-Encoding", "Upgrade"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t requests = 0;
  http::ServerOptions options;
  options.read_header_timeout = 2s;
  options.idle_timeout = 2s;
  options.max_header_bytes = 4096;
  http::ProxyServer proxy(
      [&](http::ServerRequest& req) {
        ++requests;
        for (auto name : kHopByHop) QV_FUZZ_CHECK(req.header.find(name) == req.header.end());
        QV_FUZZ_CHECK(req.url.has_scheme());
        if (req.body) {
          auto body = http::ReadAll(*req.body, 1 << 20);
          if (body && req.content_length >= 0) QV_FUZZ_CHECK(body->size() == static_cast<size_t>(req.content_length));
        } else {
          QV_FUZZ_CHECK(req.content_length == 0);
        }
        return http::NewResponse(200, "text/plain", "ok");
      },
      [&](std::string_view host, http::ServerRequest& req) {
        QV_FUZZ_CHECK(req.method == "CONNECT");
        http::ConnectAction action;
        action.Hijack = [&input](http::ServerRequest&, qv::net::ConnPtr client) {
          (void)client->SetReadDeadline(qv::After(5s));
          auto rest = qv::io::ReadAll(*client, 1 << 20);
          QV_FUZZ_CHECK(rest.has_value());
          QV_FUZZ_CHECK(rest->size() < input.size());
          QV_FUZZ_CHECK(input.compare(input.size() - rest->size(), rest->size(), *rest) == 0);
          (void)client->Close();
        };
        return host.starts_with("refuse") ? http::ConnectAction::Reject() : action;
      },
      options);
  auto conn = std::make_shared<ScriptedConn>(input);
  proxy.ServeConn(conn);
  std::string out = conn->written();
  QV_FUZZ_CHECK(out.empty() || out.starts_with("HTTP/1."));
  if (requests > 0) QV_FUZZ_CHECK(out.find("HTTP/1.1 200 OK\r\n") != std::string::npos);
  return 0;
}
