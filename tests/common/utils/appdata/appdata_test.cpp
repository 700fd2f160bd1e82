// test-labels: unit tsan
#include "common/utils/appdata/appdata.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/crypto/crypto.h"
#include "fixtures/log_capture.h"
#include "fixtures/store_file.h"
#include "fixtures/files.h"
#include "fixtures/test_ca.h"

namespace qv::appdata {
namespace {

namespace fs = std::filesystem;

const Keys kKeys = fixtures::DefaultStoreKeys();

std::string MakeFile(const std::string& plain) { return fixtures::MakeStoreFile(plain, kKeys); }

class AppDataTest : public ::testing::Test {
 protected:
  std::string ReadFile() { return fixtures::ReadBytes(path_); }
  void WriteFile(const std::string& content) { fixtures::WriteBytes(path_, content); }
  // Decrypts the file without going through the store's own Load, so a test can compare the exact
  // text on disk.
  std::string Plain() { return fixtures::StorePlain(ReadFile(), kKeys); }
  bool Logged(std::string_view text) { return log_.Contains(text); }

  fixtures::TempDir tmp_;
  // Members are initialised in the order they are declared: the folder must exist before dir_
  // copies its path, and path_ is built from dir_.
  fs::path dir_ = tmp_.path();
  fs::path path_ = dir_ / FileName();
  fixtures::LogCapture log_;
};

TEST_F(AppDataTest, FileNameAndFirstWrite) {
  EXPECT_EQ(FileName(), "." + crypto::Sha1("EZNFUQS.NRSWWU.NQTOTKXH.TEMQ"));
  // SHA-1 in hex has 40 characters, and the leading dot makes 41.
  EXPECT_EQ(FileName().size(), 41u);

  auto store = NewFileAppData(dir_.string(), kKeys);
  Error e = store->Load();
  // A missing file is reported as an error, yet the store stays usable: the Put below creates the
  // file.
  ASSERT_TRUE(e.Is<SysError>());
  EXPECT_EQ(e.As<SysError>()->code(), ENOENT);
  EXPECT_FALSE(store->Get("a").has_value());

  store->Put("a", "x<y");
  EXPECT_TRUE(Logged("cannot set appdata file hidden"));
  // Put writes the file by itself, with no call to Save. The store adds its own VERSION entry, and
  // "<" is escaped inside the JSON text.
  EXPECT_EQ(Plain(), "{\"VERSION\":\"1.0.4\",\"a\":\"x\\u003cy\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second store over the same folder starts with an empty map, so what it returns can only come
  // from the file.
  auto again = NewFileAppData(dir_.string(), kKeys);
  ASSERT_FALSE(again->Load());
  EXPECT_EQ(again->Get("a"), "x<y");
  EXPECT_EQ(again->GetVersion(), "1.0.4");

  again->Del("a");
  again->Del("never-there");
  EXPECT_EQ(Plain(), "{\"VERSION\":\"1.0.4\"}\n");
  again->Put("b", "1");
  // Clean drops "b" both from the map and from the file, but the file keeps its VERSION entry.
  again->Clean();
  EXPECT_EQ(Plain(), "{\"VERSION\":\"1.0.4\"}\n");
}

TEST_F(AppDataTest, RefusedFilesLeaveTheMap) {
  const std::string good = MakeFile("{\"VERSION\":\"1.0.4\",\"k\":\"v\"}\n");
  std::string flipped = good;
  // The first 72 bytes are the encrypted digest and the data follows, so byte 80 is the first byte
  // of the second data block. The length stays valid and the digest has to catch the change.
  flipped[80] ^= 0x01;
  // This is as long as a real encrypted digest (64 hex characters padded to 72 bytes) but made
  // with another 24-byte key, so the length check passes and the comparison must refuse it.
  std::string foreign_digest = crypto::TriDESEncrypt(crypto::Sha256("x"), std::string(24, 'o')).value();
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  } cases[] = {
      {"short", good.substr(0, 71), "appdata length 71 error"},
      {"empty", "", "appdata length 0 error"},
      {"flipped data byte", flipped, "appdata may be modified."},
      {"appended bytes", good + "abc", "appdata decrypt error: decrypt error input not full blocks"},
      {"other keys", foreign_digest + good.substr(72), "appdata may be modified."},
      {"not an object of texts", MakeFile("{\"k\":1}\n"),
       "appdata decrypt error: json: cannot decode number into string"},
      {"not JSON", MakeFile("{\"k\":"), "appdata decrypt error: json: unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto store = NewFileAppData(dir_.string(), kKeys);
    // Put writes the file too, so it has to come before WriteFile; in the other order it would
    // replace the content under test.
    store->Put("mine", "1");
    WriteFile(c.content);
    Error e = store->Load();
    EXPECT_EQ(e.Text(), c.want) << c.name;
    // Load must not touch the map until the whole file has been accepted: the old entry stays and
    // nothing from the refused file shows up, even where its data decrypts.
    EXPECT_EQ(store->Get("mine"), "1") << c.name;
    EXPECT_FALSE(store->Get("k").has_value()) << c.name;
    EXPECT_EQ(ReadFile(), c.content) << c.name << ": a refused file is not rewritten by loading";
  }
  // A file past the cap is refused before it is read (sparse: the test
  // writes nothing of it).
  auto store = NewFileAppData(dir_.string(), kKeys);
  // Besides filling the map, this creates the file that resize_file then stretches to one byte
  // past the cap.
  store->Put("mine", "1");
  fs::resize_file(path_, kMaxFileSize + 1);
  Error e = store->Load();
  ASSERT_TRUE(e.Is<SysError>()) << e.Text();
  EXPECT_EQ(e.As<SysError>()->code(), EFBIG);
  EXPECT_EQ(store->Get("mine"), "1");
}

TEST_F(AppDataTest, AcceptedContents) {
  // The digest of an empty text is still 64 hex characters, which padding takes to 72 bytes. A
  // file of this size therefore holds a digest and no data, the shortest content that loads.
  const std::string digest_of_empty = crypto::TriDESEncrypt(crypto::Sha256(""), kKeys.digest).value();
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"72 bytes: the digest of the empty text and no data", digest_of_empty, {}},
      {"empty plain text", MakeFile(""), {}},
      {"null", MakeFile("null\n"), {}},
      {"first value only", MakeFile("{\"k\":\"v\"} trailing"), {{"k", "v"}}},
      {"older version", MakeFile("{\"VERSION\":\"1.0.3\",\"k\":\"v\"}\n"), {{"VERSION", "1.0.3"}, {"k", "v"}}},
  };
  for (const auto& c : cases) {
    WriteFile(c.content);
    auto store = NewFileAppData(dir_.string(), kKeys);
    store->Put("mine", "1");
    // The Put above has just overwritten the file, so the content is written again before Load
    // reads it.
    WriteFile(c.content);
    ASSERT_FALSE(store->Load()) << c.name;
    EXPECT_FALSE(store->Get("mine").has_value()) << c.name << ": the loaded map replaces the old one";
    for (const auto& [k, v] : c.want) EXPECT_EQ(store->Get(k), v) << c.name;
  }
  EXPECT_EQ(digest_of_empty.size(), 72u);
  // The file's version is outside text: it comes in a field.
  EXPECT_TRUE(log_.EndsWith("\tversion doest not match.\t{\"cur version\": \"1.0.4\", \"file version\": \"1.0.3\"}"));
  // The contents without a VERSION entry still load; the mismatch is only logged, with an empty
  // file version.
  EXPECT_TRUE(log_.EndsWith("\tversion doest not match.\t{\"cur version\": \"1.0.4\", \"file version\": \"\"}"));
}

// Without a file, Load and Save both report success and do nothing on disk, so callers need no
// special case for this kind of store.
TEST_F(AppDataTest, MemoryOnlyNeverTouchesTheDisk) {
  auto store = NewMemAppData();
  store->Put("a", "1");
  EXPECT_EQ(store->Get("a"), "1");
  EXPECT_FALSE(store->Load());
  EXPECT_FALSE(store->Save());
  EXPECT_EQ(store->FilePath(), "");
  EXPECT_TRUE(fs::is_empty(dir_));
}

// The 20 keys are all different, so a missing one means that two Puts raced: either the map lost
// an entry or an older copy of it was written last.
TEST_F(AppDataTest, ConcurrentPutsAllReachTheFile) {
  auto store = NewFileAppData(dir_.string(), kKeys);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) store->Put("k" + std::to_string(t) + "-" + std::to_string(i), "v");
    });
  }
  for (auto& th : threads) th.join();
  auto again = NewFileAppData(dir_.string(), kKeys);
  ASSERT_FALSE(again->Load());
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(again->Get("k" + std::to_string(t) + "-" + std::to_string(i)), "v");
  }
}

