// test-labels: unit tsan
#include "client/common/filter_network/filter_network.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "base/net/conn.h"
#include "common/utils/crypto/crypto.h"
#include "common/utils/crypto/default_keys.h"
#include "fixtures/ctrl_env.h"
#include "fixtures/files.h"
#include "fixtures/log_capture.h"
#include "fixtures/raw_server.h"
#include "fixtures/temp_dir.h"

namespace qv::filter_network {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::Reply;

// Follows a domain list from its text form through the encrypted cache file to the refresh from
// the control service. Load takes the cache file if it is usable and otherwise the embedded list.
// Update sends the version of the loaded list, downloads what the service announces and stores it
// for the next start, leaving the running list alone. The fixtures build on each other: one gives
// a cache path in a temporary folder, the next adds a fake service that both announces and serves
// the files.
constexpr char kCheck[] = "/director/latest_domain_version";
const std::string kKey(crypto::kDefaultDomainListKey);

// The service's form of a cache file for list text T.
std::string ServiceFile(std::string_view text) {
  // The digest covers the list text alone and stands in front of it; both are then encrypted
  // together. A reader therefore decrypts first and checks the digest after.
  return crypto::TriDESEncrypt(crypto::Sha256(text) + std::string(text), kKey).value();
}

// "v<N> e1,e2,..." (entries in order) or the error.
std::string Parse(std::string_view data, bool digest) {
  std::string entries;
  auto v = parse_filter_file(data, digest, [&](std::string_view e) {
    if (!entries.empty()) entries += ",";
    entries += e;
  });
  // On an error the entries gathered so far are dropped from the result, so a case sees either the
  // list or the message.
  if (!v) return v.error().Text();
  return "v" + std::to_string(*v) + " " + entries;
}

TEST(ParseFilterFile, HeaderAndEntries) {
  // The first line that isn't blank is the header, even if it starts with '#', and the number is
  // its second field between colons: "anything:3:more" gives 3, while "a:b:3" tries "b" and fails.
  // Versions run from 1 to 2147483647; 0 and -1 parse but are refused, and 2147483648 does not
  // parse, hence the different messages. Entries lose spaces and carriage returns at the ends but
  // keep tabs, case and duplicates.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"VERSION:1\r\na.com\r\nb.org", "v1 a.com,b.org"},
      {"\n\nVERSION: 7 \nx.test\n", "v7 x.test"},
      {"VERSION:2\n# comment\n\n  Upper.Test  \n\tTab.test\nx.test\nx.test\n", "v2 Upper.Test,\tTab.test,x.test,x.test"},
      {"anything:3:more\na.b\n", "v3 a.b"},
      {"#VERSION:4\na.b\n", "v4 a.b"},
      {"# comment\nVERSION:1\na.b\n", "error version format"},
      {"VERSION\na.b\n", "error version format"},
      {"VERSION:0\na.b\n", "error version"},
      {"VERSION:-1\na.b\n", "error version"},
      {"VERSION:2147483647\na.b\n", "v2147483647 a.b"},
      {"VERSION:2147483648\na.b\n", "error version value"},
      {"a:b:3\na.b\n", "error version value"},
      {"VERSION:+5\na.b", "v5 a.b"},
      {"VERSION:5x\na.b", "error version value"},
      {"VERSION:1\n", "v1 "},
      {"", "error version"},
      {" \r\n \n", "error version"},
      // A line past 64 KiB ends the reading; what came before stands.
      {"VERSION:1\na.b\n" + std::string(70000, 'x') + "\nc.d\n", "v1 a.b"},
  };
  // The label is cut to 60 characters because one case holds a line of 70000.
  for (const auto& c : cases) EXPECT_EQ(Parse(c.text, false), c.want) << c.text.substr(0, 60);
}

TEST(ParseFilterFile, Digest) {
  const std::string text = "VERSION:3\na.test\n";
  EXPECT_EQ(Parse(crypto::Sha256(text) + text, true), "v3 a.test");
  EXPECT_EQ(Parse(text, true), "digest is error.");
  EXPECT_EQ(Parse("short", true), "digest is error.");
  // The digest is compared as text, so the same digest in upper case is refused.
  std::string upper = crypto::Sha256(text);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(Parse(upper + text, true), "digest is error.");
  EXPECT_EQ(Parse(crypto::Sha256(text) + text + "x", true), "digest is error.");
}

