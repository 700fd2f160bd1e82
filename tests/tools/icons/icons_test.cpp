// The tray icons: well-formed .ico files with the three sizes, two plainly
// different looks, and the committed files are what their shapes draw.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/files.h"
#include "fixtures/temp_dir.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

const fs::path kIcons = fs::path(QV_SOURCE_DIR) / "assets/icons";

// Little-endian. The uint8_t casts stop bytes from 0x80 up from turning negative, and the caller
// must make sure both bytes exist.
uint32_t U16(const std::string& b, size_t at) { return uint8_t(b[at]) | uint8_t(b[at + 1]) << 8; }
uint32_t U32(const std::string& b, size_t at) { return U16(b, at) | U16(b, at + 2) << 16; }

struct Image {
  int size = 0;
  std::string bgra;  // rows bottom-up
};

// The images of an .ico file of 32-bit bitmaps; a malformed file fails the
// test and gives what could be read.
std::vector<Image> Images(const std::string& b) {
  std::vector<Image> out;
  EXPECT_GE(b.size(), 6u);
  // EXPECT_GE records the failure but carries on, so this return is what prevents reads past a
  // short header.
  if (b.size() < 6) return out;
  EXPECT_EQ(U16(b, 0), 0u);
  EXPECT_EQ(U16(b, 2), 1u) << "type: icon";
  size_t count = U16(b, 4);
  // A directory cut short ends the loop early, and the caller notices by the number of images.
  for (size_t i = 0; i < count && 6 + 16 * (i + 1) <= b.size(); ++i) {
    size_t e = 6 + 16 * i;
    int size = uint8_t(b[e]);
    EXPECT_EQ(uint8_t(b[e + 1]), size) << "square";
    EXPECT_EQ(U16(b, e + 6), 32u) << "bits per pixel";
    size_t len = U32(b, e + 8), off = U32(b, e + 12);
    // One bit per pixel, each row padded to four bytes: at size 24 that is 4 * 24 = 96, so len
    // must be 40 + 2304 + 96 = 2440.
    size_t mask = static_cast<size_t>((size + 31) / 32 * 4 * size);
    EXPECT_EQ(len, 40 + static_cast<size_t>(size * size * 4) + mask);
    // Must come before the header reads below, which index the file at off without checks.
    if (off + len > b.size() || len < 40) {
      ADD_FAILURE() << "image " << i << " outside the file";
      continue;
    }
    EXPECT_EQ(U32(b, off), 40u);
    EXPECT_EQ(U32(b, off + 4), static_cast<uint32_t>(size));
    // The header's height counts the colour rows and the mask rows together, so a 24 pixel image
    // says 48.
    EXPECT_EQ(U32(b, off + 8), static_cast<uint32_t>(2 * size));
    out.push_back({size, b.substr(off + 40, static_cast<size_t>(size * size * 4))});
  }
  return out;
}

TEST(TrayIcons, ThreeSizesTwoLooks) {
  std::string connected = qv::fixtures::ReadBytes(kIcons / "connected/24.ico");
  std::string stopped = qv::fixtures::ReadBytes(kIcons / "stopped/24.ico");
  auto a = Images(connected), b = Images(stopped);
  // Both counts are asserted first because the loop indexes a and b without checking.
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const int want[] = {16, 24, 32};
    EXPECT_EQ(a[i].size, want[i]);
    EXPECT_EQ(b[i].size, want[i]);
    // Transparent corners, an opaque face; the faces differ in colour, not
    // just in a few pixels.
    int n = a[i].size;
    // Here y counts from the bottom, as the rows are stored, and byte 3 of a pixel is its alpha.
    auto pixel = [n](const Image& im, int x, int y) { return im.bgra.substr(static_cast<size_t>((y * n + x) * 4), 4); };
    EXPECT_EQ(uint8_t(pixel(a[i], 0, 0)[3]), 0);
    EXPECT_EQ(uint8_t(pixel(b[i], 0, 0)[3]), 0);
    // A fifth in from the left at mid height, (4, 12) for size 24: inside the badge's face and
    // mostly left of the white mark.
    std::string face_a = pixel(a[i], n / 5, n / 2), face_b = pixel(b[i], n / 5, n / 2);
    EXPECT_EQ(uint8_t(face_a[3]), 255);
    EXPECT_EQ(uint8_t(face_b[3]), 255);
    int distance = 0;
    // Sums the blue, green and red differences, leaving out alpha; the face colours in
    // draw_icons.cpp, 0x23a35a and 0x8a9099, give 103 + 19 + 63 = 185.
    for (int c = 0; c < 3; ++c) distance += std::abs(uint8_t(face_a[c]) - uint8_t(face_b[c]));
    EXPECT_GT(distance, 100) << "size " << n;
  }
}

TEST(TrayIcons, CommittedFilesAreTheDrawnOnes) {
  qv::fixtures::TempDir tmp;
  qv::platform::RunOptions options;
  options.stderr_to = qv::platform::RunOptions::Stderr::kCapture;
  // The script draws into the temporary folder, so the committed icons stay untouched and can be
  // compared byte for byte.
  auto r = qv::platform::Run({"/bin/sh", std::string(QV_SOURCE_DIR) + "/tools/icons/redraw.sh", tmp.path().string()},
                             options);
  ASSERT_TRUE(r) << r.error().Text();
  // r->exit tests true on failure, and it may be read only after r itself has been asserted.
  ASSERT_FALSE(r->exit) << r->exit.Text() << "\n" << r->output;
  for (const char* look : {"connected", "stopped"}) {
    EXPECT_EQ(qv::fixtures::ReadBytes(tmp.path() / look / "24.ico"),
              qv::fixtures::ReadBytes(kIcons / look / "24.ico"))
        << look << ": run tools/icons/redraw.sh";
  }
}

}  // namespace
