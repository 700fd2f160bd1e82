// test-labels: peers
#include "common/utils/qrcode/qrcode.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "platform/process.h"

namespace qv::qrcode {
namespace {

// One byte per pixel, row after row without padding. Black does not check its range, so callers
// keep x and y inside the image.
struct Gray {
  int width = 0, height = 0;
  std::vector<uint8_t> px;
  bool Black(int x, int y) const { return px[static_cast<size_t>(y) * width + x] < 128; }
};

// Any failure gives an image of width 0, which the caller's size check catches before a pixel is
// read.
Gray ReadPng(const std::string& path) {
  Gray g;
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return g;
  // Set before the buffer is sized, because PNG_IMAGE_SIZE works from the format; grey output
  // makes it width times height bytes.
  img.format = PNG_FORMAT_GRAY;
  g.px.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, g.px.data(), 0, nullptr)) return {};
  g.width = static_cast<int>(img.width);
  g.height = static_cast<int>(img.height);
  return g;
}

std::string Decode(const std::string& path) {
  platform::RunOptions options;
  options.search_path = true;
  auto r = platform::Run({"zbarimg", "--raw", "-q", path}, options);
  // Returns a marker instead of an error, so that a failed decode shows up as a text mismatch in
  // the caller.
  if (!r || r->exit) return "<zbarimg failed>";
  std::string out = r->output;
  // zbarimg ends each result with a newline that is not part of the code's text.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class QrCode : public ::testing::Test {
 protected:
  // Must stay ahead of path_, whose initializer uses it: members are initialized in the order they
  // are declared.
  fixtures::TempDir tmp_{"qr"};
  std::string path_ = tmp_.File("quendarvale_qrcode.png");
};

// Byte mode at level L: version 1 (21 modules) holds 17 bytes, version 2
// (25) 32, version 4 (33) 78.
TEST_F(QrCode, ReadsBackWithTheSmallestVersionScaledAndCentred) {
  // The first text is exactly 17 bytes and fills version 1; one more letter forces version 2. The
  // third has 64 bytes, which needs version 4.
  struct Case {
    std::string text;
    int modules;
  } cases[] = {
      {"http://a.test/abc", 21},
      {"http://a.test/abcd", 25},
      {"https://download.quendarvale.invalid/share?code=0123456789abcdef", 33},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_FALSE(GenQrCode(c.text, path_, 200, 200));
    EXPECT_EQ(Decode(path_), c.text);
    Gray g = ReadPng(path_);
    ASSERT_EQ(g.width, 200);
    ASSERT_EQ(g.height, 200);
    // Whole pixels per module, with the remainder split between the margins. For 21 modules f is
    // 9, the code is 189 pixels wide, off is 11 / 2 = 5 and end is 194; for 25 modules f is 8 and
    // there is no margin.
    const int f = 200 / c.modules, off = (200 - c.modules * f) / 2, end = off + c.modules * f;
    // The top-left finder pattern: 7 black modules from the code's corner.
    int x = 0;
    while (x < 200 && !g.Black(x, off)) ++x;
    EXPECT_EQ(x, off);
    int run = 0;
    while (x + run < 200 && g.Black(x + run, off)) ++run;
    EXPECT_EQ(run, 7 * f);
    // Nothing black outside the code, and every module one colour.
    int stray = 0, mixed = 0;
    for (int y = 0; y < 200; ++y) {
      for (int px = 0; px < 200; ++px) {
        bool inside = px >= off && px < end && y >= off && y < end;
        if (!inside) {
          stray += g.Black(px, y);
        } else {
          // Rounds down to the top-left pixel of the module and compares with that. With f = 9 and
          // off = 5, pixel 20 maps to 5 + 15 / 9 * 9 = 14.
          int mx = off + (px - off) / f * f, my = off + (y - off) / f * f;
          mixed += g.Black(px, y) != g.Black(mx, my);
        }
      }
    }
    EXPECT_EQ(stray, 0);
    EXPECT_EQ(mixed, 0);
  }
}

TEST_F(QrCode, FailuresAreLoggedAndReturned) {
  fixtures::LogCapture logs;
  // The width alone is too small, by one pixel; the height of 200 does not make up for it.
  Error small = GenQrCode("http://a.test/abc", path_, 20, 200);
  EXPECT_EQ(small.Text(), "can not scale barcode to an image smaller than 21x21");
  EXPECT_TRUE(logs.Contains("barcode.scale error"));

  // More than the 2953 bytes that the largest version holds at level L, so encoding fails before
  // any scaling.
  Error large = GenQrCode(std::string(3000, 'x'), path_, 200, 200);
  EXPECT_TRUE(large);
  EXPECT_TRUE(logs.Contains("qr.Encode error"));

  Error nowhere = GenQrCode("http://a.test/", tmp_.File("no/such/folder.png"), 200, 200);
  EXPECT_TRUE(nowhere);
  EXPECT_TRUE(logs.Contains("create file error"));
  // The first two calls were given this path and failed, so they must not leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// A shared temporary folder may hold a link planted at the image's name:
// the write replaces the link and never reaches its target.
TEST_F(QrCode, ReplacesAFileOrLinkWithAPrivateNewOne) {
  std::string target = tmp_.Write("target", "keep");
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  ASSERT_FALSE(GenQrCode("http://a.test/abc", path_, 200, 200));
  EXPECT_EQ(fixtures::ReadBytes(target), "keep");
  struct stat st{};
  // lstat does not follow links, so a link left in place would show up here as not a regular file.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Now a regular file is in the way, and it must be replaced just as the link was.
  ASSERT_FALSE(GenQrCode("http://b.test/xyz", path_, 200, 200));
  EXPECT_EQ(Decode(path_), "http://b.test/xyz");
}

}  // namespace
}  // namespace qv::qrcode
