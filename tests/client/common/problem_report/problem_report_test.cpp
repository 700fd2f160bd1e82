// test-labels: unit tsan
// The report summary, the safe remote names, refused reports, and reports
// whose upload server cannot be reached or never answers.
#include "client/common/problem_report/problem_report.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/net/tcp.h"
#include "client/quendarvale/local_profile.h"
#include "common/utils/client-db/client_db.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/log_capture.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"

namespace qv::problem_report {
namespace {

using namespace std::chrono_literals;

// Checks the summary text, the naming rule and the ways a report fails, with no SFTP server that
// answers. Home supplies a reporter and its log in a temporary folder, and SilentUpload builds on
// it to hold a report in its upload phase while a test looks at the running state. The tests that
// run reports end by comparing Home::Files with the lone log, which shows that the temporary files
// were removed or never made.
TEST(DigestInfo, SummaryTextHasOneLabelledLinePerField) {
  digestInfo d;
  d.Os = "windows";
  d.Username = "alice";
  d.ClientVer = "2.1.0";
  d.BrowserInfo = "Chrome 120";
  d.UserMail = "a@example.com";
  d.LocalAddr = "198.51.100.7";
  d.ProblemType = "无法连接";
  // The line break goes into the summary unchanged, so a field can cover more than one line of
  // text.
  d.ProblemDescription = "slow\nline two";
  d.DevName = "alice-pc";
  d.Timestamp = 1700000000;
  // The part common to both checks; only the connection state and the proxy name after it differ.
  const std::string head =
      "\n操作系统：windows\n用户名：alice\n客户端版本：2.1.0\n浏览器信息：Chrome 120\n用户邮箱：a@example.com\n"
      "用户公网IP：198.51.100.7\n问题类型：无法连接\n问题描述：slow\nline two\n设备名称：alice-pc\n";
  // Without a proxy its label is still printed, with nothing after it.
  EXPECT_EQ(d.String(), head + "当前是否连接代理：false\n当前连接的代理：\n时间戳：1700000000\n");
  d.IsConnected = true;
  d.ProxyName = "Tokyo 2";
  EXPECT_EQ(d.String(), head + "当前是否连接代理：true\n当前连接的代理：Tokyo 2\n时间戳：1700000000\n");
}

TEST(DigestInfo, TakesTheStoredNamesAndMarksAProxyAsConnected) {
  fixtures::CtrlEnv::ResetStore();
  // Read before the digest is made, so the timestamp cannot be smaller; the 5 seconds above it are
  // slack for a slow machine.
  auto before = static_cast<int64_t>(std::time(nullptr));
  auto d = NewDigestInfo("windows", "2.1.0", "Firefox 115", "m@example.com", "", "desc", "type");
  EXPECT_EQ(d.Username, "");
  EXPECT_EQ(d.DevName, "");
  EXPECT_FALSE(d.IsConnected);
  EXPECT_EQ(d.ProxyName, "");
  EXPECT_EQ(d.ProblemDescription, "desc");
  EXPECT_EQ(d.ProblemType, "type");
  EXPECT_EQ(d.BrowserInfo, "Firefox 115");
  EXPECT_EQ(d.UserMail, "m@example.com");
  EXPECT_GE(d.Timestamp, before);
  EXPECT_LE(d.Timestamp, before + 5);

  path::RegUser user;
  user.Username = "bob";
  path::RegDevice device;
  device.DevName = "bob-laptop";
  clientdb::GetClientDB().SaveUser(user);
  clientdb::GetClientDB().SaveDevice(device);
  // The fifth argument is the proxy name: being non-empty is enough to mark the digest as
  // connected.
  d = NewDigestInfo("windows", "2.1.0", "", "", "Frankfurt", "", "");
  EXPECT_EQ(d.Username, "bob");
  EXPECT_EQ(d.DevName, "bob-laptop");
  EXPECT_TRUE(d.IsConnected);
  EXPECT_EQ(d.ProxyName, "Frankfurt");
  fixtures::CtrlEnv::ResetStore();
}

TEST(SafePathComponent, KeepsANameInsideItsFolder) {
  struct Case {
    std::string in, out;
  };
  // Separators and control bytes become one underscore each. Leading dots do too when the name is
  // a lone dot or starts with two or more; a single dot before other text stays. So "../../etc"
  // gives two underscores for the dots, one for the slash, then "..", "_" and "etc". The NUL case
  // passes its length of 7, since a plain literal would end at "nul".
  std::vector<Case> cases = {
      {"alice", "alice"},
      {"", ""},
      {"张三", "张三"},
      {".hidden", ".hidden"},
      {"a..b", "a..b"},
      {".", "_"},
      {"..", "__"},
      {"...x", "___x"},
      {"../../etc", "___.._etc"},
      {"a/b\\c", "a_b_c"},
      {std::string("nul\0end", 7), "nul_end"},
      {"tab\tnew\nline\x7f", "tab_new_line_"},
  };
  for (const auto& tc : cases) EXPECT_EQ(SafePathComponent(tc.in), tc.out) << tc.in;
}

// A reporter on a temporary home folder holding one log file.
struct Home {
  fixtures::TempDir dir{"report-home"};
  // Written through dir, which therefore has to be declared before it.
  std::string log = dir.Write("quendarvale.log", std::string(100000, 'L'));

