/*
 * Runs the built qv_embed through the shell on small file trees and judges it by its exit status
 * and the bytes of the .bin, .S and .cpp files it writes. The fixture gives each test its own
 * temporary folder, and Run stores the listing beside the output prefix before starting the tool.
 * Outputs then reads the three results back, so whole runs can be compared for equality.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path kTool = fs::path(QV_BINARY_DIR) / "qv_embed";

// A file that can't be opened reads as an empty string, so the tests assert the tool's exit status
// before they compare outputs.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of its statement, so the bytes are written out before the
// tool starts.
void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

class EmbedToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qv-embed-XXXXXX").string();
    // mkdtemp replaces the X's in place, hence the writable string; dir_ takes the name only once
    // the folder exists.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool over root with the given listing; the exit status.
  int Run(const fs::path& root, const std::string& listing, const fs::path& out, const fs::path& overlay = {}) {
    // The tool creates no folders itself and would fail to open its output.
    fs::create_directories(out.parent_path());
    fs::path list = out;
    list += ".list";
    WriteFile(list, listing);
    // Single quotes keep paths with spaces whole, but a path holding a single quote would break
    // the command.
    std::string cmd = kTool.string() + " --root '" + root.string() + "'" +
                      (overlay.empty() ? "" : " --overlay '" + overlay.string() + "'") + " --list '" + list.string() +
                      "' --function test::Tree --out '" + out.string() + "' 2>/dev/null";
    // This is the raw status from system(), so compare it only with zero.
    return std::system(cmd.c_str());
  }

  fs::path dir_;
};

std::vector<std::string> Outputs(const fs::path& prefix) {
  std::vector<std::string> out;
  for (const char* ext : {".bin", ".S", ".cpp"}) {
    fs::path p = prefix;
    p += ext;
    out.push_back(ReadFile(p));
  }
  return out;
}

TEST_F(EmbedToolTest, SameFilesGiveTheSameBytes) {
  fs::path root = dir_ / "root";
  WriteFile(root / "b/z.txt", "zzz");
  WriteFile(root / "a.txt", std::string(5000, 'a'));
  WriteFile(root / "empty", "");
  // Both prefixes must end in the same name, since the .S file names the blob by it.
  ASSERT_EQ(Run(root, "b/z.txt\na.txt\nempty\n", dir_ / "one/tree"), 0);
  // Another order in the listing and another output folder.
  ASSERT_EQ(Run(root, "empty\r\n\r\na.txt\r\nb/z.txt", dir_ / "two/tree"), 0);
  EXPECT_EQ(Outputs(dir_ / "one/tree"), Outputs(dir_ / "two/tree"));

  // Sorted table; every stored file a gzip stream without time or name.
  std::string cpp = Outputs(dir_ / "one/tree")[2];
  std::string bin = Outputs(dir_ / "one/tree")[0];
  // The "re" delimiter is needed because the pattern itself contains )" and would end a plain raw
  // string.
  std::regex entry(R"re(\{"([^"]*)", (\d+), (\d+)\})re");
  std::vector<std::string> paths;
  size_t end = 0;
  for (auto it = std::sregex_iterator(cpp.begin(), cpp.end(), entry); it != std::sregex_iterator(); ++it) {
    paths.push_back((*it)[1]);
    size_t off = std::stoul((*it)[2]), size = std::stoul((*it)[3]);
    // Each entry must start where the last one ended; with the final check against bin.size(), the
    // table covers the blob without gaps or overlap.
    EXPECT_EQ(off, end);
    end = off + size;
    ASSERT_GE(size, 10u);
    // The explicit length keeps the trailing zero byte, the gzip flags, which a plain C string
    // would drop.
    EXPECT_EQ(bin.substr(off, 4), std::string("\x1f\x8b\x08\x00", 4)) << (*it)[1];
    EXPECT_EQ(bin.substr(off + 4, 4), std::string(4, '\0')) << (*it)[1];
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b/z.txt", "empty"}));
  EXPECT_EQ(end, bin.size());
  // Nothing of the build's folders leaks into the output.
  for (const auto& out : Outputs(dir_ / "one/tree")) EXPECT_EQ(out.find(dir_.string()), std::string::npos);
}

TEST_F(EmbedToolTest, TheBuildsTreeIsReproduced) {
  fs::path gen = fs::path(QV_BINARY_DIR) / "generated/embed/qv_quendarvale_EmbeddedTree";
  fs::path list = gen;
  list += ".list";
  fs::path out = dir_ / "again/qv_quendarvale_EmbeddedTree";
  fs::create_directories(out.parent_path());
  std::string cmd = kTool.string() + " --root '" + (fs::path(QV_SOURCE_DIR) / "assets").string() + "' --overlay '" +
                    (fs::path(QV_BINARY_DIR) / "generated/assets").string() + "' --list '" + list.string() +
                    "' --function qv::quendarvale::EmbeddedTree --out '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(Outputs(gen), Outputs(out));
}

// Files made at build time are packed from the overlay folder, under the
// same paths as the rest.
TEST_F(EmbedToolTest, OverlayFilesJoinTheTree) {
  fs::path root = dir_ / "root", made = dir_ / "made";
  WriteFile(root / "a.txt", "from root");
  WriteFile(made / "data/list.txt", "made");
  ASSERT_EQ(Run(root, "a.txt\ndata/list.txt\n", dir_ / "one/tree", made), 0);
  // The same bytes now come from root, so equal outputs show that the overlay changes only where a
  // file is read.
  WriteFile(root / "data/list.txt", "made");
  ASSERT_EQ(Run(root, "a.txt\ndata/list.txt\n", dir_ / "two/tree"), 0);
  EXPECT_EQ(Outputs(dir_ / "one/tree"), Outputs(dir_ / "two/tree"));
  // Without the overlay the generated path is missing.
  fs::remove(root / "data/list.txt");
  EXPECT_NE(Run(root, "a.txt\ndata/list.txt\n", dir_ / "three/tree"), 0);
}

TEST_F(EmbedToolTest, RefusesPathsThatCannotBeLookedUp) {
  fs::path root = dir_ / "root";
  WriteFile(root / "ok", "x");
  // "missing" is a well-formed path and fails only when read; the others are refused while the
  // listing is parsed.
  for (const char* listing : {"ok\nok\n", "a\\b\n", "../ok\n", "./ok\n", "/ok\n", "dir/\n", "a//b\n", "missing\n"}) {
    EXPECT_NE(Run(root, listing, dir_ / "out/tree"), 0) << listing;
  }
}

}  // namespace