TEST(DomainFilterLookUp, ExactAndCaseSensitive) {
  DomainFilter f("", {kKey, {}});
  EXPECT_FALSE(f.IsDomainFilter("a.test"));
  EXPECT_EQ(f.Version(), 0);
  {
    fixtures::LogCapture logs;
    EXPECT_EQ(f.LoadByDomainBytes("VERSION:1\n", false).Text(), "domains too little");
    // A list without entries is returned as an error but not logged as a parse failure, unlike the
    // bad version below.
    EXPECT_FALSE(logs.Contains("解析domain file出错"));
    EXPECT_EQ(f.LoadByDomainBytes("VERSION:x\na.test", false).Text(), "error version value");
    EXPECT_TRUE(logs.Contains("解析domain file出错"));
  }
  ASSERT_FALSE(f.LoadByDomainBytes("VERSION:4\na.test\nCaps.Test\n", false));
  EXPECT_EQ(f.Version(), 4);
  EXPECT_TRUE(f.IsDomainFilter("a.test"));
  EXPECT_FALSE(f.IsDomainFilter("A.test"));
  EXPECT_FALSE(f.IsDomainFilter("caps.test"));
  // An entry does not cover its subdomains; the whole name has to match.
  EXPECT_FALSE(f.IsDomainFilter("sub.a.test"));
  EXPECT_EQ(f.GetDomains()->size(), 2u);
}

class DomainFilterFiles : public ::testing::Test {
 protected:
  // The returned function holds its own copy of the bytes, so it can be called after the argument
  // is gone.
  static EmbeddedFunc Embedded(std::string bytes) {
    return [bytes] { return Result<std::string>(bytes); };
  }
  void WriteCache(std::string_view bytes) {
    fs::create_directories(fs::path(path_).parent_path());
    fixtures::WriteBytes(path_, bytes);
  }
  fixtures::TempDir tmp_;
  // Built from tmp_, so it must stay declared after it. The parent folder does not exist until
  // WriteCache or a refresh creates it.
  std::string path_ = (tmp_.path() / "quendarvale" / "domain").string();
  const std::string embedded_ = "VERSION:1\r\nembedded.test\r\nother.test";
};

TEST_F(DomainFilterFiles, CacheFilePreferredToTheEmbeddedList) {
  // Even when its version is lower than the embedded list's.
  WriteCache(ServiceFile("VERSION:1\ncached.test\n"));
  DomainFilter f(path_, {kKey, {}});
  f.Load(Embedded("VERSION:5\nembedded.test"));
  EXPECT_TRUE(f.IsDomainFilter("cached.test"));
  EXPECT_FALSE(f.IsDomainFilter("embedded.test"));
  EXPECT_EQ(f.Version(), 1);
}

TEST_F(DomainFilterFiles, BadCacheFilesFallBackToTheEmbeddedList) {
  // The cases fail at successive stages: seven bytes are one short of a cipher block, the next two
  // decrypt to nothing with a matching digest, and the last two pass the digest but fail on the
  // header or for lack of entries.
  struct Case {
    std::string name, bytes, log;
  } cases[] = {
      {"not whole blocks", "1234567", "domain解析失败!"},
      {"wrong key", crypto::TriDESEncrypt("VERSION:2\na.b", std::string(crypto::kDefaultWhiteListKey)).value(),
       "domain解析失败!"},
      {"no digest", crypto::TriDESEncrypt("VERSION:2\na.b", kKey).value(), "domain解析失败!"},
      {"bad header", ServiceFile("VERSION:0\na.b\n"), "domain解析失败!"},
      {"no entries", ServiceFile("VERSION:9\n# none\n"), "domains too little"},
  };
  for (const auto& c : cases) {
    WriteCache(c.bytes);
    fixtures::LogCapture logs;
    DomainFilter f(path_, {kKey, {}});
    f.Load(Embedded(embedded_));
    EXPECT_TRUE(f.IsDomainFilter("embedded.test")) << c.name;
    EXPECT_EQ(f.Version(), 1) << c.name;
    EXPECT_TRUE(logs.Contains(c.log)) << c.name;
    // The cache file is left as it is.
    EXPECT_EQ(fixtures::ReadBytes(path_), c.bytes) << c.name;
  }
  // Unreadable: a folder in the file's place.
  fs::remove(path_);
  // The path exists but cannot be read as a file, which leads to the load message and not the
  // parse message of the cases above.
  fs::create_directories(path_);
  fixtures::LogCapture logs;
  DomainFilter f(path_, {kKey, {}});
  f.Load(Embedded(embedded_));
  EXPECT_TRUE(logs.Contains("加载domain失败!"));
  EXPECT_TRUE(f.IsDomainFilter("embedded.test"));
}

