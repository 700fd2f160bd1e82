/*
 * Runs the client side of the login exchange against a connection with scripted input. The
 * server's answer is loaded before the call, which writes the cookie and then reads a two-byte
 * status. The tests compare the returned error with the answer and take the recorded writes apart.
 * A limit test calls the cookie writer directly, so it needs no answer.
 */
#include "common/proxy/login.h"

#include <gtest/gtest.h>

#include "common/err/err.h"
#include "fixtures/scripted_conn.h"

namespace qv::proxy {
namespace {

const auth::Cookie kCookie{"user_c", "secret-value"};

TEST(Login, ServerAnswers) {
  struct Case {
    // The status is big-endian: 0x00C8 is 200, 0x01CC is 460 and 0x01F3 is 499. Answers that start
    // with a zero byte need an explicit length, since a plain literal would end there.
    std::string answer;
    const char* want_text;  // empty: success
    int64_t want_status;    // 0: not an ErrorStatus
  } cases[] = {
      {std::string("\x00\xC8", 2), "", 0},
      {"\x01\xCC", "Invalid Cookie", 460},
      {"\x01\xF3", "status: 499", 499},
      {std::string("\x00", 1), "unexpected EOF", 0},
      {"", "EOF", 0},
  };
  for (const auto& c : cases) {
    fixtures::ScriptedConn conn(c.answer);
    Error e = ClientInitializeData(conn, kCookie);
    EXPECT_EQ(e.Text(), c.want_text) << c.want_text;
    auto* st = e.As<err::ErrorStatus>();
    EXPECT_EQ(st ? st->status() : 0, c.want_status) << c.want_text;
    EXPECT_FALSE(conn.closed());
  }
  fixtures::ScriptedConn one_byte(std::string("\x00", 1));
  EXPECT_TRUE(IsUnexpectedEof(ClientInitializeData(one_byte, kCookie)));
  fixtures::ScriptedConn none("");
  EXPECT_TRUE(IsEof(ClientInitializeData(none, kCookie)));
}

TEST(Login, LengthThenJsonInTwoWrites) {
  fixtures::ScriptedConn conn(std::string("\x00\xC8", 2));
  ASSERT_FALSE(ClientInitializeData(conn, kCookie));
  auto writes = conn.writes();
  ASSERT_EQ(writes.size(), 2u);
  const std::string json = kCookie.String();
  ASSERT_EQ(writes[0].size(), 2u);
  // Rebuilds the length from its big-endian bytes; the casts keep a byte above 0x7F from turning
  // negative.
  EXPECT_EQ(static_cast<uint8_t>(writes[0][0]) << 8 | static_cast<uint8_t>(writes[0][1]), json.size());
  EXPECT_EQ(writes[1], json);
  EXPECT_EQ(writes[1].rfind("{\"Type\":", 0), 0u);
}

TEST(Login, CookieLengthLimit) {
  // The JSON size around an empty value. An 'x' needs no escaping, so each one adds exactly one
  // byte to this.
  const size_t overhead = auth::Cookie{"user_c", ""}.String().size();
  // Exactly the limit fits, big-endian 0xFFFF.
  {
    fixtures::ScriptedConn conn;
    ASSERT_FALSE(writeCookie(conn, {"user_c", std::string(kMaxCookieJson - overhead, 'x')}));
    EXPECT_EQ(conn.writes().at(0), "\xFF\xFF");
    EXPECT_EQ(conn.writes().at(1).size(), kMaxCookieJson);
  }
  // One byte more is refused before anything is written, without echoing it.
  {
    fixtures::ScriptedConn conn;
    Error e = writeCookie(conn, {"user_c", std::string(kMaxCookieJson - overhead + 1, 'x')});
    EXPECT_TRUE(e);
    EXPECT_EQ(e.Text().find("xxx"), std::string::npos);
    EXPECT_TRUE(conn.writes().empty());
  }
}

TEST(Login, WriteErrorReturnedAsItIs) {
  fixtures::ScriptedConn conn(std::string("\x00\xC8", 2));
  (void)conn.Close();
  EXPECT_TRUE(IsClosed(ClientInitializeData(conn, kCookie)));
}

}  // namespace
}  // namespace qv::proxy
