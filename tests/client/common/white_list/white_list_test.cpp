// test-labels: unit tsan
#include "client/common/white_list/white_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "common/utils/crypto/crypto.h"
#include "common/utils/crypto/default_keys.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/files.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

namespace qv::white_list {
namespace {

namespace fs = std::filesystem;
using fixtures::Reply;

constexpr char kPath[] = "/director/whitelist";
const std::string kKey(crypto::kDefaultWhiteListKey);

// A cache file holding text T, as the list writes it.
std::string CacheFile(std::string_view text) {
  // The digest covers the text alone and stands in front of it as 64 characters, so a reader can
  // cut the two apart at a fixed place before comparing them.
  std::string plain = crypto::Sha256(text) + std::string(text);
  return crypto::TriDESEncrypt(plain, kKey).value();
}

HostSet Set(std::initializer_list<const char*> hosts) {
  HostSet s;
  for (const char* h : hosts) s.insert(h);
  return s;
}

// What is left of an entry after normalising: scheme, user info, path, query and outer blanks go,
// while case and port stay. Input that gives no host comes back as the empty string and not as an
// error, so callers have to reckon with an empty host.
TEST(GetHostFromUrl, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a.test", "a.test"},
      {"sub.example.com", "sub.example.com"},
      {"https://a.example.com/path/x?q=1&r=2", "a.example.com"},
      {"//a.example.com", "a.example.com"},
      {"  a.example.com \t", "a.example.com"},
      {"http://Example.com:8080/path", "Example.com:8080"},
      {"Example.com", "Example.com"},
      {"http://user:pw@host.test/", "host.test"},
      {"1.2.3.4", "1.2.3.4"},
      {"http://[::1]:80/", "[::1]:80"},
      {"a b.example.com", ""},
      {"", ""},
      {"   ", ""},
      // The scheme test is exact: "HTTP://" is not one, so "http://" goes in
      // front and the host is "HTTP" with an empty port.
      {"HTTP://x.test", "HTTP:"},
  };
  for (const auto& c : cases) EXPECT_EQ(getHostFromUrl(c.in), c.want) << "'" << c.in << "'";
}

TEST(WhiteListMatch, ExactCaseSensitiveAndPorts) {
  WhiteList w("", kKey);
  // Init normalises its entries, so the third one is held as "pay.test". A port is part of the
  // host: "example.com:8080" matches itself but not "example.com".
  w.Init({"front.test", "example.com:8080", "https://pay.test/checkout"});
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"front.test", true},     {"FRONT.test", false},  {"pay.test", true},
      {"example.com", false},   {"example.com:8080", true}, {"sub.front.test", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(w.IsInWhiteList(c.host), c.want) << c.host;

  // A blank entry puts the empty host in; a host that normalises to it
  // then matches.
  WhiteList blank("", kKey);
  // " " normalises to the empty host, and so does the looked-up "a b" because of its inner blank.
  // That is why the two meet below.
  blank.Init({"a.test", " "});
  EXPECT_TRUE(blank.IsInWhiteList(""));
  EXPECT_TRUE(blank.IsInWhiteList("a b"));
}

class WhiteListFile : public ::testing::Test {
 protected:
  void WriteCache(std::string_view text) {
    fs::create_directories(fs::path(path_).parent_path());
    fixtures::WriteBytes(path_, CacheFile(text));
  }
  fixtures::TempDir tmp_;
  // The folder between the temporary directory and the file does not exist at first. Save has to
  // create it, and a test can put something else in its place.
  std::string path_ = (tmp_.path() / "quendarvale" / "white_list").string();
};

// The header is the first line that is not blank. The word before its colon is not checked
// ("ABC:5" gives 5), blanks round the number are dropped and a further field is ignored. The
// number must be above zero and fit in 64 signed bits: 9223372036854775808 is one too large. Text
// without a line to read fails like version 0. Host lines that normalise to nothing, such as "a
// b", are skipped without failing the load.
TEST_F(WhiteListFile, HeaderAndLines) {
  struct Case {
    std::string text;
    std::string want;  // "v<N>" and the hosts, or the error
    HostSet hosts;
  } cases[] = {
      {"VERSION:3\nb.test\na.test\n", "v3", Set({"a.test", "b.test"})},
      {"ABC:5\r\n  a.test  \r\n\r\nhttps://c.test/x\r\nb.test", "v5", Set({"a.test", "b.test", "c.test"})},
      {"\n\n VERSION: 9 :x\n", "v9", {}},
      {"VERSION:4\n\n   \na b\nok.test\n", "v4", Set({"ok.test"})},
      {"VERSION:0\na.test\n", "error version", {}},
      {"VERSION:-3\na.test\n", "error version", {}},
      {"VERSION\na.test\n", "error version format", {}},
      {"VERSION:x\na.test\n", "error version value", {}},
      {"VERSION:9223372036854775808\n", "error version value", {}},
      {"", "error version", {}},
      {"\n \n", "error version", {}},
  };
  for (const auto& c : cases) {
    WriteCache(c.text);
    WhiteList w(path_, kKey);
    // A built-in host that is in none of the files shows whether load replaced the set or left it
    // alone. After a good load it is gone, since load does not merge.
    w.Init({"builtin.test"});
    auto v = w.load();
    std::string got = v ? "v" + std::to_string(*v) : v.error().Text();
    EXPECT_EQ(got, c.want) << c.text;
    // A failed load keeps the built-in hosts.
    EXPECT_EQ(*w.Hosts(), v ? c.hosts : Set({"builtin.test"})) << c.text;
  }
}

TEST_F(WhiteListFile, DamagedFilesFailAndAreLogged) {
  WhiteList w(path_, kKey);
  w.Init({"builtin.test"});
  {
    // There is no cache file yet at this point, and that counts as a failed load too. The capture
    // covers this one call.
    fixtures::LogCapture logs;
    auto v = w.load();
    ASSERT_FALSE(v);
    EXPECT_TRUE(logs.Contains("load whitelist error"));
  }
  fs::create_directories(fs::path(path_).parent_path());
  const std::string text = "VERSION:2\na.test\n";
  // Seven bytes are not a whole number of 8-byte cipher blocks, so decryption itself fails. The
  // others get past decryption and are stopped by the digest: it is missing, wrong, or cut short,
  // as 48 bytes cannot hold its 64 characters. A file made with another key also ends as a digest
  // error.
  struct Case {
    std::string bytes, err;
  } cases[] = {
      {"1234567", "decrypt error"},
      {crypto::TriDESEncrypt(text, kKey).value(), "digest is error."},
      {crypto::TriDESEncrypt(std::string(64, 'a') + text, kKey).value(), "digest is error."},
      {crypto::TriDESEncrypt("short", kKey).value(), "digest is error."},
      {CacheFile(text).substr(0, 48), "digest is error."},
      {crypto::TriDESEncrypt(crypto::Sha256(text) + text, std::string(crypto::kDefaultDomainListKey)).value(),
       "digest is error."},
  };
  for (const auto& c : cases) {
    fixtures::WriteBytes(path_, c.bytes);
    auto v = w.load();
    ASSERT_FALSE(v);
    EXPECT_NE(v.error().Text().find(c.err), std::string::npos) << v.error().Text();
    EXPECT_EQ(*w.Hosts(), Set({"builtin.test"}));
  }
}

TEST_F(WhiteListFile, SaveWritesTheGivenSetAndLoadsBack) {
  WhiteList w(path_, kKey);
  // A set unlike the one passed to save, to show that save writes its argument and leaves the set
  // in force as it is.
  w.Init({"current.test"});
  const HostSet given = Set({"a.test", "b.test:8080", ""});
  // The modes checked below depend on the umask, which belongs to the whole process. It is put
  // back before the first assertion, because a failing ASSERT returns from the test at once.
  const mode_t old = ::umask(022);
  Error e = w.save(given, 42);
  ::umask(old);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(fs::path(path_).parent_path()).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(path_ + ".new"));
  // The set in force is not what was written.
  EXPECT_EQ(*w.Hosts(), Set({"current.test"}));

