// test-labels: peers
// The client object's reactions to the backend's state, with the real
// helper tool and GSettings' keyfile back-end in a folder of the test's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "base/json/codec.h"
#include "base/log.h"
#include "client/quendarvale/client.h"
#include "client/quendarvale/resources.h"
#include "common/ctrl/path/config.h"
#include "fixtures/files.h"
#include "fixtures/recording_opener.h"
#include "fixtures/sftp_server.h"
#include "fixtures/temp_dir.h"
#include "fixtures/tray_library.h"
#include "platform/process.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;

class ClientReactions : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", tmp_.File("home").c_str(), 1);
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    ::setenv("APPDATA", tmp_.File("appdata").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", tmp_.File("config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("PROCESSOR_ARCHITECTURE", "AMD64", 1);
    clientConfig config = LocalConfig();
    // Nothing answers here: the start-up's service calls fail at once.
    config.DirectorCtrlMeek = {"https://127.0.0.1:1/,director.quendarvale.test"};
    config.UdpServerAddr = "127.0.0.1:1";
    client_ = std::make_shared<qvClient>(config, std::nullopt);
    client_->options.cmd = true;
    ASSERT_FALSE(client_->init());
  }
  std::string Show() {
    auto r = platform::Run({tmp_.File("appdata") + "/exectool/pac-cmd.exe", "show"});
    return r ? r->output : "";
  }

  fixtures::TempDir tmp_{"reactions"};
  fixtures::RecordingOpener opener_;
  std::shared_ptr<qvClient> client_;
};

TEST_F(ClientReactions, SystemProxyFollowsTheStateWithoutTray) {
  const std::string pac = client_->web->pacUrl();
  ASSERT_TRUE(opener_.WaitForCalls(1, 5s)) << "the start-up opens the connect page";
  EXPECT_EQ(opener_.Calls()[0], std::vector<std::string>{client_->web->base() + "connect"});

  client_->backendStateChange(state::StateStarting, state::StateConnecting);
  EXPECT_EQ(Show(), "");
  client_->backendStateChange(state::StateConnecting, state::StateTunnelFailed);
  EXPECT_EQ(Show(), "") << "a failed attempt never set the system proxy";

  client_->backendStateChange(state::StateConnecting, state::StateConnected);
  EXPECT_EQ(Show(), pac + "\n");
  client_->backendStateChange(state::StateStopping, state::StateStopped);
  EXPECT_EQ(Show(), "");
}

TEST_F(ClientReactions, DashboardOperationsWithoutBackend) {
  // Before the main routine made the backend: stored only, nothing fails.
  client_->setOptionProxyAll(1);
  EXPECT_TRUE(client_->getSettings().ProxyAll);
  client_->trayConnect();
  client_->trayDisconnect();
  auto expiration = client_->getExpiration();
  EXPECT_EQ(expiration.flows, 0u);
  EXPECT_EQ(expiration.seconds, 0);
  // No stored user and no service: false, and the device stays signed out.
  EXPECT_FALSE(client_->isUser());
}

// With a tray, each state shows its look: stopped for 0 and 4, connecting
// for 3, connected for 5; the system proxy follows as without one.
TEST(ClientTrayReactions, LooksFollowTheState) {
  fixtures::TrayLoop loop;
  ASSERT_TRUE(loop.WaitReady());
  ::setenv("XDG_CONFIG_HOME", loop.Dir().File("config").c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("PROCESSOR_ARCHITECTURE", "AMD64", 1);
  fixtures::RecordingOpener opener;
  clientConfig config = LocalConfig();
  config.DirectorCtrlMeek = {"https://127.0.0.1:1/,director.quendarvale.test"};
  config.UdpServerAddr = "127.0.0.1:1";
  auto client = std::make_shared<qvClient>(config, std::nullopt);
  ASSERT_FALSE(client->init());
  ASSERT_TRUE(client->Tray_());
  client->Tray_()->Start();
  const std::string connected = *GetRes("icons/connected/24.ico");
  const std::string stopped = *GetRes("icons/stopped/24.ico");
  auto show = [&] {
    auto r = platform::Run({loop.Dir().File("appdata") + "/exectool/pac-cmd.exe", "show"});
    return r ? r->output : "";
  };
  struct Step {
    state::State to;
    bool connect_disabled;
    const std::string& icon;
    bool proxy_on;
  } steps[] = {
      {state::StateConnecting, true, stopped, false},
      {state::StateTunnelFailed, false, stopped, false},
      {state::StateConnecting, true, stopped, false},
      {state::StateConnected, true, connected, true},
      {state::StateStopped, false, stopped, false},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(static_cast<int>(st.to));
    client->backendStateChange(state::StateStarting, st.to);
    EXPECT_EQ(loop.Entry(0)["disabled"].as_bool(), st.connect_disabled);
    EXPECT_EQ(loop.Entry(1)["disabled"].as_bool(), !st.connect_disabled);
    EXPECT_TRUE(loop.Icon() == st.icon);
    EXPECT_EQ(show().empty(), !st.proxy_on);
  }
}

// The start-up's problem reporter is the process-wide one: it packs the
// client's log from the home folder and uploads it to a server showing the
// configured host key.
TEST_F(ClientReactions, ProblemReporterUploadsTheClientLog) {
  auto server = fixtures::SftpServer::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto reporter = problem_report::GetProblemReporter();
  ASSERT_TRUE(reporter);
  EXPECT_EQ(reporter, client_->problemReporter);
  EXPECT_TRUE(client_->reporter);
  EXPECT_TRUE(client_->updater);

  const std::string log_line = "a line of the client's log\n";
  std::filesystem::create_directories(tmp_.File("home") + "/quendarvale");
  fixtures::WriteBytes(tmp_.File("home") + "/quendarvale/quendarvale.log", log_line);
  path::LogSftpUserConfig account{(*server)->User(), (*server)->Password(), (*server)->Addr(), "/upload"};
  auto digest = problem_report::NewDigestInfo("windows", "2.1.0", "", "", "", "it broke", "other");
  ASSERT_TRUE(reporter->Report(digest, json::Encode(account).value()));
  ASSERT_TRUE(reporter->Wait(After(60s)));

  // Nothing answers for the control service, so the filing fails; the
  // upload before it is what counts here.
  std::vector<std::string> archives;
  for (const auto& e : std::filesystem::recursive_directory_iterator((*server)->Root() / "upload")) {
    if (e.path().string().ends_with(".tar.gz")) archives.push_back(e.path().string());
  }
  ASSERT_EQ(archives.size(), 1u) << (*server)->Log();
  auto log = platform::Run({"tar", "-xzOf", archives[0], "quendarvale.log"}, {.search_path = true, .env = {}});
  ASSERT_TRUE(log && !log->exit);
  EXPECT_EQ(log->output, log_line);
}

// The main routine ends the process on a failed start-up, with status 1.
TEST(ClientMain, StartUpWithoutFrontsEndsWithStatus1) {
  fixtures::TempDir home("client-home");
  ::setenv("HOME", home.path().c_str(), 1);
  clientConfig config;
  config.DirectorCtrlMeek = {"https://a.test/,h,x", "https://b.test/"};
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log::AddCapture([](log::Level, std::string_view line) {
          std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        });
        std::make_shared<qvClient>(config, std::nullopt)->doMain();
      },
      ::testing::ExitedWithCode(1), "FATAL.*client init error.*no vaild meek configuration for director ctrl");
}

}  // namespace
}  // namespace qv::quendarvale