  ReporterOptions Options(Duration timeout) const {
    ReporterOptions o;
    o.sftp.host_key = quendarvale::kLocalSftpHostKey;
    o.sftp.dial_timeout = timeout;
    o.sftp.handshake_timeout = timeout;
    o.sftp.login_timeout = timeout;
    o.sftp.op_timeout = timeout;
    return o;
  }
  std::unique_ptr<ProblemReporter> Reporter(Duration timeout) const {
    return std::make_unique<ProblemReporter>(std::vector<std::string>{log}, dir.path().string(), Options(timeout));
  }
  // The names in the folder, sorted.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// The address is pasted in without escaping, which holds for plain host and port text. The
// password is distinctive so that a search of the log cannot match by chance.
std::string Account(const std::string& addr) {
  return R"({"user":"up","password":"sekrit-pa55","addr":")" + addr + R"(","dir":"/upload"})";
}

TEST(ProblemReporter, AnAccountTextThatIsNotTheAccountStartsNothing) {
  Home home;
  auto r = home.Reporter(1s);
  fixtures::LogCapture log;
  // In turn: empty, no JSON, cut off, an array, a user of the wrong type, and a second value after
  // the first. Missing fields are not among them, as "{}" is accepted in a later test.
  for (std::string text : {"", "not json", R"({"user":"up","password":"sekrit-pa55",)", "[1]", R"({"user":5})",
                           R"({"password":"sekrit-pa55"} {})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(r->Report({}, text));
    // ReportDone is also the status of a reporter that has not run yet, so a refusal leaves it as
    // it was.
    EXPECT_EQ(r->GetStatus(), ReportDone);
  }
  EXPECT_EQ(log.Count("sftpUser配置出错，无法解析"), 6);
  // Two of the texts hold the password, so the parse error must not quote its input.
  EXPECT_FALSE(log.Contains("sekrit-pa55"));
  EXPECT_EQ(home.Files(), std::vector<std::string>{"quendarvale.log"});
}

TEST(ProblemReporter, AnUnreachableServerEndsInUploadFailedWithTheFilesGone) {
  Home home;
  fixtures::CtrlEnv env;
  auto r = home.Reporter(5s);
  fixtures::LogCapture log;
  // Nothing listens on this port, so the connection is refused at once. Ending within 3 s, below
  // the 5 s timeouts, shows that the refusal ended the report and not a timeout.
  std::string addr = "127.0.0.1:" + std::to_string(fixtures::FreePort());
  auto start = Clock::now();
  ASSERT_TRUE(r->Report({}, Account(addr)));
  ASSERT_TRUE(r->Wait(After(10s)));
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(r->GetStatus(), ReportUploadFailed);
  EXPECT_TRUE(log.Contains("dial sftp error"));
  EXPECT_TRUE(log.Contains("sftp client error"));
  EXPECT_FALSE(log.Contains("sekrit-pa55"));
  EXPECT_EQ(home.Files(), std::vector<std::string>{"quendarvale.log"});
  EXPECT_TRUE(env.service().RequestsTo("/director/report/problem").empty());
  // The next report is taken.
  EXPECT_TRUE(r->Report({}, "{}"));
  EXPECT_TRUE(r->Wait(After(10s)));
}

// A report held in its upload phase by a listener that never answers.
struct SilentUpload {
  explicit SilentUpload(Duration timeout) : r(home.Reporter(timeout)) {}
  // True when the report was accepted and reached its upload phase.
  bool Start() {
    // The listener is made in a member initialiser, where a failure cannot be asserted, so it is
    // checked here.
    if (!silent || !r->Report({}, Account((*silent)->LocalAddr().String()))) return false;
    auto deadline = Clock::now() + 5s;
    while (r->GetStatus() != ReportUploading && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // Read again because the loop also ends at its deadline.
    return r->GetStatus() == ReportUploading;
  }

  // Members are destroyed in reverse order, so r goes first, while the folder, the environment and
  // the listener it uses still exist.
  Home home;
  fixtures::CtrlEnv env;
  // Nothing accepts here, but the kernel completes connections to a listening socket by itself.
  // Dialling thus succeeds and the report waits in the handshake.
  Result<std::shared_ptr<net::TcpListener>> silent = net::ListenTcp("127.0.0.1:0");
  std::unique_ptr<ProblemReporter> r;
};

// The handshake's time-out ends the report; meanwhile a second report is refused, the
// progress reads 0 and the temporary files are the user's alone.
TEST(ProblemReporter, ASilentServerFailsWithinItsTimeoutAndASecondReportIsRefused) {
  SilentUpload up(1500ms);
  auto& r = up.r;
  auto& home = up.home;
  fixtures::LogCapture log;
  auto start = Clock::now();
  ASSERT_TRUE(up.Start());
  // Refused because a report is running, before the address matters.
  EXPECT_FALSE(r->Report({}, Account("127.0.0.1:1")));
  EXPECT_EQ(r->GetProgress(), 0);
  // Sorted, the log comes first, then its copy with the added tilde, then the archive.
  auto files = home.Files();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0], "quendarvale.log");
  EXPECT_EQ(files[1], "quendarvale.log~");
  EXPECT_TRUE(files[2].starts_with("vorn-problem-report")) << files[2];
  for (const auto& f : {files[1], files[2]}) {
    struct stat st {};
    ASSERT_EQ(::stat(home.dir.File(f).c_str(), &st), 0);
    // The mask strips the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }

  ASSERT_TRUE(r->Wait(After(10s)));
  auto took = Clock::now() - start;
  // The clock started before the report did, so the 1500 ms timeout lies wholly inside the
  // measured time; 1400 ms leaves a little slack.
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 4s);
  EXPECT_EQ(r->GetStatus(), ReportUploadFailed);
  EXPECT_TRUE(log.Contains("i/o timeout"));
  EXPECT_EQ(home.Files(), std::vector<std::string>{"quendarvale.log"});
}

TEST(ProblemReporter, DestroyingTheReporterCutsARunningUploadShort) {
  // With 60 s timeouts none can expire within the 2 s allowed below, so only the destructor can
  // end the upload.
  SilentUpload up(60s);
  ASSERT_TRUE(up.Start());
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  up.r.reset();
  EXPECT_LT(Clock::now() - start, 2s);
  // Checked right after reset, so the destructor must have waited for the clean-up before
  // returning.
  EXPECT_EQ(up.home.Files(), std::vector<std::string>{"quendarvale.log"});
}

}  // namespace
}  // namespace qv::problem_report
