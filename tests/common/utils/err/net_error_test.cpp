/*
 * Checks which errors IsCaredNetError accepts, first with errors from real dials on this machine
 * and then with errors built by hand. Small helpers provoke the real failures: a closed port gives
 * a refusal, a listener with a full queue gives a time-out, and an over-long host label gives a
 * failed look-up. The second test puts the same inner errors in and out of an OpError, so it pins
 * down both the kind of error and the wrapping that the check depends on.
 */
#include "common/utils/err/net_error.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>

#include "base/net/tcp.h"
#include "common/err/err.h"

namespace qv::err {
namespace {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 with nothing listening.
std::string ClosedPort() {
  // Port 0 lets the system pick a free port. The address has to be read before Close, and the port
  // stays refused only while no other process binds it.
  auto ln = net::ListenTcp("127.0.0.1:0");
  if (!ln) return "127.0.0.1:1";
  std::string addr = (*ln)->LocalAddr().String();
  (void)(*ln)->Close();
  return addr;
}

// A listener that never accepts, with a backlog of one: once it holds a
// pending connection, further handshakes are left unanswered, so a dial
// ends by its deadline.
class FullListener {
 public:
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and bind picks a free port; getsockname then writes the chosen port
    // back into sa for addr_.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~FullListener() { ::close(fd_); }
  const std::string& addr() const { return addr_; }

  // Dials until one attempt ends by its deadline (a bounded number of tries).
  Error DialUntilTimeout() {
    // Stays empty if all eight dials connect, and the caller's check of Timeout() then fails. A
    // failure of another kind is remembered but does not end the loop.
    Error last;
    for (int i = 0; i < 8; ++i) {
      auto c = net::DialTcp(addr_, 150ms);
      if (c) {
        // Held so that the connections filling the queue stay open while later attempts run.
        held_.push_back(*c);
        continue;
      }
      last = c.error();
      if (last.Timeout()) break;
    }
    return last;
  }

 private:
  int fd_;
  std::string addr_;
  std::vector<std::shared_ptr<net::TcpConn>> held_;
};

// A dial that connects gives an empty Error, which the caller's ASSERT_TRUE reports as a failed
// case.
Error DialError(const std::string& addr) {
  auto c = net::DialTcp(addr, 2s);
  return c ? Error() : c.error();
}

TEST(IsCaredNetError, RealDialFailures) {
  FullListener full;
  Error timeout = full.DialUntilTimeout();
  ASSERT_TRUE(timeout.Timeout()) << timeout.Text();
  struct Case {
    std::string name;
    Error err;
  };
  // A label longer than 63 bytes fails the look-up without a query leaving
  // the machine.
  for (const Case& c : {Case{"refused", DialError(ClosedPort())}, Case{"deadline", timeout},
                        Case{"unknown host", DialError(std::string(64, 'a') + ".test:80")}}) {
    ASSERT_TRUE(c.err) << c.name;
    EXPECT_TRUE(IsCaredNetError(c.err)) << c.name << ": " << c.err.Text();
  }
}

TEST(IsCaredNetError, OtherErrors) {
  struct Case {
    std::string name;
    Error err;
    bool cared;
  };
  // Puts the inner error in an OpError as a dial would. The wrapping decides some cases:
  // ECONNREFUSED is not cared about bare but is inside op, and an outer Wrap around op does not
  // hide it.
  auto op = [](Error inner) { return Error(OpError("dial", "tcp", "127.0.0.1:1", std::move(inner))); };
  const Case cases[] = {
      {"no error", Error(), false},
      {"end of stream", Eof(), false},
      {"plain text", Error::New("connection refused"), false},
      {"status", ErrorStatus(460), false},
      {"bare system error", SysError(ECONNREFUSED), false},
      {"bare look-up error", DnsError("x", "no such host", true, false, false), false},
      {"bare time-out", ErrTimeout(), true},
      {"op refused", op(Wrap("connect", SysError(ECONNREFUSED))), true},
      {"op timed out", op(Wrap("connect", SysError(ETIMEDOUT))), true},
      {"op reset", op(Wrap("read", SysError(ECONNRESET))), false},
      {"op unreachable", op(Wrap("connect", SysError(ENETUNREACH))), false},
      {"op end of stream", op(Eof()), false},
      {"op look-up", op(DnsError("x", "no such host", true, false, false)), true},
      {"wrapped op refused", Wrap("ping", op(SysError(ECONNREFUSED))), true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsCaredNetError(c.err), c.cared) << c.name << ": " << c.err.Text();
}

}  // namespace
}  // namespace qv::err
