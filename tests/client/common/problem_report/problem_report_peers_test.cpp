// test-labels: peers
// Whole reports against OpenSSH's sshd as the upload server and the fake
// control service: the archive as tar reads it, where it lands, what is
// filed, and the failures that end in status 7.
#include "client/common/problem_report/problem_report.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/json/codec.h"
#include "client/quendarvale/local_profile.h"
#include "common/ctrl/path/report.h"
#include "common/utils/client-db/client_db.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/files.h"
#include "fixtures/log_capture.h"
#include "fixtures/sftp_server.h"
#include "fixtures/temp_dir.h"
#include "platform/process.h"

namespace qv::problem_report {
namespace {

using namespace std::chrono_literals;

// Drives a reporter from its account text to the filed request, against a real SFTP server and a
// recording control service held by the fixture. Run takes one report to its end and hands back
// the digest, whose timestamp is part of the remote file name, so the expected path can only be
// worked out afterwards. The tests then compare the server's folder tree, the requests the service
// recorded and the reporter's home folder, which must hold nothing new. The account and device
// names come from a store shared by the whole process, so SetUp and TearDown clear it.
std::vector<std::string> Names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Folders are listed as entries too, so upload/reports/x yields upload, upload/reports and
    // upload/reports/x.
    names.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  // Directory iteration has no fixed order; sorting makes the result comparable with a literal
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// tar's listing, one line of whitespace-separated columns per entry:
// mode, owner/group, size, date, time, name.
std::vector<std::vector<std::string>> TarListing(const std::string& archive) {
  // tar prints times in the local zone; without TZ=UTC an entry time of 0 would show as 1969-12-31
  // west of Greenwich.
  auto run = platform::Run({"tar", "-tzvf", archive}, {.search_path = true, .env = {"TZ=UTC"}});
  EXPECT_TRUE(run && !run->exit) << (run ? run->output : run.error().Text());
  std::vector<std::vector<std::string>> lines;
  // EXPECT_TRUE records the failure but goes on, so a run that never started has to leave before
  // its output is read.
  if (!run) return lines;
  std::istringstream in(run->output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream cols(line);
    std::vector<std::string> c;
    for (std::string w; cols >> w;) c.push_back(w);
    lines.push_back(c);
  }
  return lines;
}

// The O flag sends the entry's bytes to standard output, so contents can be compared without
// unpacking to disk.
std::string TarEntry(const std::string& archive, const std::string& name) {
  auto run = platform::Run({"tar", "-xzOf", archive, name}, {.search_path = true});
  EXPECT_TRUE(run && !run->exit);
  return run ? run->output : "";
}

// Matches the date column of TarListing, which is in UTC as well. The text is ten characters and a
// terminator, within the 16 bytes.
std::string UtcDate(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

class ReportPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fixtures::SftpServer::Start();
    // A fatal failure in SetUp keeps the test body from running, so tests may use server_ without
    // checking it.
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    env_.service().On("/director/report/problem", fixtures::Reply::Envelope(0, ""));
    fixtures::CtrlEnv::ResetStore();
  }
  void TearDown() override { fixtures::CtrlEnv::ResetStore(); }

  // The default key is the one the test server is expected to present; a test passes another, or
  // none, to make the host key check fail.
  ReporterOptions Options(std::string key = quendarvale::kLocalSftpHostKey) {
    ReporterOptions o;
    o.sftp.host_key = std::move(key);
    o.sftp.handshake_timeout = 5s;
    o.sftp.login_timeout = 5s;
    o.sftp.op_timeout = 5s;
    return o;
  }
  std::string Account(std::string dir = "/upload/reports") {
    path::LogSftpUserConfig a{server_->User(), server_->Password(), server_->Addr(), std::move(dir)};
    return json::Encode(a).value();
  }
  // Runs one report to its end; its digest.
  digestInfo Run(ProblemReporter& r, const std::string& account, ProblemReporterStatus want) {
    // The digest picks up the stored account and device names here, so StoreNames must be called
    // before Run.
    digestInfo d = NewDigestInfo("windows", "2.1.0", "Chrome 120", "a@example.com", "Tokyo 2", "it broke", "无法连接");
    // True means only that the report was accepted. Its outcome is known once Wait returns, from
    // GetStatus.
    EXPECT_TRUE(r.Report(d, account));
    EXPECT_TRUE(r.Wait(After(30s)));
    EXPECT_EQ(r.GetStatus(), want) << server_->Log();
    return d;
  }
  static void StoreNames(std::string user, std::string device) {
    path::RegUser u;
    u.Username = std::move(user);
    path::RegDevice d;
    d.DevName = std::move(device);
    clientdb::GetClientDB().SaveUser(u);
    clientdb::GetClientDB().SaveDevice(d);
  }
  std::vector<fixtures::RecordedRequest> Filings() { return env_.service().RequestsTo("/director/report/problem"); }
  // The one filing's request; a failure when there is not exactly one.
  path::ReportProblemRequest OnlyFiling() {
    path::ReportProblemRequest filed;
    auto sent = env_.OnlyRequest("/director/report/problem");
    // Decode returns an error, so false is the good result.
    EXPECT_FALSE(json::Decode(sent.body, filed)) << sent.body;
    return filed;
  }

