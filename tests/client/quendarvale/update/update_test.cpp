// test-labels: tsan
#include "client/quendarvale/update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "client/quendarvale/update/apply.h"
#include "common/utils/crypto/crypto.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/fake_control.h"
#include "fixtures/log_capture.h"
#include "fixtures/raw_server.h"
#include "fixtures/temp_dir.h"
#include "platform/executable.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace qv::update {
namespace {

using namespace std::chrono_literals;
using fixtures::Reply;
namespace fs = std::filesystem;

// A clock the test moves; it remembers every wait the loop asked for.
class ManualClock : public CheckClock {
 public:
  TimePoint Now() override {
    std::lock_guard lk(mu_);
    return now_;
  }
  // Returns true when the time is reached and false when woken. The wait is recorded before
  // blocking, so a test that sees it knows the loop has finished its previous check.
  bool SleepUntil(TimePoint at) override {
    std::unique_lock lk(mu_);
    sleeps_.push_back(at);
    cv_.notify_all();
    // `woken_` is never reset, so a Wake that comes before the wait still ends it, and so do later
    // waits. A point that is already due returns without blocking.
    cv_.wait(lk, [&] { return woken_ || now_ >= at; });
    return !woken_;
  }
  void Wake() override {
    std::lock_guard lk(mu_);
    woken_ = true;
    cv_.notify_all();
  }

  // The point of the n-th wait (from 1), once the loop asked for it.
  std::optional<TimePoint> WaitSleep(size_t n) {
    std::unique_lock lk(mu_);
    // This limit is real time, not the manual clock, so a loop that never sleeps fails the test
    // instead of hanging it.
    if (!cv_.wait_for(lk, 10s, [&] { return sleeps_.size() >= n; })) return std::nullopt;
    return sleeps_[n - 1];
  }
  void Set(TimePoint t) {
    std::lock_guard lk(mu_);
    now_ = t;
    cv_.notify_all();
  }
  size_t Sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_.size();
  }

  // Must stay declared before `now_`, which is initialised from it; members are initialised in
  // declaration order.
  const TimePoint start{std::chrono::hours(1000)};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_ = start;
  bool woken_ = false;
  std::vector<TimePoint> sleeps_;
};

path::LatestVersionReply VersionReply(std::string version, bool force = false, std::string url = "",
                                      std::string hash = "") {
  path::LatestVersionReply r;
  r.Force = force;
  r.OS = "linux";
  r.Arch = "amd64";
  r.Version = std::move(version);
  r.Hash = std::move(hash);
  r.Url = url.empty() ? "https://download.test/quendarvale" : std::move(url);
  r.Info = "notes <b>";
  return r;
}

// Runs an updater on a task of its own with a manual clock; stops and joins
// it at the end.
class Running {
 public:
  explicit Running(UpdaterOptions o) {
    // Replaces any clock already in the options. It has to be set before the options are moved
    // into the updater.
    o.clock = clock_;
    updater_ = std::make_unique<Updater>(std::move(o));
    thread_ = std::thread([this] { updater_->Run(); });
  }
  ~Running() {
    // Stop comes first because Run does not return without it, and the join would then wait
    // forever.
    updater_->Stop();
    thread_.join();
  }
  Updater& updater() { return *updater_; }
  ManualClock& clock() { return *clock_; }
  // Lets the n-th check run (the first runs at once) and waits until the
  // loop sleeps again: the wait it then asked for.
  Duration Check(size_t n) {
    // For the first check the loop asks to sleep until `start`, which is already due, so it may
    // have run on by now. That does no harm: waits are looked up by number in the recorded list.
    auto at = clock_->WaitSleep(n);
    EXPECT_TRUE(at) << "check " << n << " never became due";
    if (!at) return {};
    // Moving the clock to the due point releases the loop. The max keeps the clock from going
    // backwards.
    clock_->Set(std::max(*at, clock_->Now()));
    auto next = clock_->WaitSleep(n + 1);
    EXPECT_TRUE(next) << "check " << n << " did not end";
    // Subtracts two requested points, not measured time. If check 1 was due at 1000h and the loop
    // then asks for 1000h 10min, the result is exactly 10min. On failure it is zero, which matches
    // no expected interval.
    return next ? *next - *at : Duration{};
  }