  // A second object on the same path has no hosts of its own, so what it holds after load came
  // from the file.
  WhiteList back(path_, kKey);
  auto v = back.load();
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(*v, 42);
  // The blank host is written but never read back.
  EXPECT_EQ(*back.Hosts(), Set({"a.test", "b.test:8080"}));

  // Saving again replaces the file whole.
  ASSERT_FALSE(w.save(Set({"c.test"}), 43));
  // Loading again on the same object drops the hosts of the earlier load: "a.test" and
  // "b.test:8080" are gone afterwards.
  ASSERT_EQ(back.load().value_or(0), 43);
  EXPECT_EQ(*back.Hosts(), Set({"c.test"}));
}

TEST_F(WhiteListFile, SaveFailuresAreLoggedAndLeaveTheOldFile) {
  fixtures::LogCapture logs;
  // The folder's place is taken by a file.
  fixtures::WriteBytes(tmp_.path() / "quendarvale", "x");
  // The parent of path_ is now a plain file, so save fails at its first step, before it encrypts
  // or writes.
  WhiteList w(path_, kKey);
  EXPECT_TRUE(w.save(Set({"a.test"}), 1));
  EXPECT_TRUE(logs.Contains("create directory error"));

  // Five bytes do not make a Triple DES key. The path itself is usable, so the failure comes from
  // the encryption step.
  WhiteList bad_key((tmp_.path() / "other").string(), "short");
  EXPECT_TRUE(bad_key.save(Set({"a.test"}), 1));
  EXPECT_TRUE(logs.Contains("crypt error"));

  // A folder in the file's place cannot be replaced; nothing else changes.
  fs::create_directories(tmp_.path() / "dir" / "white_list");
  WhiteList on_dir((tmp_.path() / "dir" / "white_list").string(), kKey);
  EXPECT_TRUE(on_dir.save(Set({"a.test"}), 1));
  EXPECT_TRUE(logs.Contains("write file error"));
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "dir" / "white_list"));
}