  fixtures::CtrlEnv env_;
  std::unique_ptr<fixtures::SftpServer> server_;
  fixtures::TempDir home_{"report-home"};
};

TEST_F(ReportPeers, PacksUploadsAndFilesTheReport) {
  StoreNames("alice", "alice-pc");
  std::string log_data;
  for (int i = 0; i < 20000; ++i) log_data += "line " + std::to_string(i) + "\n";
  // The log is then opened to all readers on purpose: the 0600 mode expected in the archive cannot
  // have come from it, only from the copy.
  std::string log = home_.Write("quendarvale.log", log_data);
  ::chmod(log.c_str(), 0644);
  ProblemReporter r({log}, home_.path().string(), Options());
  // Capturing starts before the report runs, so the password check at the end covers all that the
  // run logs.
  fixtures::LogCapture capture;

  digestInfo d = Run(r, Account(), ReportDone);
  // The path is base folder, user, then device and timestamp: 1700000000 would give
  // /upload/reports/alice/alice-pc-1700000000.tar.gz.
  std::string remote = "/upload/reports/alice/alice-pc-" + std::to_string(d.Timestamp) + ".tar.gz";
  // The leading slash is dropped because joining an absolute path with / would discard the
  // server's root.
  std::string archive = (server_->Root() / remote.substr(1)).string();
  ASSERT_TRUE(std::filesystem::exists(archive)) << ::testing::PrintToString(Names(server_->Root()));

  auto listing = TarListing(archive);
  ASSERT_EQ(listing.size(), 2u);
  std::string summary = d.String();
  // The summary has no file behind it, so its mode, owner and time are fixed values; time 0 prints
  // as 1970-01-01 00:00. Its size is in bytes, not characters.
  EXPECT_EQ(listing[0], (std::vector<std::string>{"-rwxrwxrwx", "0/0", std::to_string(summary.size()),
                                                  "1970-01-01", "00:00", "user.info"}));
  ASSERT_EQ(listing[1].size(), 6u);
  // The copy's information: made for the user alone, just now.
  EXPECT_EQ(listing[1][0], "-rw-------");
  EXPECT_EQ(listing[1][1], "0/0");
  EXPECT_EQ(listing[1][2], std::to_string(log_data.size()));
  // The copy is made after the digest. If midnight UTC falls between them, say at 23:59:59, the
  // copy bears the next day's date, which the extra 60 seconds allow for.
  EXPECT_TRUE(listing[1][3] == UtcDate(d.Timestamp) || listing[1][3] == UtcDate(d.Timestamp + 60)) << listing[1][3];
  EXPECT_EQ(listing[1][5], "quendarvale.log");
  EXPECT_EQ(TarEntry(archive, "user.info"), summary);
  EXPECT_EQ(TarEntry(archive, "quendarvale.log"), log_data);

  path::ReportProblemRequest filed = OnlyFiling();
  EXPECT_EQ(filed.Username, "alice");
  EXPECT_EQ(filed.UserMail, "a@example.com");
  EXPECT_EQ(filed.FilePath, remote);
  EXPECT_EQ(filed.Description, "it broke");
  EXPECT_EQ(filed.Type, "无法连接");
  EXPECT_EQ(filed.Os, "windows");
  EXPECT_EQ(filed.ClientVersion, "2.1.0");

  // The copy and the local archive are gone, and the user's own log stays.
  EXPECT_EQ(Names(home_.path()), std::vector<std::string>{"quendarvale.log"});
  EXPECT_EQ(fixtures::ReadBytes(log), log_data);
  EXPECT_FALSE(capture.Contains(server_->Password()));
}

// No stored account or device and no log: the summary alone, in the base
// folder's empty-named sub-folder, under a name that begins with "-".
TEST_F(ReportPeers, WithoutStoredNamesOrLogTheSummaryGoesAlone) {
  // File only names the path here; nothing is written, so the reporter meets a log that does not
  // exist and must skip it.
  ProblemReporter r({home_.File("quendarvale.log")}, home_.path().string(), Options());
  digestInfo d = Run(r, Account(), ReportDone);
  // An empty user name leaves two slashes in a row. The filed path keeps them, while on disk they
  // count as one, so the archive is looked up below with a single slash.
  std::string remote = "/upload/reports//-" + std::to_string(d.Timestamp) + ".tar.gz";
  path::ReportProblemRequest filed = OnlyFiling();
  EXPECT_EQ(filed.FilePath, remote);
  EXPECT_EQ(filed.Username, "");
  std::string archive = (server_->Root() / "upload/reports" / ("-" + std::to_string(d.Timestamp) + ".tar.gz")).string();
  auto listing = TarListing(archive);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].back(), "user.info");
  EXPECT_TRUE(Names(home_.path()).empty());
}