TEST_F(DomainFilterFiles, NoEmbeddedListLeavesNoList) {
  fixtures::LogCapture logs;
  DomainFilter f(path_, {kKey, {}});
  f.Load([] { return Result<std::string>(Fail(Error::New("Asset data/domains.txt not found"))); });
  EXPECT_TRUE(logs.Contains("cannot get domain bytes"));
  // With no usable source the list is null, not empty, and lookups must cope with that by
  // answering false.
  EXPECT_EQ(f.GetDomains(), nullptr);
  EXPECT_FALSE(f.IsDomainFilter("embedded.test"));
  EXPECT_EQ(f.Version(), 0);
}

TEST_F(DomainFilterFiles, UnusableEmbeddedListIsLoggedAndLeavesNoList) {
  fixtures::LogCapture logs;
  DomainFilter f(path_, {kKey, {}});
  f.Load(Embedded("VERSION:0\nembedded.test"));
  EXPECT_TRUE(logs.Contains("embedded domain list unusable"));
  EXPECT_EQ(f.GetDomains(), nullptr);
  EXPECT_FALSE(f.IsDomainFilter("embedded.test"));
}

// The refresh against the fake control service, which also serves the
// file downloads.
class DomainFilterUpdate : public DomainFilterFiles {
 protected:
  // The address is pasted into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  void Announce(const std::string& url) {
    env_.service().On(kCheck, Reply::Envelope(0, "", R"({"domain_version_update":true,"domain_file_url":")" + url + "\"}"));
  }
  std::shared_ptr<DomainFilter> Filter() {
    // The limits are small so that the failing downloads fail fast: a 5000-byte body is over the
    // size limit, and a silence of 1500 ms is over the idle limit.
    auto f = std::make_shared<DomainFilter>(path_, DomainFilterOptions{kKey, {.ConnectTimeout = 2s, .IdleTimeout = 500ms, .MaxSize = 4096}});
    f->Load(Embedded(embedded_));
    return f;
  }
  int SentVersion() {
    auto reqs = env_.service().RequestsTo(kCheck);
    if (reqs.empty()) return -1;
    auto pos = reqs.back().body.find("\"domain_version\":");
    // 17 is the length of the quoted key with its colon, so the number is read from just behind
    // it; stoi stops at the first character after the digits.
    return std::stoi(reqs.back().body.substr(pos + 17));
  }
  fixtures::CtrlEnv env_;
};

TEST_F(DomainFilterUpdate, NewerListReplacesTheCacheForTheNextStart) {
  const std::string file = ServiceFile("VERSION:6\nnew.test\n");
  env_.service().On("/files/domain", Reply::Raw(file, "application/octet-stream"));
  Announce(env_.service().BaseUrl() + "/files/domain");
  // The file modes checked below depend on the umask, so it is fixed for the update. It belongs to
  // the whole process and is put back right after.
  const mode_t old = ::umask(022);
  auto f = Filter();
  f->Update();
  ::umask(old);
  // 1 is the version of the embedded list, as no cache file exists yet.
  EXPECT_EQ(SentVersion(), 1);
  // The bytes are the service's, and the running list is unchanged.
  EXPECT_EQ(fixtures::ReadBytes(path_), file);
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(fs::path(path_).parent_path()).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(path_ + ".new"));
  EXPECT_TRUE(f->IsDomainFilter("embedded.test"));
  EXPECT_FALSE(f->IsDomainFilter("new.test"));

  // A second filter on the same path stands for the next start and picks up the stored file.
  DomainFilter next(path_, {kKey, {}});
  next.Load(Embedded(embedded_));
  EXPECT_TRUE(next.IsDomainFilter("new.test"));
  EXPECT_EQ(next.Version(), 6);
}