class WhiteListUpdate : public WhiteListFile {
 protected:
  // The built-in names differ from the cached and the served ones in these tests, so each host in
  // a result shows where it came from.
  std::shared_ptr<WhiteList> List() {
    auto w = std::make_shared<WhiteList>(path_, kKey);
    w->Init({"builtin.test", "front.test"});
    return w;
  }
  // The version sent in the i-th request, counted from 0, or -1 if there were fewer requests. The
  // ten characters skipped are the field name with its quotes and colon, and stoll stops at the
  // first character after the digits. The body must hold the field in just this spelling.
  int64_t SentVersion(size_t i) {
    auto reqs = env_.service().RequestsTo(kPath);
    if (i >= reqs.size()) return -1;
    auto pos = reqs[i].body.find("\"version\":");
    return std::stoll(reqs[i].body.substr(pos + 10));
  }
  fixtures::CtrlEnv env_;
};

// Update loads the file first and asks with its version, 3. The new set is the served hosts,
// normalised, plus those given to Init; "cached.test" is dropped because a served list replaces
// the cached one. The file then holds the same joined set under version 7.
TEST_F(WhiteListUpdate, NewerListReplacesAndIsSaved) {
  WriteCache("VERSION:3\ncached.test\n");
  env_.service().On(kPath, Reply::Envelope(0, "", R"({"need_update":true,"version":7,"hosts":["https://new.test/x","other.test"]})"));
  auto w = List();
  w->Update();
  EXPECT_EQ(SentVersion(0), 3);
  const HostSet want = Set({"new.test", "other.test", "builtin.test", "front.test"});
  EXPECT_EQ(*w->Hosts(), want);
  WhiteList back(path_, kKey);
  EXPECT_EQ(back.load().value_or(0), 7);
  EXPECT_EQ(*back.Hosts(), want);
}

// An empty list with a higher version is still a new list: the cached host goes and version 8 is
// saved, so the next request would not ask from 3 again.
TEST_F(WhiteListUpdate, NewerListWithoutHostsGivesTheBuiltInsAlone) {
  WriteCache("VERSION:3\ncached.test\n");
  env_.service().On(kPath, Reply::Envelope(0, "", R"({"need_update":true,"version":8,"hosts":[]})"));
  auto w = List();
  w->Update();
  EXPECT_EQ(*w->Hosts(), Set({"builtin.test", "front.test"}));
  WhiteList back(path_, kKey);
  EXPECT_EQ(back.load().value_or(0), 8);
  EXPECT_EQ(*back.Hosts(), Set({"builtin.test", "front.test"}));
}

// Loading the file has already replaced the built-in hosts, and they are added back just when a
// new list arrives. With no newer list the set in force is therefore the file's hosts alone.
TEST_F(WhiteListUpdate, NoNewerListKeepsTheFilesHosts) {
  WriteCache("VERSION:3\ncached.test\n");
  env_.service().On(kPath, Reply::Envelope(0, "", R"({"need_update":false,"version":3,"hosts":null})"));
  const auto before = fixtures::ReadBytes(path_);
  fixtures::LogCapture logs;
  auto w = List();
  w->Update();
  EXPECT_EQ(*w->Hosts(), Set({"cached.test"}));
  // Comparing the raw bytes shows that the file was not changed.
  EXPECT_EQ(fixtures::ReadBytes(path_), before);
  EXPECT_EQ(env_.service().RequestsTo(kPath).size(), 1u);
  EXPECT_TRUE(logs.Contains("current white list is newest"));
}

// With no cache file the version asked with is 0, on each of the three tries. When they have all
// failed, Update leaves the set from Init in force and writes no file that a later start could
// take for a list.
TEST_F(WhiteListUpdate, ThreeFailuresThreeCallsAndNoSave) {
  env_.service().On(kPath, Reply::Status(500));
  fixtures::LogCapture logs;
  auto w = List();
  w->Update();
  EXPECT_EQ(env_.service().RequestsTo(kPath).size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(SentVersion(i), 0) << i;
  EXPECT_EQ(logs.Count("get white list from network"), 3);
  EXPECT_TRUE(logs.Contains("cannot get whitelist"));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(*w->Hosts(), Set({"builtin.test", "front.test"}));
}

// A file that cannot be read counts as no file: the request carries version 0, and the served list
// then overwrites the damaged bytes.
TEST_F(WhiteListUpdate, DamagedCacheAsksWithVersionZeroAndIsRewritten) {
  fs::create_directories(fs::path(path_).parent_path());
  fixtures::WriteBytes(path_, "not a cache file");
  env_.service().On(kPath, Reply::Envelope(0, "", R"({"need_update":true,"version":2,"hosts":["a.test"]})"));
  auto w = List();
  w->Update();
  EXPECT_EQ(SentVersion(0), 0);
  WhiteList back(path_, kKey);
  EXPECT_EQ(back.load().value_or(0), 2);
}

// "builtin.test" is in the set both before and after the update, so a look-up has to find it at
// every moment. A set emptied and refilled in place would show up as a miss here.
TEST_F(WhiteListUpdate, LookUpsRunWhileTheListIsReplaced) {
  env_.service().On(kPath, Reply::Envelope(0, "", R"({"need_update":true,"version":2,"hosts":["a.test"]})"));
  auto w = List();
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // The count bounds the loop if Update is slow, and the flag ends it early once Update has
    // returned.
    for (int i = 0; i < 100000 && !done.load(); ++i) EXPECT_TRUE(w->IsInWhiteList("builtin.test"));
  });
  w->Update();
  done = true;
  reader.join();
  EXPECT_TRUE(w->IsInWhiteList("a.test"));
}

// NewWhiteList keeps one list for the process, which GetWhiteList hands out. Later calls return
// that list and ignore their own hosts and path. The test therefore needs to be the first caller
// in its process.
TEST(NewWhiteList, TheFirstCallWins) {
  fixtures::CtrlEnv env;
  env.service().On(kPath, Reply::Envelope(0, "", R"({"need_update":false})"));
  fixtures::TempDir tmp;
  auto first = NewWhiteList({"one.test"}, tmp.File("white_list"), kKey);
  EXPECT_EQ(GetWhiteList(), first);
  auto second = NewWhiteList({"two.test"}, tmp.File("other"), kKey);
  EXPECT_EQ(second, first);
  EXPECT_TRUE(first->IsInWhiteList("one.test"));
  EXPECT_FALSE(first->IsInWhiteList("two.test"));
  // One refresh only, and it ran in its own task.
  EXPECT_TRUE(env.service().WaitRequests(1, std::chrono::seconds(5)));
  // A request that should not come cannot be waited for, so a second refresh gets this long to
  // show itself before the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(env.service().RequestsTo(kPath).size(), 1u);
}

}  // namespace
}  // namespace qv::white_list
