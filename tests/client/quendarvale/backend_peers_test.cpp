// test-labels: peers
// curl through a running Backend: its HTTP proxy (plain requests and
// CONNECT) and its SOCKS5 proxy, to a loopback origin directly and, for the
// listed domain, through the tunnel to the fake proxy service.
#include <gtest/gtest.h>

#include "client/quendarvale/backend.h"
#include "fixtures/backend_env.h"
#include "fixtures/process.h"
#include "fixtures/proxy_stack.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;

// Bytes of every value, so a lost, doubled or reordered chunk shows.
std::string Body(std::string_view target) {
  // The body begins with the target, so a response meant for the other route would not compare
  // equal.
  std::string body(target);
  body.push_back('\n');
  // 131 is odd, so 256 steps in a row give each byte value once. Adding i / 256 shifts every
  // further block by one: step 0 gives 0 and step 256 gives 1, so neighbouring blocks differ.
  for (size_t i = 0; body.size() < 700 * 1024; ++i) body.push_back(static_cast<char>((i * 131 + i / 256) % 256));
  return body;
}

TEST(BackendPeers, CurlThroughBothProxies) {
  fixtures::BackendEnv env;
  fixtures::HttpOrigin origin([](http::ResponseWriter& w, http::ServerRequest& r) {
    w.Header().set("Content-Type", "application/octet-stream");
    w.Write(Body(r.target));
  });
  auto backend = Backend::New(env.client);
  ASSERT_FALSE(backend->Start(env.Args()));
  ASSERT_TRUE(env.WaitState(state::StateConnected));
  const std::string http = "http://" + backend->HttpListenAddr(), socks = backend->SocksListenAddr();
  const std::string port = origin.address().substr(origin.address().rfind(':') + 1);

  // For an http URL curl sends a plain proxy request unless -p makes it use CONNECT. With
  // --socks5-hostname the name goes to the proxy unresolved, so routing sees the listed domain and
  // not an address.
  struct Case {
    const char* label;
    std::vector<std::string> proxy_args;
    const char* host;
    bool tunnelled;
  } cases[] = {
      {"HTTP plain, direct", {"-x", http}, "127.0.0.1", false},
      {"HTTP plain, tunnelled", {"-x", http}, fixtures::BackendEnv::kListed, true},
      {"HTTP CONNECT, direct", {"-p", "-x", http}, "127.0.0.1", false},
      {"HTTP CONNECT, tunnelled", {"-p", "-x", http}, fixtures::BackendEnv::kListed, true},
      {"SOCKS5, direct", {"--socks5-hostname", socks}, "127.0.0.1", false},
      {"SOCKS5, tunnelled", {"--socks5-hostname", socks}, fixtures::BackendEnv::kListed, true},
  };
  // Each case adds one connection at the origin, but just the tunnelled ones add a stream at the
  // proxy service. The totals end at 6 and 3, which proves the route as well as the content.
  int accepted = 0, streams = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string target = std::string("/") + (c.tunnelled ? "tunnelled" : "direct");
    std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
    argv.insert(argv.end(), c.proxy_args.begin(), c.proxy_args.end());
    argv.push_back("http://" + std::string(c.host) + ":" + port + target);
    auto curl = fixtures::ChildProcess::Start(argv);
    ASSERT_TRUE(curl) << curl.error().Text();
    // Longer than curl's own limit of 20 seconds, so a stalled transfer ends with curl's error
    // text.
    auto status = (*curl)->Wait(30s);
    ASSERT_TRUE(status) << "curl did not finish";
    EXPECT_EQ(*status, 0) << (*curl)->Stderr();
    const std::string got = (*curl)->Stdout();
    EXPECT_EQ(got.size(), Body(target).size());
    // Compared inside EXPECT_TRUE so that a failure does not print two bodies of 700 KiB.
    EXPECT_TRUE(got == Body(target)) << "the body differs";
    EXPECT_EQ(origin.accepted(), ++accepted);
    if (c.tunnelled) ++streams;
    EXPECT_EQ(env.proxy.Stats(fixtures::BackendEnv::kServer).streams, streams);
  }
  backend->Stop();
}

}  // namespace
}  // namespace qv::quendarvale