TEST_F(DomainFilterUpdate, NothingNewerOrAFailedCheckChangesNothing) {
  WriteCache(ServiceFile("VERSION:3\ncached.test\n"));
  struct Case {
    Reply reply;
    std::string log;
  } cases[] = {
      {Reply::Envelope(0, "", R"({"domain_version_update":false,"domain_file_url":""})"), "domain data is newest"},
      {Reply::Envelope(5, "no", "null"), "domain content update error"},
      {Reply::Status(500), "domain data is newest"},
  };
  for (const auto& c : cases) {
    env_.service().On(kCheck, c.reply);
    fixtures::LogCapture logs;
    auto f = Filter();
    f->Update();
    // The version sent is the cached list's 3, not the embedded list's 1.
    EXPECT_EQ(SentVersion(), 3);
    EXPECT_TRUE(logs.Contains(c.log)) << c.log;
    // Building the file again gives a valid comparison only because the same text and key encrypt
    // to the same bytes.
    EXPECT_EQ(fixtures::ReadBytes(path_), ServiceFile("VERSION:3\ncached.test\n"));
  }
}

TEST_F(DomainFilterUpdate, BadDownloadsNeverReplaceAGoodCache) {
  const std::string good = ServiceFile("VERSION:3\ncached.test\n");
  const std::string newer = ServiceFile("VERSION:6\nnew.test\n");
  // Sends a head promising the whole newer file, then half of it.
  fixtures::RawServer cut([&](net::Conn& c) {
    fixtures::ReadHead(c);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(newer.size()) + "\r\n\r\n";
    (void)net::WriteAll(c, net::AsBytes(head + newer.substr(0, newer.size() / 2)));
  });
  // Sends the head and half, then stalls past the idle limit.
  fixtures::RawServer stall([&](net::Conn& c) {
    fixtures::ReadHead(c);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(newer.size()) + "\r\n\r\n";
    (void)net::WriteAll(c, net::AsBytes(head + newer.substr(0, 8)));
    std::this_thread::sleep_for(1500ms);
  });
  env_.service().On("/big", Reply::Raw(std::string(5000, 'x')));
  env_.service().On("/plain", Reply::Raw("VERSION:6\nnew.test\n"));
  env_.service().On("/wrongkey", Reply::Raw(crypto::TriDESEncrypt(crypto::Sha256("VERSION:6\na.b") + "VERSION:6\na.b",
                                                                  std::string(crypto::kDefaultWhiteListKey)).value()));
  env_.service().On("/empty", Reply::Raw(ServiceFile("VERSION:6\n")));
  const std::string base = env_.service().BaseUrl();
  // In order: no such file, a cut body, a stalled body, too many bytes, a list that isn't
  // encrypted, a wrong key, a list without entries, a scheme other than HTTP, and a port where no
  // server is expected. Each has to end in the same log message.
  for (const std::string url : {base + "/missing", "http://" + cut.Addr() + "/f", "http://" + stall.Addr() + "/f",
                                base + "/big", base + "/plain", base + "/wrongkey", base + "/empty",
                                std::string("ftp://127.0.0.1/f"), std::string("http://127.0.0.1:1/f")}) {
    // Written anew for each address, so one case cannot affect the next, and the filter starts at
    // version 3, below the 6 on offer.
    WriteCache(good);
    Announce(url);
    fixtures::LogCapture logs;
    auto f = Filter();
    f->Update();
    EXPECT_TRUE(logs.Contains("download domain content error")) << url;
    EXPECT_EQ(fixtures::ReadBytes(path_), good) << url;
    EXPECT_FALSE(fs::exists(path_ + ".new")) << url;
  }
}

TEST(NewDomainFilter, EachCallReplacesTheInstance) {
  fixtures::CtrlEnv env;
  // The service reports nothing newer, so the refreshes started below end after the check and
  // download nothing.
  env.service().On(kCheck, Reply::Envelope(0, "", R"({"domain_version_update":false,"domain_file_url":""})"));
  fixtures::TempDir tmp;
  auto embedded = [](std::string text) { return [text] { return Result<std::string>(text); }; };
  auto a = NewDomainFilter(tmp.File("a"), embedded("VERSION:1\na.test"), {kKey, {}});
  EXPECT_EQ(GetDomainFilter(), a);
  EXPECT_TRUE(a->IsDomainFilter("a.test"));
  auto b = NewDomainFilter(tmp.File("b"), embedded("VERSION:1\nb.test"), {kKey, {}});
  // The first filter is still held by this test, so the two pointers are sure to differ if a new
  // instance was made.
  EXPECT_NE(a, b);
  EXPECT_EQ(GetDomainFilter(), b);
  EXPECT_TRUE(b->IsDomainFilter("b.test"));
  // Each ran its refresh in a task of its own.
  EXPECT_TRUE(env.service().WaitRequests(2, 5s));
}

}  // namespace
}  // namespace qv::filter_network
