/*
 * Runs both sides of the SOCKS5 greeting without authentication against a scripted peer. Each test
 * wraps a ScriptedConn in a SocksConn with a timeout, runs one authenticator, then checks its
 * error and, on the inner connection, what was written or left unread.
 */
#include "common/socks/auth.h"

#include <gtest/gtest.h>

#include "fixtures/scripted_conn.h"

namespace qv::socks {
namespace {

using namespace std::chrono_literals;

// Appends byte by byte so that zeros survive: Bytes({5, 0}) has length 2, where a C string would
// end at the zero.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

const char kNoAuthText[] = "NoAuthentication(0x00) not found in claimed methods";

TEST(ServerAuthenticate, Answers) {
  struct Case {
    std::string greeting;
    std::string answer;  // empty: nothing answered
    const char* err;
  } cases[] = {
      {Bytes({5, 1, 0}), Bytes({5, 0}), ""},
      {Bytes({5, 2, 1, 0}), Bytes({5, 0}), ""},
      {Bytes({5, 1, 2}), Bytes({5, 0xFF}), kNoAuthText},
      {Bytes({5, 0}), Bytes({5, 0xFF}), kNoAuthText},
      {Bytes({4, 1, 0}), "", "Unsupported version 0x04"},
      {Bytes({5, 3, 0}), "", "unexpected EOF"},
      {"", "", "EOF"},
  };
  // A greeting is version, method count, then methods. {5, 2, 1, 0} passes although 0 comes
  // second, and {5, 0} offers nothing and is refused. {5, 3, 0} promises three methods but brings
  // one, so it fails with no answer written.
  for (const auto& c : cases) {
    auto inner = std::make_shared<fixtures::ScriptedConn>(c.greeting);
    SocksConn conn(inner, 1s);
    Error e = AnonymousServerAuthenticator().ServerAuthenticate(conn);
    EXPECT_EQ(e.Text(), c.err) << testing::PrintToString(c.greeting);
    EXPECT_EQ(inner->written(), c.answer) << testing::PrintToString(c.greeting);
    // Even after a refusal or a failed read the connection stays open; closing it is left to the
    // caller.
    EXPECT_FALSE(inner->closed());
  }
}

TEST(ServerAuthenticate, RequestInTheSameSegmentStays) {
  const std::string request = Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
  auto inner = std::make_shared<fixtures::ScriptedConn>(Bytes({5, 1, 0}) + request);
  SocksConn conn(inner, 1s);
  ASSERT_FALSE(AnonymousServerAuthenticator().ServerAuthenticate(conn));
  // The request begins right after the three greeting bytes, so reading any further ahead would
  // swallow its start.
  EXPECT_EQ(inner->unread(), request);
}

TEST(ServerAuthenticate, SilentPeerTimesOut) {
  // hold_open keeps the end of the script from reading as EOF, so after this one byte only the 30
  // ms timeout can end the wait.
  auto inner = std::make_shared<fixtures::ScriptedConn>(Bytes({5}), /*hold_open=*/true);
  SocksConn conn(inner, 30ms);
  auto start = Clock::now();
  Error e = AnonymousServerAuthenticator().ServerAuthenticate(conn);
  EXPECT_TRUE(e.Timeout()) << e.Text();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(ClientAuthenticate, Answers) {
  struct Case {
    std::string answer;
    const char* err;
  } cases[] = {
      {Bytes({5, 0}), ""},
      {Bytes({5, 0xFF}), "Fail to pass anonymous authentication: (0x05, 0xff)"},
      {Bytes({4, 0}), "Fail to pass anonymous authentication: (0x04, 0x00)"},
      {Bytes({5}), "unexpected EOF"},
      {"", "EOF"},
  };
  for (const auto& c : cases) {
    auto inner = std::make_shared<fixtures::ScriptedConn>(c.answer);
    SocksConn conn(inner, 1s);
    Error e = AnonymousClientAuthenticator().ClientAuthenticate(conn);
    EXPECT_EQ(e.Text(), c.err) << testing::PrintToString(c.answer);
    // The greeting goes out whole in one write, whatever the answer turns out to be. The assertion
    // also guards the index below.
    ASSERT_EQ(inner->writes().size(), 1u);
    EXPECT_EQ(inner->writes()[0], Bytes({5, 1, 0}));
  }
}

TEST(ClientAuthenticate, BytesBehindTheAnswerStay) {
  const std::string reply = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 80});
  auto inner = std::make_shared<fixtures::ScriptedConn>(Bytes({5, 0}) + reply);
  SocksConn conn(inner, 1s);
  ASSERT_FALSE(AnonymousClientAuthenticator().ClientAuthenticate(conn));
  // Only the two answer bytes may be consumed; the reply behind them belongs to the next read.
  EXPECT_EQ(inner->unread(), reply);
}

}  // namespace
}  // namespace qv::socks