 private:
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<Updater> updater_;
  std::thread thread_;
};

UpdaterOptions Scripted(std::vector<std::optional<path::LatestVersionReply>> replies) {
  UpdaterOptions o;
  o.os = "linux";
  // Shared so that copies of the callback go on with the same count, and locked because the
  // updater calls it on its own thread.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  o.check = [state, replies = std::move(replies)](std::string_view) {
    std::lock_guard lk(state->first);
    // Replies are used in order and the last one repeats: with four replies, the fifth check gets
    // index min(4, 3) = 3 again. The list must not be empty, as size() - 1 would wrap around.
    size_t i = std::min(state->second++, replies.size() - 1);
    return replies[i];
  };
  return o;
}

TEST(Updater, InitialVersionInfo) {
  Updater u(Scripted({std::nullopt}));
  // Status 0 is the state with nothing found. The tests below see 1 for a newer version that is
  // not forced, 2 for a forced update that failed and 4 for one that was applied.
  EXPECT_EQ(u.NewVerInfo(), R"({"ver":"2.1.0","verLog":"","verUrl":"","status":0})");
}

TEST(Updater, StopEndsRun) {
  {
    Updater u(Scripted({std::nullopt}));
    // A Stop that comes before Run has to be remembered, or Run would start its loop and this test
    // would never end.
    u.Stop();
    u.Run();  // returns at once
  }
  UpdaterOptions o = Scripted({std::nullopt});
  Updater u(std::move(o));
  std::thread t([&] { u.Run(); });
  // Gives Run time to finish its first check and begin the 10 minute wait. No manual clock is set
  // here, so Stop has to break off a real wait for the join to come within 2 seconds.
  std::this_thread::sleep_for(50ms);
  auto asked = Clock::now();
  u.Stop();
  t.join();
  EXPECT_LT(Clock::now() - asked, 2s);
}

