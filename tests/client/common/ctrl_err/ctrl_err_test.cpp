// test-labels: unit
#include "client/common/ctrl_err/ctrl_err.h"

#include <gtest/gtest.h>

#include "common/err/err.h"
#include "common/utils/client-db/client_db.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/fake_registry.h"
#include "fixtures/log_capture.h"

namespace qv::ctrl_err {
namespace {

using fixtures::Reply;

// Feeds ErrorProcess server, status and local errors and checks three things: its return value,
// whether it starts recovery, and what recovery leaves in the client database. Recovery is two
// requests, a device reauth and a user verify, answered by a fake registry that can be taken down
// or given fixed replies. Each case builds a new signed-in session, whose device and user records
// are the reference for what must still be stored afterwards.
constexpr char kReAuth[] = "/director/device/reauth";
constexpr char kVerify[] = "/director/user/verify";

clientdb::ClientDB& Db() { return clientdb::GetClientDB(); }

using Session = fixtures::SignedInDevice;

TEST(ErrorProcess, DecisionTable) {
  // The return value and recovery are independent. Of these errors only 1009 and 1010 give false;
  // 461 gives true without sending anything, and 2010 gives true even when both steps fail.
  struct Case {
    const char* label;
    Error err;
    bool down;  // both recovery steps fail
    bool want;
    bool recovers;
    const char* logged;
  };
  const Case cases[] = {
      {"none", Error(), false, true, false, nullptr},
      {"1000", err::ServerRespError(1000, "not auth"), false, true, true, nullptr},
      {"1009", err::ServerRespError(1009, "more than three"), false, false, false, nullptr},
      {"1010", err::ServerRespError(1010, "exception account"), false, false, false, nullptr},
      {"2010 with both steps failing", err::ServerRespError(2010, "invalid device"), true, true, true,
       "DirectorUserReAuth Error"},
      {"2011", err::ServerRespError(2011, "invalid user"), false, true, true, nullptr},
      {"wrapped 2011", Wrap("sign in", err::ServerRespError(2011, "invalid user")), false, true, true, nullptr},
      {"460", err::ErrorStatus(460), false, true, true, nullptr},
      {"460 with both steps failing", err::ErrorStatus(460), true, true, true, "\tDirectorUserReAuth\t"},
      {"461", err::ErrorStatus(461), false, true, false, nullptr},
      {"local", err::LocalError("I_ERR_REQ_FAILED"), false, true, false, nullptr},
      {"text", Error::New("all transport failed"), false, true, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Session s;
    s.registry.SetDown(c.down);
    // Taken after the session is set up, so that only requests caused by ErrorProcess are counted.
    size_t before = s.env.service().Requests().size();
    fixtures::LogCapture logs;
    EXPECT_EQ(ErrorProcess(c.err, "2.1.0"), c.want);
    size_t sent = s.env.service().Requests().size() - before;
    if (!c.recovers) {
      EXPECT_EQ(sent, 0u);
      continue;
    }
    // Both counts hold in the down cases too: a failed reauth does not keep the verify from being
    // sent.
    EXPECT_EQ(s.Sent(kReAuth), 1u);
    EXPECT_EQ(s.Sent(kVerify), 1u);
    if (c.down) {
      EXPECT_TRUE(logs.Contains("DeviceReAuth Error"));
      EXPECT_TRUE(logs.Contains(c.logged));
    }
    // Recovery never loses the stored records.
    EXPECT_EQ(Db().GetDeivce().value().CtrlCookie, s.device.CtrlCookie);
    EXPECT_EQ(Db().GetUser().value().CtrlCookie, s.user.CtrlCookie);
  }
}

TEST(ErrorProcess, RecoveryReplacesTheDeviceOnlyWhenOneCameBack) {
  struct Case {
    const char* label;
    std::optional<Reply> reauth;  // none: the registry's renewal
    bool replaced;
  };
  const Case cases[] = {
      {"renewed", std::nullopt, true},
      {"reply without device", Reply::Envelope(0, "", "{}"), false},
      {"refused", Reply::Envelope(0, ""), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Session s;
    if (c.reauth) s.env.service().On(kReAuth, *c.reauth);
    EXPECT_TRUE(ErrorProcess(err::ServerRespError(2010, "invalid device"), "2.1.0"));
    auto stored = Db().GetDeivce();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->CtrlCookie, s.device.CtrlCookie);
    // A renewed device keeps its cookie, so the changed authorization time is what tells a
    // replaced record from an untouched one.
    EXPECT_EQ(stored->AuthAt.Unix() != s.device.AuthAt.Unix(), c.replaced);
  }
}

TEST(ErrorProcess, InvalidUserIsSignedInAgain) {
  Session s;
  s.registry.SetCookieValid(s.user.CtrlCookie, false);
  // Another user record is stored over the session's, so finding the session's cookie at the end
  // shows that recovery wrote the user again.
  Db().SaveUser(fixtures::UserWith("stale"));
  EXPECT_TRUE(ErrorProcess(err::ErrorStatus(460), "2.1.0"));
  EXPECT_EQ(Db().GetUser().value().CtrlCookie, s.user.CtrlCookie);
  auto body = s.env.service().RequestsTo("/director/user/device/auth").back().body;
  // The version handed to ErrorProcess has to travel through recovery into the body of the device
  // sign-in.
  EXPECT_NE(body.find("\"login_version\":\"2.1.0\""), std::string::npos);
}

}  // namespace
}  // namespace qv::ctrl_err