TEST_F(AppDataTest, CrashBeforeTheRenameKeepsTheOldStore) {
  auto store = NewFileAppData(dir_.string(), kKeys);
  store->Put("user", "u1");
  // What an interrupted write leaves: a partial new file beside the store.
  std::ofstream(path_.string() + ".new", std::ios::binary) << ReadFile().substr(0, 40);
  auto after_crash = NewFileAppData(dir_.string(), kKeys);
  ASSERT_FALSE(after_crash->Load());
  EXPECT_EQ(after_crash->Get("user"), "u1");
  // The next write has to cope with the leftover ".new" file: it replaces it and renames it away,
  // so none remains at the end.
  after_crash->Put("user", "u2");
  auto again = NewFileAppData(dir_.string(), kKeys);
  ASSERT_FALSE(again->Load());
  EXPECT_EQ(again->Get("user"), "u2");
  EXPECT_FALSE(fs::exists(path_.string() + ".new"));
}

// Put returns no error, so a failed write shows only in the log. The value stays readable from
// memory, and calling Save hands the error to the caller.
TEST_F(AppDataTest, FailedWriteKeepsTheChangeInMemory) {
  auto store = NewFileAppData((dir_ / "missing-folder").string(), kKeys);
  store->Put("a", "1");
  EXPECT_TRUE(Logged("appdata write error"));
  EXPECT_EQ(store->Get("a"), "1");
  EXPECT_TRUE(store->Save().Is<SysError>());
}

}  // namespace
}  // namespace qv::appdata