// What one check of a reply that forces nothing leaves behind, and when the
// next check comes.
TEST(Updater, OneCheck) {
  const std::string none = R"({"ver":"2.1.0","verLog":"","verUrl":"","status":0})";
  struct Case {
    const char* name;
    std::optional<path::LatestVersionReply> reply;
    std::string info;
    Duration next;
  } cases[] = {
      {"no reply", std::nullopt, none, 10min},
      {"equal", VersionReply("2.1.0"), none, 10min},
      {"older", VersionReply("2.0.9"), none, 10min},
      {"two numbers", VersionReply("2.2"), none, 10min},
      {"leading v", VersionReply("v2.2.0"), none, 10min},
      {"older pre-release", VersionReply("2.1.0-beta"), none, 10min},
      {"newer",
       VersionReply("2.1.1"),
       R"({"ver":"2.1.1","verLog":"notes \u003cb\u003e","verUrl":"https://download.test/quendarvale","status":1})",
       1h},
      {"newer pre-release",
       VersionReply("2.1.1-beta"),
       R"({"ver":"2.1.1-beta","verLog":"notes \u003cb\u003e","verUrl":"https://download.test/quendarvale","status":1})",
       1h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new updater for each row, so that a version found in one row is not what the next row is
    // compared against.
    Running r(Scripted({c.reply}));
    EXPECT_EQ(r.Check(1), c.next);
    EXPECT_EQ(r.updater().NewVerInfo(), c.info);
  }
}

// At once, then 10 minutes after a check without a find and an hour after
// one that found a newer version, which later checks compare against.
TEST(Updater, TimerRule) {
  std::vector<std::string> asked;
  // Check 3 repeats 2.1.1 to show that a found version becomes the one to beat; 2.1.2 then counts
  // as newer again.
  UpdaterOptions o = Scripted({std::nullopt, VersionReply("2.1.1"), VersionReply("2.1.1"), VersionReply("2.1.2")});
  fixtures::LogCapture log;
  Running r(std::move(o));
  auto first = r.clock().WaitSleep(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, r.clock().start);  // the first check is due at once
  EXPECT_EQ(r.Check(1), 10min);        // failed
  EXPECT_EQ(r.Check(2), 1h);           // found 2.1.1
  EXPECT_EQ(r.Check(3), 10min);        // 2.1.1 again: no longer newer
  EXPECT_TRUE(r.updater().NewVerInfo().find(R"("ver":"2.1.1")") != std::string::npos);
  EXPECT_EQ(r.Check(4), 1h);  // 2.1.2
  EXPECT_TRUE(r.updater().NewVerInfo().find(R"("ver":"2.1.2","verLog")") != std::string::npos);
  // Two finds in four checks, 2.1.1 and 2.1.2. The repeated reply logs no further version update.
  EXPECT_EQ(log.Count("version update"), 2);
  EXPECT_EQ(log.Count("check update"), 2);
}

// The check goes to the control service and names this platform's system.
TEST(Updater, AsksForThisSystem) {
  fixtures::CtrlEnv env;
  // A refusal is enough, as only the request matters here. It counts as a check without a find,
  // hence the 10 minutes below.
  env.service().On("/director/latest_version", Reply::Envelope(1008, "no"));
  // Nothing is set, so the updater uses its own check and its own system name instead of scripted
  // ones.
  UpdaterOptions o;
  Running r(std::move(o));
  EXPECT_EQ(r.Check(1), 10min);
  EXPECT_EQ(env.OnlyRequest("/director/latest_version").body, R"({"os":"linux","arch":"amd64"})");
  EXPECT_EQ(platform::OsName(), "linux");
}

// A program file to replace (a copy of false) and one to replace it with
// (true), the latter served for download.
class ForcedUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    // false exits with 1 and true with 0, so running the target tells which of the two programs is
    // in place.
    auto old_bytes = platform::ReadFile("/bin/false");
    auto new_bytes = platform::ReadFile("/bin/true");
    ASSERT_TRUE(old_bytes && new_bytes);
    old_ = *old_bytes;
    new_ = *new_bytes;
    target_ = dir_.Write("quendarvale", old_);
    // The mode is set explicitly so that a later test can see the replacement take it over from
    // the old file.
    ASSERT_EQ(::chmod(target_.c_str(), 0750), 0);
    ASSERT_EQ(RunTarget(), 1);
    server_.On("/quendarvale.bin", Reply::Raw(new_, "application/octet-stream"));
  }

  // The exit status of the target, -1 when it could not run.
  int RunTarget() {
    auto r = platform::Run({target_});
    // No result means the program did not start. An empty exit error is status 0, and an error of
    // another kind than ExitError also gives -1.
    if (!r) return -1;
    if (!r->exit) return 0;
    auto* e = r->exit.As<platform::ExitError>();
    return e ? e->status() : -1;
  }
  std::string Url() const { return server_.BaseUrl() + "/quendarvale.bin"; }
  path::LatestVersionReply Forced(std::string hash) const { return VersionReply("2.2.0", true, Url(), hash); }
  UpdaterOptions Options(std::vector<std::optional<path::LatestVersionReply>> replies) {
    UpdaterOptions o = Scripted(std::move(replies));
    // The file to replace is this copy. Tests that clear the path get a failed update instead.
    o.filePath = target_;
    return o;
  }
  std::string Content() { return platform::ReadFile(target_).value_or(""); }
  // Nothing but the target is left in its folder.
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path())) names.push_back(e.path().filename());
    // Directory order is unspecified, so the names are sorted to compare equal to a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string FailedInfo() const {
    // A failed update still reports the version it tried and keeps the url, unlike an applied one,
    // where the url is empty.
    return R"({"ver":"2.2.0","verLog":"notes \u003cb\u003e","verUrl":")" + Url() + R"(","status":2})";
  }

  fixtures::TempDir dir_{"update"};
  fixtures::FakeControl server_;
  std::string old_, new_, target_;
};

