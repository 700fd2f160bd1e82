// test-labels: e2e
#include "fixtures/fake_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/http/client_conn.h"
#include "base/net/tcp.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_ca.h"

// Checks the fake control service both as an object inside the test and as a program of its own,
// started with posix_spawn and this environment. Post is the client for both: each call opens a
// new connection, and a failure to connect, send or read the response head comes back in
// Answer.err with status 0. The program picks its port itself, so ReadLine must fetch it from the
// program's output before any request can be sent.
extern char** environ;

namespace qv::fixtures {
namespace {

using namespace std::chrono_literals;

struct Answer {
  int status = 0;
  std::string body;
  Error err;
};

// One POST over a fresh connection (TLS when ctx is set).
Answer Post(const std::string& addr, const std::string& path, const std::string& host,
            std::shared_ptr<net::TlsContext> ctx = nullptr) {
  Answer a;
  net::ConnPtr conn;
  if (ctx) {
    // The TLS name is localhost for every call and independent of the Host header, so a wrong host
    // can be tried over a handshake that succeeds.
    auto c = net::DialTls(addr, ctx, "localhost", 5s);
    if (!c) return {0, "", c.error()};
    conn = *c;
  } else {
    auto c = net::DialTcp(addr, 5s);
    if (!c) return {0, "", c.error()};
    conn = *c;
  }
  (void)conn->SetDeadline(After(5s));
  http::ClientConn cc(conn);
  auto req = *http::NewRequest("POST", "http://" + host + path, "{\"k\":1}");
  // One name in lower case and one in mixed case, for the later check that the service records
  // names as sent.
  req.header.set("locale", "zh_CN");
  req.header.set("Cookie_user_c", "u");
  if (auto e = cc.WriteRequest(req)) return {0, "", e};
  auto resp = cc.ReadResponse("POST", false);
  if (!resp) return {0, "", resp.error()};
  a.status = resp->status;
  // A body that cannot be read becomes "?", which no case expects, so it cannot pass for an empty
  // one.
  a.body = http::ReadAll(*resp->body).value_or("?");
  return a;
}

TEST(FakeControl, ScenariosAndRecords) {
  FakeControl f;
  struct Case {
    const char* scenario;
    int status;
    const char* body;
  } cases[] = {
      {"status:502", 502, ""},
      {"code:1010", 200, "{\"code\":1010,\"msg\":\"code 1010\",\"data\":null}"},
      {"nulldata", 200, "{\"code\":0,\"msg\":\"\",\"data\":null}"},
      {"nodata", 200, "{\"code\":0,\"msg\":\"\"}"},
      {"ok:{\"a\":[1]}", 200, "{\"code\":0,\"msg\":\"\",\"data\":{\"a\":[1]}}"},
      {"notjson", 200, "<html>not json</html>"},
      {"twovalues", 200, "{\"code\":0,\"msg\":\"\",\"data\":{}}{\"code\":1000,\"msg\":\"second\",\"data\":null}"},
      {"delay:100:nulldata", 200, "{\"code\":0,\"msg\":\"\",\"data\":null}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Each round sets the same path again, so the reply must follow the latest scenario and not
    // the one before.
    f.On("/s", *ParseScenario(c.scenario));
    auto start = Clock::now();
    auto a = Post(f.Addr(), "/s", "service.test");
    ASSERT_FALSE(a.err) << a.err.Text();
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // A delay wraps another scenario: "delay:100:nulldata" waits 100 ms and then answers as
    // "nulldata" does, so both time and body are checked.
    if (std::string(c.scenario).starts_with("delay")) {
      EXPECT_GE(Clock::now() - start, 100ms);
    }
  }
  // A closed connection gives no response at all and shows up as an error, unlike a path without a
  // scenario, which gets a regular 404.
  f.On("/s", *ParseScenario("close"));
  EXPECT_TRUE(Post(f.Addr(), "/s", "service.test").err);
  EXPECT_EQ(Post(f.Addr(), "/unknown", "service.test").status, 404);
  EXPECT_FALSE(ParseScenario("nonsense"));
  EXPECT_FALSE(ParseScenario("delay:x:nulldata"));

  auto reqs = f.RequestsTo("/s");
  ASSERT_FALSE(reqs.empty());
  // The first record belongs to the status:502 round: requests are kept even when the answer is a
  // failure.
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.host, "service.test");
  EXPECT_EQ(r.body, "{\"k\":1}");
  // Names as they came: the lower-case one stays lower case.
  EXPECT_EQ(r.HeaderNames(), (std::vector<std::string>{"Host", "locale", "Cookie_user_c", "Content-Length"}));
  EXPECT_EQ(r.HeaderExact("locale"), "zh_CN");
  // The lookup is case-sensitive; an empty result for "Locale" proves that the name was not
  // normalised on the way.
  EXPECT_EQ(r.HeaderExact("Locale"), "");
}

TEST(FakeControl, HttpsFrontChecksTheHost) {
  FakeControlOptions o;
  o.https = true;
  o.service_host = "service.test";
  FakeControl f(o);
  f.On("/s", Reply::Envelope(0, "", "{}"));
  auto ctx = SharedTestCa().ClientContext();
  EXPECT_EQ(Post(f.Addr(), "/s", "service.test", ctx).status, 200);
  // 421 is HTTP's status for a request sent to a server that does not answer for that host.
  EXPECT_EQ(Post(f.Addr(), "/s", "other.test", ctx).status, 421);
  EXPECT_EQ(f.BaseUrl(), "https://localhost:" + std::to_string(f.Port()));
  // Two requests were sent and one was refused, so the refused one has to be counted too.
  EXPECT_TRUE(f.WaitRequests(2, 1s));
}

// Reads one line from fd within the deadline.
std::string ReadLine(int fd, Duration within) {
  // Returns the line without its end, or whatever arrived before the deadline, the end of input or
  // an error, so callers must check the content. Polling in 50 ms steps keeps the deadline in
  // force while nothing arrives, and reading single bytes leaves everything after the line in the
  // pipe.
  std::string line;
  auto until = Clock::now() + within;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

TEST(FakeControl, RunsAsAProgram) {
  TempDir dir("fake-control");
  std::string ca = dir.File("ca.pem");
  std::string program = std::string(QV_BINARY_DIR) + "/fake_control";
  std::vector<std::string> args = {program, "--https", "--service-host", "service.test", "--ca-out", ca,
                                   "--registry", "--on", "/director/x=code:1003"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn; the
  // list has to end with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec keeps both pipe ends out of the program; the copy made by adddup2 as descriptor
  // 1 does not inherit the flag and becomes its standard output.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  // With the parent's write end closed, a program that dies early gives end of input at once
  // instead of using up the 10 s.
  close(out[1]);

  std::string line = ReadLine(out[0], 10s);
  const std::string prefix = "fake_control listening on https://localhost:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  std::string addr = "127.0.0.1:" + line.substr(prefix.size());
  auto pool = net::CertPool::FromPem(ReadBytes(ca));
  ASSERT_TRUE(pool);
  auto a = Post(addr, "/director/x", "service.test", *net::TlsContext::NewClient(*pool));
  EXPECT_FALSE(a.err) << a.err.Text();
  EXPECT_EQ(a.body, "{\"code\":1003,\"msg\":\"code 1003\",\"data\":null}");
  auto registered = Post(addr, "/director/device/auth", "service.test", *net::TlsContext::NewClient(*pool));
  EXPECT_NE(registered.body.find("\"ctrl_cookie\":\"dc-1\""), std::string::npos) << registered.body;

  kill(pid, SIGTERM);
  int status = 0;
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    // WNOHANG keeps the wait bounded, as a plain waitpid would block for as long as the program
    // ran.
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(out[0]);
}

}  // namespace
}  // namespace qv::fixtures
