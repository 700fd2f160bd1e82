#include "common/utils/embed/tree.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <array>
#include <string>
#include <vector>

#include "fixtures/embed_tree.h"

namespace qv::embed {
namespace {

using fixtures::Gzip;

// A tree over a blob the test builds, with one good file per content and
// stored forms damaged in the ways a broken build or memory could.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string big(300 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    big_ = big;
    std::string good = Gzip("hello tree");
    std::string bad_crc = good;
    bad_crc[bad_crc.size() - 8] ^= 0x01;
    // Block type 3 does not exist: the first block header after the 10-byte
    // gzip header.
    std::string bad_body = Gzip(big_);
    bad_body[10] |= 0x06;
    Add("a/empty.txt", Gzip(""));
    Add("a/hello.txt", good);
    Add("big.bin", Gzip(big_));
    Add("broken/checksum", bad_crc);
    Add("broken/corrupt", bad_body);
    Add("broken/header", "PK\x03\x04 not gzip at all");
    Add("broken/nothing", "");
    Add("broken/trailing", good + "xyz");
    Add("broken/truncated", good.substr(0, good.size() - 5));
  }

  void Add(std::string path, const std::string& stored) {
    paths_.push_back(std::move(path));
    offsets_.push_back(blob_.size());
    sizes_.push_back(stored.size());
    blob_ += stored;
  }

  Tree MakeTree() {
    files_.clear();
    for (size_t i = 0; i < paths_.size(); ++i) files_.push_back({paths_[i], offsets_[i], sizes_[i]});
    return Tree(files_, reinterpret_cast<const unsigned char*>(blob_.data()));
  }

  std::string big_;
  std::string blob_;
  std::vector<std::string> paths_;
  std::vector<size_t> offsets_, sizes_;
  std::vector<File> files_;
};

TEST_F(TreeTest, ReadsFilesByPathWithEitherSeparator) {
  Tree tree = MakeTree();
  EXPECT_EQ(tree.Read("a/hello.txt").value(), "hello tree");
  EXPECT_EQ(tree.Read("a\\hello.txt").value(), "hello tree");
  EXPECT_EQ(tree.Read("a/empty.txt").value(), "");
  EXPECT_EQ(tree.Read("big.bin").value(), big_);
}

TEST_F(TreeTest, EveryReadIsACopyOfItsOwn) {
  Tree tree = MakeTree();
  auto first = tree.Read("a/hello.txt").value();
  first[0] = 'J';
  EXPECT_EQ(tree.Read("a/hello.txt").value(), "hello tree");
}

// Folders and absent files are not found; stored bytes that do not inflate
// name the path as given and, in the cause, the path looked up.
TEST_F(TreeTest, FailuresNameThePath) {
  Tree tree = MakeTree();
  struct Case {
    const char* path;
    const char* text;
  } cases[] = {
      {"a", "Asset a not found"},
      {"a/", "Asset a/ not found"},
      {"a\\", "Asset a\\ not found"},
      {"a/hello", "Asset a/hello not found"},
      {"/a/hello.txt", "Asset /a/hello.txt not found"},
      {"", "Asset  not found"},
      {"zzz", "Asset zzz not found"},
      {"broken/checksum", "Asset broken/checksum can't read by error: Read \"broken/checksum\": gzip: invalid checksum"},
      {"broken/corrupt", "Asset broken/corrupt can't read by error: Read \"broken/corrupt\": flate: corrupt input"},
      {"broken/header", "Asset broken/header can't read by error: Read \"broken/header\": gzip: invalid header"},
      {"broken/nothing", "Asset broken/nothing can't read by error: Read \"broken/nothing\": EOF"},
      {"broken/trailing", "Asset broken/trailing can't read by error: Read \"broken/trailing\": gzip: invalid header"},
      {"broken\\truncated",
       "Asset broken\\truncated can't read by error: Read \"broken/truncated\": unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto r = tree.Read(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Text(), c.text);
  }
  EXPECT_TRUE(IsUnexpectedEof(tree.Read("broken/truncated").error()));
}

}  // namespace
}  // namespace qv::embed