TEST_F(ForcedUpdate, AppliedAndRunsAfterwards) {
  fixtures::LogCapture log;
  Running r(Options({Forced(crypto::Md5(new_))}));
  EXPECT_EQ(r.Check(1), 1h);
  EXPECT_EQ(r.updater().NewVerInfo(), R"({"ver":"2.2.0","verLog":"notes \u003cb\u003e","verUrl":"","status":4})");
  EXPECT_EQ(Content(), new_);
  EXPECT_EQ(RunTarget(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(target_.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
  // What remains must equal the mode given in SetUp.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(Files(), std::vector<std::string>{"quendarvale"});
  EXPECT_TRUE(log.Contains("update completed."));
  // The applied version is the current one now: the same reply fetches
  // nothing again.
  EXPECT_EQ(r.Check(2), 10min);
  EXPECT_EQ(server_.RequestsTo("/quendarvale.bin").size(), 1u);
}

TEST_F(ForcedUpdate, WrongHashLeavesTargetUnchanged) {
  // Among these are a well-formed hash of other bytes, a text that is no hash, and the right hash
  // with two digits added, which shows that a matching start is not enough.
  for (std::string hash : {crypto::Md5("something else"), std::string(), std::string("zz"), crypto::Md5(new_) + "00"}) {
    SCOPED_TRACE(hash);
    fixtures::LogCapture log;
    // All rounds use the same target, which works only because each one must leave it as it was.
    Running r(Options({Forced(hash)}));
    EXPECT_EQ(r.Check(1), 10min);
    EXPECT_EQ(r.updater().NewVerInfo(), FailedInfo());
    EXPECT_EQ(Content(), old_);
    EXPECT_EQ(RunTarget(), 1);
    EXPECT_EQ(Files(), std::vector<std::string>{"quendarvale"});
    EXPECT_TRUE(log.Contains("error to update"));
    EXPECT_TRUE(log.Contains("Updated file has wrong checksum. Expected: "));
  }
}

TEST_F(ForcedUpdate, FailedDownloadRetriedAfterTenMinutes) {
  // Takes the place of the good reply from SetUp, which is put back below for the second check.
  server_.On("/quendarvale.bin", Reply::Status(404));
  fixtures::LogCapture log;
  Running r(Options({Forced(crypto::Md5(new_))}));
  EXPECT_EQ(r.Check(1), 10min);
  EXPECT_EQ(r.updater().NewVerInfo(), FailedInfo());
  EXPECT_TRUE(log.Contains("fail to download: %v"));
  EXPECT_EQ(Content(), old_);

  server_.On("/quendarvale.bin", Reply::Raw(new_, "application/octet-stream"));
  // The failed attempt did not make 2.2.0 the current version, so the same reply is still newer
  // and is downloaded again.
  EXPECT_EQ(r.Check(2), 1h);
  EXPECT_EQ(Content(), new_);
  EXPECT_EQ(server_.RequestsTo("/quendarvale.bin").size(), 2u);
  EXPECT_TRUE(r.updater().NewVerInfo().ends_with(R"("status":4})"));
}

TEST_F(ForcedUpdate, BadDownloadsRefused) {
  // Announces one byte more than the limit, though the body that follows is just the small
  // program.
  std::string oversized_head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kMaxDownload + 1) + "\r\n\r\n";
  fixtures::RawServer oversized([&](net::Conn& c) {
    fixtures::ReadHead(c);
    std::string head = oversized_head + new_;
    c.Write(net::AsBytes(head));
  });
  // Announces the full size, sends half of it and ends the connection.
  fixtures::RawServer cut_short([&](net::Conn& c) {
    fixtures::ReadHead(c);
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(new_.size()) + "\r\n\r\n" +
                        new_.substr(0, new_.size() / 2);
    c.Write(net::AsBytes(reply));
  });
  server_.On("/404", Reply::Status(404));
  server_.On("/500", Reply::Status(500));
  // The body and its hash are right here, so only the status can be the reason for refusing it.
  server_.On("/201", [&](const fixtures::RecordedRequest&) {
    Reply rep = Reply::Raw(new_, "application/octet-stream");
    rep.status = 201;
    return rep;
  });
  std::string urls[] = {
      server_.BaseUrl() + "/404",
      server_.BaseUrl() + "/500",
      server_.BaseUrl() + "/201",
      "http://" + oversized.Addr() + "/quendarvale.bin",
      "http://" + cut_short.Addr() + "/quendarvale.bin",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    fixtures::LogCapture log;
    Running r(Options({VersionReply("2.2.0", true, url, crypto::Md5(new_))}));
    EXPECT_EQ(r.Check(1), 10min);
    EXPECT_TRUE(r.updater().NewVerInfo().ends_with(R"(","status":2})"));
    // Tells a failed download from a checksum failure, which logs a different message. The
    // truncated body would have a wrong hash too, but must be refused before that matters.
    EXPECT_TRUE(log.Contains("fail to download: %v"));
    EXPECT_EQ(Content(), old_);
    EXPECT_EQ(Files(), std::vector<std::string>{"quendarvale"});
  }
}

TEST_F(ForcedUpdate, StalledDownloadGivesUp) {
  fixtures::RawServer stalled([&](net::Conn& c) {
    fixtures::ReadHead(c);
    // Sends 3 of the 100 bytes announced. The read below then keeps the connection open, so the
    // client sees neither more data nor an end, and only its idle timeout can stop the download.
    c.Write(net::AsBytes(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc")));
    uint8_t b[1];
    c.Read(b);  // until the client gives up
  });
  UpdaterOptions o = Options({VersionReply("2.2.0", true, "http://" + stalled.Addr() + "/x", crypto::Md5(new_))});
  // The limit applies to time without data. It is kept short so that the check ends well within
  // the 2 seconds allowed below.
  o.download.IdleTimeout = 200ms;
  fixtures::LogCapture log;
  Running r(std::move(o));
  auto asked = Clock::now();
  EXPECT_EQ(r.Check(1), 10min);
  EXPECT_LT(Clock::now() - asked, 2s);
  EXPECT_TRUE(log.Contains("fail to download: %v"));
  EXPECT_EQ(Content(), old_);
}

// The rename into place fails in the ways a file system may: without
// touching the target, after taking it away, and with the way back failing
// as well.
TEST_F(ForcedUpdate, FailedRenameRolledBack) {
  struct Case {
    const char* name;
    bool removes_target;
    bool move_back_fails;
    bool rolled_back;  // the target holds the old program
  } cases[] = {
      {"target untouched", false, false, true},
      {"target taken away", true, false, true},
      {"way back fails too", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the old program back for each row and clears what the row before left. Nothing needs
    // this yet, but a row added after the last one would, as that one ends without a target.
    ASSERT_TRUE(platform::ReplaceFile(target_, old_, 0750).Text().empty());
    for (const auto& name : Files()) {
      if (name != "quendarvale") fs::remove(dir_.path() / name);
    }
    UpdaterOptions o = Options({Forced(crypto::Md5(new_))});
    std::string target = target_;
    o.rename = [&c, target](const std::string& from, const std::string& to) -> Error {
      // Tells the two renames apart by their source: the one that puts the new program in place
      // comes from a name ending in .new, and any other counts as the way back.
      if (from.ends_with(".new")) {
        if (c.removes_target) fs::remove(to);
        return Error::New("rename " + to + ": device or resource busy");
      }
      if (c.move_back_fails) return Error::New("rename " + to + ": input/output error");
      // The way back is a real rename in the first two rows, so the checks below see what the
      // updater itself restored.
      return ::rename(from.c_str(), to.c_str()) == 0 ? Error() : Error::New("rename failed");
    };
    fixtures::LogCapture log;
    Running r(std::move(o));
    EXPECT_EQ(r.Check(1), 10min);
    EXPECT_EQ(r.updater().NewVerInfo(), FailedInfo());
    EXPECT_TRUE(log.Contains("error to update"));
    // Both sides are true only for the last row; the first two must not log a failed rollback.
    EXPECT_EQ(log.Contains("failed to rollback from bad update"), !c.rolled_back);
    if (c.rolled_back) {
      EXPECT_EQ(Content(), old_);
      EXPECT_EQ(RunTarget(), 1);
      EXPECT_EQ(Files(), std::vector<std::string>{"quendarvale"});
    } else {
      // The old program is kept where it can be put back by hand.
      EXPECT_EQ(platform::ReadFile(dir_.File(".quendarvale.old")).value_or(""), old_);
      EXPECT_EQ(Files(), std::vector<std::string>{".quendarvale.old"});
    }
  }
}

TEST_F(ForcedUpdate, UnknownExecutablePathFails) {
  UpdaterOptions o = Options({Forced(crypto::Md5(new_))});
  // The reply and its hash are good, so the missing path alone makes this fail. It ends like other
  // failed updates: status 2 and a new try after 10 minutes.
  o.filePath.clear();
  Running r(std::move(o));
  EXPECT_EQ(r.Check(1), 10min);
  EXPECT_EQ(r.updater().NewVerInfo(), FailedInfo());
}

}  // namespace
}  // namespace qv::update
