// test-labels: peers
// The carried helper tool against GSettings' keyfile back-end in a
// temporary folder: no desktop session is needed and the user's own
// settings are never touched.
#include "support/proxyhelper/proxyhelper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "fixtures/temp_dir.h"
#include "platform/process.h"

namespace qv::proxyhelper {
namespace {

// Either value naming AMD64 selects pac_amd64.exe; x86 with AMD64 is what a 32-bit process sees on
// 64-bit Windows. The other pairs, ARM64 and empty values among them, get pac_386.exe. The whole
// name has to match, so AMD64x does not count.
TEST(ProxyHelperBuild, SelectedByProcessor) {
  struct Case {
    const char* arch;
    const char* arch6432;
    std::string_view want;
  } cases[] = {
      {"AMD64", "", "pac_amd64.exe"}, {"amd64", "", "pac_amd64.exe"},  {"x86", "AMD64", "pac_amd64.exe"},
      {"x86", "", "pac_386.exe"},     {"ARM64", "", "pac_386.exe"},    {"", "", "pac_386.exe"},
      {"x86", "ARM64", "pac_386.exe"}, {"AMD64x", "", "pac_386.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(SelectBuild(c.arch, c.arch6432), c.want) << c.arch << "/" << c.arch6432;
}

// The URL may follow other lines and may end in a line feed, a carriage return with line feed, or
// nothing, but an extra character on its line fails. Where nothing is expected, even a lone
// newline is too much.
TEST(ProxyHelperVerify, ShowOutputTable) {
  const std::string url = "http://localhost:1/p/zul.pac";
  struct Case {
    std::string output;
    std::string expected;
    bool ok;
  } cases[] = {
      {url + "\n", url, true},
      {url + "\r\n", url, true},
      {"other line\n" + url + "\n", url, true},
      {url, url, true},
      {"", url, false},
      {url + "x\n", url, false},
      {"", "", true},
      {"\n", "", false},
      {url + "\n", "", false},
  };
  for (const auto& c : cases) {
    Error err = CheckShowOutput(c.output, c.expected, "Command h output " + c.output);
    EXPECT_EQ(!err, c.ok) << "output [" << c.output << "] expected [" << c.expected << "]";
    if (err) EXPECT_EQ(err.Text(), "Unexpected output " + c.output + " outstr:Command h output " + c.output);
  }
}

class ProxyHelper : public ::testing::Test {
 protected:
  // Points the settings back-end and the helper's folder into tmp_. It runs before each test, so a
  // test may change these variables without passing the change on to the next.
  void SetUp() override {
    ::setenv("HOME", tmp_.path().c_str(), 1);
    ::setenv("APPDATA", tmp_.File("appdata").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", tmp_.File("config").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
    ::setenv("PROCESSOR_ARCHITECTURE", "AMD64", 1);
    ::unsetenv("PROCESSOR_ARCHITEW6432");
  }

  std::string Helper() const { return tmp_.File("appdata/exectool/pac-cmd.exe"); }
  // Runs the written helper directly, as another program would change the
  // setting.
  platform::RunResult Tool(std::vector<std::string> args) const {
    // Run takes the program as the first element of the list.
    args.insert(args.begin(), Helper());
    auto r = platform::Run(args);
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed start is recorded
    // and an empty result returned.
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : platform::RunResult{};
  }
  std::string Keyfile() const { return fixtures::ReadBytes(tmp_.File("config/glib-2.0/settings/keyfile")); }

  fixtures::TempDir tmp_;
  const std::string url_ = "http://localhost:41001/abcdef/zul.pac";
};

TEST_F(ProxyHelper, NothingRunsBeforeTheHelperIsWritten) {
  // These calls take no helper path: they rely on what EnsureHelperToolPresent recorded in this
  // process, outside the fixture. This test therefore has to run before any that calls it.
  EXPECT_EQ(On(url_).Text(), "call EnsureHelperToolPresent() first");
  EXPECT_EQ(Off(url_).Text(), "call EnsureHelperToolPresent() first");
  EXPECT_EQ(Verify(url_).Text(), "call EnsureHelperToolPresent() first");
}

TEST_F(ProxyHelper, WritesTheFittingBuildOnce) {
  ASSERT_FALSE(EnsureHelperToolPresent("pac-cmd"));
  auto amd64 = CarriedBuilds().Read("pac_amd64.exe");
  auto i386 = CarriedBuilds().Read("pac_386.exe");
  ASSERT_TRUE(amd64 && i386);
  // If the builds were equal, the comparisons with Helper() could not tell which one was written.
  EXPECT_NE(*amd64, *i386);
  EXPECT_EQ(fixtures::ReadBytes(Helper()), *amd64);
  struct stat before {}, after {};
  ASSERT_EQ(::stat(Helper().c_str(), &before), 0);
  ASSERT_FALSE(EnsureHelperToolPresent("pac-cmd"));
  ASSERT_EQ(::stat(Helper().c_str(), &after), 0);
  // The same inode means that a fitting helper was left in place and not replaced by a new file.
  EXPECT_EQ(after.st_ino, before.st_ino);

  ::setenv("PROCESSOR_ARCHITECTURE", "x86", 1);
  // The build is chosen again on each call, so a changed processor value puts the other build
  // under the same name.
  ASSERT_FALSE(EnsureHelperToolPresent("pac-cmd"));
  EXPECT_EQ(fixtures::ReadBytes(Helper()), *i386);
}

TEST_F(ProxyHelper, FailedWriteLeavesNoHelper) {
  // A good call first, so that the failing one below has a recorded helper to forget.
  ASSERT_FALSE(EnsureHelperToolPresent("pac-cmd"));
  ::setenv("APPDATA", tmp_.Write("not-a-folder", "").c_str(), 1);
  Error err = EnsureHelperToolPresent("pac-cmd");
  // rfind starting at 0 returns 0 only if the text begins with this prefix; the system's reason
  // follows it.
  EXPECT_EQ(err.Text().rfind("Unable to extract helper tool: Unable to make folder ", 0), 0u) << err.Text();
  EXPECT_EQ(Verify("").Text(), "call EnsureHelperToolPresent() first");
}

TEST_F(ProxyHelper, OnShowOffRoundTrip) {
  ASSERT_FALSE(EnsureHelperToolPresent("pac-cmd"));
  // With no proxy set the helper shows nothing, which is what an empty URL expects.
  EXPECT_FALSE(Verify(""));
  ASSERT_FALSE(On(url_));
  EXPECT_EQ(Tool({"show"}).output, url_ + "\n");
  // Reading the keyfile as well shows that the setting reached GSettings and not the helper's own
  // fallback file.
  EXPECT_NE(Keyfile().find("mode='auto'"), std::string::npos) << Keyfile();
  ASSERT_FALSE(Off(url_));
  EXPECT_EQ(Tool({"show"}).output, "");
  EXPECT_NE(Keyfile().find("mode='none'"), std::string::npos) << Keyfile();
  EXPECT_NE(Keyfile().find("autoconfig-url=''"), std::string::npos) << Keyfile();
}

// Only a URL that begins with ours is ours to remove: another program's
// setting, or one an earlier run left under another port and prefix, stays
// and the check says so.
TEST_F(ProxyHelper, OffLeavesOtherUrlsInPlace) {
  ASSERT_FALSE(EnsureHelperToolPresent("pac-cmd"));
  for (std::string other : {"http://proxy.example.invalid/wpad.dat", "http://localhost:39999/zzzzzz/zul.pac"}) {
    ASSERT_FALSE(Tool({"on", other}).exit);
    Error err = Off(url_);
    // The shown output is the URL with its newline, and the message holds it twice: once on its
    // own and once inside the Command text.
    EXPECT_EQ(err.Text(), "Unexpected output " + other + "\n outstr:Command " + Helper() + " output " + other + "\n");
    EXPECT_EQ(Tool({"show"}).output, other + "\n");
  }
  EXPECT_FALSE(Tool({"off"}).exit);  // no prefix: off whatever is set
  EXPECT_EQ(Tool({"show"}).output, "");
}

// Without GSettings the setting lives in a file under the application-data
// folder.
TEST_F(ProxyHelper, FileFallbackWithoutGSettings) {
  ASSERT_FALSE(EnsureHelperToolPresent("pac-cmd"));
  ::setenv("PATH", "/nonexistent", 1);
  // The helper is started by its full path, so this PATH does not stop it; it only keeps programs
  // from being found by name.
  ASSERT_FALSE(On(url_));
  EXPECT_EQ(fixtures::ReadBytes(tmp_.File("appdata/exectool/system-proxy")),
            "mode=auto\nautoconfig-url=" + url_ + "\n");
  EXPECT_EQ(Keyfile(), "");
  ASSERT_FALSE(Off(url_));
  EXPECT_EQ(Tool({"show"}).output, "");
}

TEST_F(ProxyHelper, CommandLineOfTheTool) {
  ASSERT_FALSE(EnsureHelperToolPresent("pac-cmd"));
  const std::string usage = "Usage: " + Helper() + " [show | on  <pac url> | off [prefix-of-old-pac-url]]\n";
  // No command, a missing URL, an argument too many, an unknown command and two prefixes: each
  // must print the usage on standard output and end with status 1.
  for (auto args : std::vector<std::vector<std::string>>{{}, {"on"}, {"show", "x"}, {"reset"}, {"off", "a", "b"}}) {
    auto r = Tool(args);
    EXPECT_EQ(r.output, usage);
    ASSERT_NE(r.exit.As<platform::ExitError>(), nullptr);
    EXPECT_EQ(r.exit.As<platform::ExitError>()->status(), 1);
  }
  // A URL with quotes and a shell's favourite characters is stored as text.
  const std::string odd = "http://localhost:1/a'b\"c$(id)`x`;d/zul.pac";
  ASSERT_FALSE(Tool({"on", odd}).exit);
  EXPECT_EQ(Tool({"show"}).output, odd + "\n");
}

// A helper that misbehaves gives error values, never a crash.
TEST_F(ProxyHelper, MisbehavingHelper) {
  ASSERT_FALSE(EnsureHelperToolPresent("pac-cmd"));
  fixtures::WriteBytes(Helper(), "#!/bin/sh\necho 'garbage \001'\n");
  // This script ends with status 0, so its text gets as far as the comparison with the URL. The
  // next one exits with 5, and Verify reports that status without comparing.
  EXPECT_EQ(Verify(url_).Text(),
            "Unexpected output garbage \001\n outstr:Command " + Helper() + " output garbage \001\n");
  fixtures::WriteBytes(Helper(), "#!/bin/sh\necho no access >&2\nexit 5\n");
  // On adds what the helper wrote to standard error, while Verify gives the status alone.
  EXPECT_EQ(On(url_).Text(), "Unable to execute " + Helper() + ": exit status 5\nno access\n");
  EXPECT_EQ(Verify(url_).Text(), "exit status 5");
}

}  // namespace
}  // namespace qv::proxyhelper