TEST_F(ReportPeers, AHostileUserNameStaysInsideTheBaseFolder) {
  // Each slash and each leading dot turns into an underscore, while later dots stay: "../x/.."
  // becomes "___x_..", and the dots left in it are no longer a path component.
  StoreNames("../../../escape", "../x/..");
  ProblemReporter r({}, home_.path().string(), Options());
  digestInfo d = Run(r, Account(), ReportDone);
  std::string file = "___.._.._escape/___x_..-" + std::to_string(d.Timestamp) + ".tar.gz";
  path::ReportProblemRequest filed = OnlyFiling();
  EXPECT_EQ(filed.FilePath, "/upload/reports/" + file);
  // Only the path is made safe; the filing carries the user name as stored.
  EXPECT_EQ(filed.Username, "../../../escape");
  // Listing the whole root, not just the base folder, would show an entry that landed elsewhere
  // below it.
  EXPECT_EQ(Names(server_->Root()),
            (std::vector<std::string>{"upload", "upload/reports", "upload/reports/___.._.._escape",
                                      "upload/reports/" + file}));
}

TEST_F(ReportPeers, FailuresEndInUploadFailedWithTheTemporaryFilesGone) {
  struct Case {
    const char* name;
    std::string host_key;
    std::string dir;
    fixtures::Reply filing;
    std::string logged;
    size_t filings;
    bool uploaded;
  };
  const std::string other = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEqV8MRg4+prImVGGjQZbB4NkzA8Lg74U0V9HdWuz7VP";
  // The cases follow the report's stages: host key, remote folder, filing. Only the last gets past
  // the upload, so it alone makes a filing and leaves its archive on the server although the
  // report counts as failed.
  std::vector<Case> cases = {
      {"a wrong host key", other, "/upload/reports", fixtures::Reply::Envelope(0, ""), "ssh: host key mismatch", 0,
       false},
      {"no host key configured", "", "/upload/reports", fixtures::Reply::Envelope(0, ""),
       "sftp host key is not configured", 0, false},
      {"a base folder the user may not write", quendarvale::kLocalSftpHostKey, "/locked",
       fixtures::Reply::Envelope(0, ""), "sftp create dir error", 0, false},
      {"the filing refused", quendarvale::kLocalSftpHostKey, "/upload/reports",
       fixtures::Reply::Envelope(1, "no"), "report error", 1, true},
  };
  StoreNames("carol", "carol-pc");
  std::string log = home_.Write("quendarvale.log", "some log\n");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    env_.service().On("/director/report/problem", tc.filing);
    // Requests pile up over the cases because env_ lives for the whole test, so each case counts
    // only its own.
    size_t before = Filings().size();
    ProblemReporter r({log}, home_.path().string(), Options(tc.host_key));
    fixtures::LogCapture capture;
    digestInfo d = Run(r, Account(tc.dir), ReportUploadFailed);
    EXPECT_TRUE(capture.Contains(tc.logged));
    EXPECT_EQ(Filings().size() - before, tc.filings);
    EXPECT_EQ(std::filesystem::exists(server_->Root() / "upload/reports/carol" /
                                      ("carol-pc-" + std::to_string(d.Timestamp) + ".tar.gz")),
              tc.uploaded);
    EXPECT_EQ(Names(home_.path()), std::vector<std::string>{"quendarvale.log"});
    EXPECT_FALSE(capture.Contains(server_->Password()));
    // Timestamps are in whole seconds, so quick cases can share a file name; a leftover would
    // mislead the next exists check. The following report has to create the base folder again.
    std::filesystem::remove_all(server_->Root() / "upload/reports");
  }
}

// Packing fails for want of a folder, and the upload still runs: it leaves
// an empty remote file and fails for want of an archive.
TEST_F(ReportPeers, APackingFailureDoesNotStopTheUpload) {
  StoreNames("dave", "dave-pc");
  std::string log = home_.Write("quendarvale.log", "some log\n");
  // The log exists but the home folder does not, so it is the temporary file that cannot be made.
  ProblemReporter r({log}, home_.File("missing"), Options());
  fixtures::LogCapture capture;
  digestInfo d = Run(r, Account(), ReportUploadFailed);
  // Both messages are expected in one run: the first from packing, the second from the upload that
  // still follows it.
  EXPECT_TRUE(capture.Contains("create temp file error"));
  EXPECT_TRUE(capture.Contains("upload report to remote error"));
  auto remote = server_->Root() / "upload/reports/dave" / ("dave-pc-" + std::to_string(d.Timestamp) + ".tar.gz");
  EXPECT_TRUE(std::filesystem::exists(remote));
  EXPECT_EQ(fixtures::ReadBytes(remote), "");
  // Filing comes after a successful upload, so none is sent.
  EXPECT_TRUE(Filings().empty());
  EXPECT_EQ(Names(home_.path()), std::vector<std::string>{"quendarvale.log"});
}

}  // namespace
}  // namespace qv::problem_report
