// The embedded domain list and the build step that makes it from
// tools/domains/domains.list.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>

#include "client/common/filter_network/filter_network.h"
#include "client/quendarvale/resources.h"
#include "fixtures/files.h"
#include "fixtures/temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(QV_SOURCE_DIR) / "tools" / "domains" / "domains.list";
const fs::path kScript = fs::path(QV_SOURCE_DIR) / "cmake" / "scripts" / "domain_list.cmake";

// Runs the build step over a source text; its output, or none when it fails.
std::optional<std::string> Generate(const fixtures::TempDir& tmp, std::string_view source) {
  fixtures::WriteBytes(tmp.path() / "src.list", source);
  const fs::path out = tmp.path() / "domains.txt";
  // Both files have fixed names, so output left by an earlier call could otherwise pass for this
  // one's.
  fs::remove(out);
  // CMake needs the -D settings before -P. The single quotes keep paths with spaces whole.
  std::string cmd = "cmake -DSRC='" + (tmp.path() / "src.list").string() + "' -DOUT='" + out.string() + "' -P '" +
                    kScript.string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return fixtures::ReadBytes(out);
}

TEST(DomainListStep, WritesTheEmbeddedForm) {
  fixtures::TempDir tmp;
  // Comments, blank lines and outer spaces go, line ends become CRLF, and the last name gets none.
  EXPECT_EQ(Generate(tmp, "# search\r\nexample.com\n\n  a-b.example.org  \n# more\nx1.co.uk\n"),
            "VERSION:1\r\nexample.com\r\na-b.example.org\r\nx1.co.uk");
}

TEST(DomainListStep, RefusesNamesThatCouldNeverMatch) {
  fixtures::TempDir tmp;
  for (const char* bad : {"Example.com", "localhost", "a..b", ".a.b", "a.b.", "-a.b", "a-.b", "a_b.c", "a.b c",
                          "a.b;c.d"}) {
    // A valid name comes first, so one bad line must refuse the whole list. In "a.b;c.d" the
    // semicolon would split a CMake list into two valid names.
    EXPECT_FALSE(Generate(tmp, std::string("ok.test\n") + bad + "\n")) << bad;
  }
  // A repeated name is refused even when the two are not adjacent.
  EXPECT_FALSE(Generate(tmp, "a.test\nb.test\na.test\n"));
}

TEST(EmbeddedDomainList, IsTheSourceInTheEmbeddedForm) {
  auto bytes = quendarvale::GetRes("data/domains.txt");
  ASSERT_TRUE(bytes) << bytes.error().Text();
  ASSERT_TRUE(bytes->starts_with("VERSION:1\r\n"));
  EXPECT_NE(bytes->back(), '\n');

  std::vector<std::string> want;
  std::istringstream src(fixtures::ReadBytes(kSource));
  for (std::string line; std::getline(src, line);) {
    // Lines are not trimmed here, so padding in the source would show up as a mismatch below.
    if (line.empty() || line.starts_with('#')) continue;
    want.push_back(line);
  }
  std::vector<std::string> got;
  std::string_view rest = std::string_view(*bytes).substr(std::string_view("VERSION:1\r\n").size());
  while (!rest.empty()) {
    size_t end = rest.find("\r\n");
    got.emplace_back(rest.substr(0, end));
    EXPECT_EQ(got.back().find('\n'), std::string::npos);
    // The last entry has no CRLF: end is npos there, and npos + 2 would wrap round to 1.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 2);
  }
  EXPECT_EQ(got, want);
  // Two equally truncated lists would still match, so a minimum size is checked too.
  EXPECT_GE(got.size(), 3000u);

  // The filter takes it whole, every entry once.
  filter_network::DomainFilter f("", {});
  ASSERT_FALSE(f.LoadByDomainBytes(*bytes, false));
  EXPECT_EQ(f.Version(), 1);
  // Equal sizes show that no entry was dropped or merged.
  EXPECT_EQ(f.GetDomains()->size(), got.size());
  for (const char* listed : {"google.com", "youtube.com", "wikipedia.org", "github.com", "telegram.org"}) {
    EXPECT_TRUE(f.IsDomainFilter(listed)) << listed;
  }
}

}  // namespace
}  // namespace qv
