// test-labels: unit
#include "common/ctrl/config/config.h"

#include <gtest/gtest.h>

#include "fixtures/ctrl_env.h"
#include "fixtures/log_capture.h"

namespace qv::ctrl {
namespace {

using fixtures::CtrlEnv;
using fixtures::ParseScenario;

constexpr char kPath[] = "/director/global/config";

TEST(GetServerGlobalConfig, WholeBodyPassThroughAndNeverLogged) {
  // The value of log_sftp_user_config is itself JSON kept in a string, hence the doubly escaped
  // quotes. Its password is the text that the log check below looks for.
  const std::string config =
      "{\"free_flow\":100,\"device_limit\":3,\"log_sftp_user_config\":"
      "\"{\\\"user\\\":\\\"up\\\",\\\"password\\\":\\\"sftp-pa55\\\",\\\"addr\\\":\\\"127.0.0.1:22\\\","
      "\\\"dir\\\":\\\"/in\\\"}\"}";
  struct Case {
    std::string scenario;
    std::string want;
  };
  // A reply without data decodes to a zero config, while null data becomes a server error with
  // code 0 and an empty message.
  const Case cases[] = {
      {"ok:" + config, "limit 3"},
      {"nodata", "limit 0"},
      {"nulldata", "server 0 "},
      {"code:3000", "server 3000 code 3000"},
      {"twovalues", "json: invalid data after top-level value"},
      {"notjson", "json: invalid syntax"},
      {"status:404", "status 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    CtrlEnv env;
    CtrlEnv::StoreUserAndDevice();
    env.service().On(kPath, *ParseScenario(c.scenario));
    fixtures::LogCapture logs;
    auto got = GetServerGlobalConfig();
    EXPECT_EQ(got ? "limit " + std::to_string(got->LimitDevices) : fixtures::DescribeError(got.error()), c.want);
    // Only the first case sets free_flow to 100, so only there must the password arrive in the
    // decoded config.
    if (got && got->FreeFlow == 100) {
      EXPECT_NE(got->LogSftpUserConfig.find("sftp-pa55"), std::string::npos);
    }
    EXPECT_FALSE(logs.Contains("sftp-pa55"));
    auto r = env.OnlyRequest(kPath);
    // The request has a null body and no cookies, even though a user and a device are stored.
    EXPECT_EQ(r.body, "null");
    EXPECT_EQ(fixtures::CookieHeaders(r), "");
  }
}

}  // namespace
}  // namespace qv::ctrl
