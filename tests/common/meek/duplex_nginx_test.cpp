// test-labels: peers
// A polling session through nginx as the TLS front: its Host header, kept
// connections and connection closing are those of a real front.
#include <gtest/gtest.h>

#include <atomic>

#include "common/meek/duplex.h"
#include "fixtures/log_capture.h"
#include "fixtures/nginx_front.h"
#include "fixtures/poll_server.h"
#include "fixtures/test_ca.h"

namespace qv::meek {
namespace {

using namespace std::chrono_literals;

// TLS to the front, verified for the name the URL gives, counting dials.
std::shared_ptr<SimpleSingleThreadTransport> FrontTransport(std::shared_ptr<std::atomic<int>> dials) {
  auto t = std::make_shared<SimpleSingleThreadTransport>();
  t->DialTLS = [dials](std::string_view, std::string_view addr) {
    ++*dials;
    return fixtures::DialSharedCaTls(addr);
  };
  t->WriteTimeout = 10s;
  t->ReadTimeout = 10s;
  return t;
}

TEST(PollSessionThroughNginx, CarriesTheStreamThroughARealFront) {
  const std::string proxy_host = "203.0.113.7:443";
  fixtures::PollServerOptions o;
  o.host = proxy_host;
  fixtures::PollServer origin(fixtures::EchoSession, o);
  fixtures::NginxFrontOptions fo;
  fo.origin = origin.Addr();
  // Every few requests the front ends the client's connection.
  fo.keepalive_requests = 4;
  auto front = fixtures::NginxFront::Start(fo);
  ASSERT_TRUE(front) << front.error().Text();

  fixtures::LogCapture log;
  auto send_dials = std::make_shared<std::atomic<int>>(0);
  auto recv_dials = std::make_shared<std::atomic<int>>(0);
  auto url = http::NewRequest("POST", (*front)->BaseUrl() + "/tunnel?v=1");
  ASSERT_TRUE(url);
  auto gen = std::make_shared<DomainFrontingPollRequestGenerator>(url->url, proxy_host);
  auto send = FrontTransport(send_dials);
  auto recv = FrontTransport(recv_dials);
  std::vector<std::weak_ptr<void>> transports = {send, recv};
  auto s = NewDuplexClientSession(std::move(send), std::move(recv), gen, DuplexOptions{50ms});
  ASSERT_TRUE(s) << s.error().Text() << "\n" << (*front)->Log();
  net::Conn& conn = **s;

  std::string big(200000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  std::vector<std::string> messages = {"hello", big};
  for (int i = 0; i < 10; ++i) messages.push_back("message " + std::to_string(i));
  for (const auto& m : messages) {
    ASSERT_FALSE(net::WriteAll(conn, net::AsBytes(m)));
    std::string got(m.size(), '\0');
    (void)conn.SetReadDeadline(After(20s));
    ASSERT_FALSE(net::ReadFull(conn, std::span(reinterpret_cast<uint8_t*>(got.data()), got.size())));
    ASSERT_TRUE(got == m) << m.substr(0, 20);
  }
  (void)conn.Close();
  ASSERT_TRUE(origin.WaitFor(
      [](const std::vector<fixtures::PollExchange>& all) {
        for (const auto& e : all) {
          if (e.ctrl == "FIN") return true;
        }
        return false;
      },
      10s));

  auto all = origin.Exchanges();
  int fins = 0;
  for (const auto& e : all) {
    EXPECT_EQ(e.request.host, proxy_host);
    EXPECT_EQ(e.request.target, "/tunnel?v=1");
    EXPECT_NE(e.status, 421);
    fins += e.ctrl == "FIN";
  }
  EXPECT_EQ(fins, 1);
  // Both loops end while the front and the origin are still there.
  s->reset();
  EXPECT_TRUE(fixtures::WaitReleased(transports, 10s));
  EXPECT_EQ(origin.Sessions(), 1);
  // The front closed connections under both loops; each was dropped on its
  // signal and dialled again, without a failed try.
  EXPECT_GT(send_dials->load(), 1);
  EXPECT_GT(recv_dials->load(), 1);
  EXPECT_FALSE(log.Contains("sendRecv error: "));
  EXPECT_TRUE(log.Contains("Transport received Close signal from server"));
}

}  // namespace
}  // namespace qv::meek
