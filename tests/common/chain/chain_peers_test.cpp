// test-labels: peers
// The HTTP proxy against real programs: microsocks as the SOCKS5 server it
// forwards through, curl as its client, openssl s_server as a TLS origin
// reached through CONNECT.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/http/client_conn.h"
#include "base/net/tcp.h"
#include "fixtures/loopback_servers.h"
#include "fixtures/process.h"
#include "fixtures/proxy_stack.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_ca.h"

namespace qv::chain {
namespace {

using namespace std::chrono_literals;
using fixtures::ChainProxy;
using fixtures::ChildProcess;

// 256 KiB times 20 pieces makes a /slow body of 5,242,880 bytes. With an 80 ms pause after each
// piece it takes at least 1.6 s, over three times the 500 ms idle limit in the download test,
// while each pause stays well below that limit.
constexpr size_t kPiece = 256 * 1024;
constexpr int kSlowPieces = 20;

// The letter depends on the offset in the whole body, so lost or repeated bytes show up as wrong
// letters unless the shift is a multiple of 26. A lost piece shows too: 262144 % 26 is 12, so
// piece 1 starts with 'm', not 'a'.
char PatternByte(size_t i) { return static_cast<char>('a' + i % 26); }

// /slow: kSlowPieces pieces of kPiece bytes, 80 ms apart; /echo: the body's
// length and whether it matched the pattern; anything else: "hello <path>".
void Origin(http::ResponseWriter& w, http::ServerRequest& r) {
  const std::string path(r.url.path());
  if (path == "/slow") {
    // Set before the first Write, while the head can still change. The declared length lets curl
    // tell a cut body from a whole one.
    w.Header().set("Content-Length", std::to_string(kPiece * kSlowPieces));
    std::string piece(kPiece, '\0');
    for (int p = 0; p < kSlowPieces; ++p) {
      for (size_t i = 0; i < kPiece; ++i) piece[i] = PatternByte(p * kPiece + i);
      if (w.Write(piece).err) return;
      // Pushes the piece out before the pause, so that bytes keep moving through the proxy instead
      // of gathering in a buffer.
      w.Flush();
      std::this_thread::sleep_for(80ms);
    }
  } else if (path == "/echo") {
    auto body = http::ReadAll(*r.body);
    // A body that can't be read is reported as "got 0 garbled"; an empty one skips the loop and
    // counts as patterned.
    bool pattern = body.has_value();
    for (size_t i = 0; pattern && i < body->size(); ++i) pattern = (*body)[i] == PatternByte(i);
    w.Write("got " + std::to_string(body ? body->size() : 0) + (pattern ? " patterned" : " garbled"));
  } else {
    w.Write("hello " + path);
  }
}

// A status of -1 means that curl did not start or that waiting for it gave no exit status; in the
// first case err holds the start error.
struct Run {
  int status = -1;
  std::string out, err;
};

Run Curl(std::vector<std::string> args) {
  // curl's own 20 s limit is shorter than the 30 s Wait below, so a stuck transfer ends with
  // curl's message in err. -sS hides the progress meter but keeps errors.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20", "--noproxy", ""};
  argv.insert(argv.end(), args.begin(), args.end());
  auto curl = ChildProcess::Start(argv);
  if (!curl) return {-1, "", curl.error().Text()};
  auto status = (*curl)->Wait(30s);
  return {status.value_or(-1), (*curl)->Stdout(), (*curl)->Stderr()};
}

TEST(ChainPeers, CurlThroughTheProxy) {
  fixtures::HttpOrigin origin(Origin);
  ChainProxy proxy;
  const std::string via = "http://" + proxy.http_address();
  const std::string base = "http://" + origin.address();
  fixtures::TempDir dir;
  std::string upload(3 * 1024 * 1024, '\0');
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = PatternByte(i);
  const std::string upload_path = dir.Write("upload", upload);

  auto get = Curl({"-x", via, base + "/hello"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "hello /hello");

  // The explicit Expect header asks for the interim answer whatever curl would do by default for
  // this size. -v prints the response heads to stderr, which is where the 100 is looked for.
  auto post = Curl({"-v", "-x", via, "-H", "Expect: 100-continue", "--data-binary", "@" + upload_path, base + "/echo"});
  EXPECT_EQ(post.status, 0) << post.err;
  EXPECT_EQ(post.out, "got 3145728 patterned");
  EXPECT_NE(post.err.find("HTTP/1.1 100 Continue"), std::string::npos) << post.err;

  auto head = Curl({"-I", "-x", via, base + "/hello"});
  EXPECT_EQ(head.status, 0) << head.err;
  EXPECT_TRUE(head.out.starts_with("HTTP/1.1 200 OK\r\n")) << head.out;
  // 12 is the length of "hello /hello": a HEAD answer keeps the length of the body it leaves out.
  EXPECT_NE(head.out.find("Content-Length: 12\r\n"), std::string::npos) << head.out;

  // Both requests on one kept-alive connection to the proxy.
  auto two = Curl({"-v", "-x", via, base + "/one", base + "/two"});
  EXPECT_EQ(two.status, 0) << two.err;
  // curl writes both bodies to stdout in URL order with nothing between them.
  EXPECT_EQ(two.out, "hello /onehello /two");
  EXPECT_NE(two.err.find("Re-using existing connection"), std::string::npos) << two.err;
}

TEST(ChainPeers, CurlDownloadOutlastsTheIdleLimitWhileBytesFlow) {
  fixtures::HttpOrigin origin(Origin);
  ChainProxy proxy(500ms);
  fixtures::TempDir dir;
  const std::string out = dir.File("slow");
  auto slow = Curl({"-x", "http://" + proxy.http_address(), "-o", out, "http://" + origin.address() + "/slow"});
  ASSERT_EQ(slow.status, 0) << slow.err;
  std::ifstream f(out, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Checked before the bytes, so a short file fails on its length and not on the pattern.
  ASSERT_EQ(got.size(), kPiece * kSlowPieces);
  size_t bad = 0;
  while (bad < got.size() && got[bad] == PatternByte(bad)) ++bad;
  EXPECT_EQ(bad, got.size()) << "first wrong byte";
}

TEST(ChainPeers, CurlHttpsThroughConnectToOpensslServer) {
  const auto& ca = fixtures::SharedTestCa();
  // curl checks the certificate against the host in the URL, so it must be issued for the IP
  // address.
  auto cert = ca.Issue({"127.0.0.1"});
  fixtures::TempDir dir;
  const std::string cert_path = dir.Write("cert.pem", cert.cert_pem);
  const std::string key_path = dir.Write("key.pem", cert.key_pem);
  const std::string ca_path = dir.Write("ca.pem", ca.cert_pem());
  const std::string port = std::to_string(fixtures::FreePort());
  auto server = ChildProcess::Start(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + port, "-cert", cert_path, "-key", key_path, "-www"});
  ASSERT_TRUE(server) << server.error().Text();
  // WaitForPort returns an error, so false means the port is accepting; curl could otherwise
  // connect too early.
  ASSERT_FALSE((*server)->WaitForPort("127.0.0.1:" + port, 10s)) << (*server)->Stderr();

  ChainProxy proxy;
  auto https = Curl({"-v", "--cacert", ca_path, "-x", "http://" + proxy.http_address(), "https://127.0.0.1:" + port + "/"});
  EXPECT_EQ(https.status, 0) << https.err;
  // The proxy's CONNECT reply starts with this line as well, so the page text checked next is what
  // shows that s_server answered through the tunnel.
  EXPECT_NE(https.err.find("HTTP/1.0 200 OK"), std::string::npos) << https.err;
  EXPECT_NE(https.out.find("s_server"), std::string::npos) << https.out;
}

// One plain request through the proxy, read to its end.
std::pair<int, std::string> Get(const std::string& proxy, const std::string& url_host) {
  auto c = *net::DialTcp(proxy, 5s);
  (void)c->SetDeadline(After(10s));
  http::ClientConn cc(c);
  (void)net::WriteAll(*c, net::AsBytes("GET http://" + url_host + "/x HTTP/1.1\r\nHost: " + url_host + "\r\n\r\n"));
  auto resp = cc.ReadResponse("GET", false);
  // Failures come back as values, so the caller's comparison prints the error text next to what it
  // wanted.
  if (!resp) return {-1, resp.error().Text()};
  return {resp->status, http::ReadAll(*resp->body).value_or("?")};
}

TEST(ChainPeers, ThroughMicrosocks) {
  const std::string socks_port = std::to_string(fixtures::FreePort());
  auto microsocks = ChildProcess::Start({"microsocks", "-i", "127.0.0.1", "-p", socks_port});
  ASSERT_TRUE(microsocks) << microsocks.error().Text();
  ASSERT_FALSE((*microsocks)->WaitForPort("127.0.0.1:" + socks_port, 10s)) << (*microsocks)->Stderr();
  fixtures::HttpOrigin origin(Origin);
  fixtures::EchoServer echo;
  std::string closed_port;
  {
    // Port 0 lets the system pick a free port; the listener lives only in this block, which leaves
    // a port that refuses connections.
    auto ln = *net::ListenTcp("127.0.0.1:0");
    closed_port = std::to_string(ln->LocalAddr().port);
  }
  ChainProxy proxy(300s, "127.0.0.1:" + socks_port);

  struct Case {
    std::string host;
    int status;
    std::string body;
  } cases[] = {
      {origin.address(), 200, "hello /x"},  // an IPv4 literal, sent IPv4-mapped
      {"127.0.0.1:" + closed_port, 502, "Failed to forward to SOCKS proxy"},  // microsocks answers a failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(Get(proxy.http_address(), c.host), std::make_pair(c.status, c.body));
  }

  auto tunnel = *net::DialTcp(proxy.http_address(), 5s);
  (void)tunnel->SetDeadline(After(10s));
  (void)net::WriteAll(*tunnel, net::AsBytes("CONNECT " + echo.address() + " HTTP/1.1\r\n\r\nping"));
  // The "ping" was sent right behind the CONNECT head, without waiting for the 200, so the proxy
  // must carry those early bytes into the tunnel for the echo to come back.
  std::string want = "HTTP/1.0 200 OK\r\n\r\nping", got;
  uint8_t buf[256];
  while (got.size() < want.size()) {
    auto r = tunnel->Read(buf);
    // Appended before the error check, because a read may return its last bytes together with the
    // error.
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (r.err) break;
  }
  EXPECT_EQ(got, want);

  auto refused = *net::DialTcp(proxy.http_address(), 5s);
  (void)refused->SetDeadline(After(10s));
  (void)net::WriteAll(*refused, net::AsBytes("CONNECT 127.0.0.1:" + closed_port + " HTTP/1.1\r\n\r\n"));
  auto r = refused->Read(buf);
  // The same closed port gave the plain GET a 502; a CONNECT gets no bytes at all.
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err) << "a refused CONNECT is closed without an answer";
}

}  // namespace
}  // namespace qv::chain
