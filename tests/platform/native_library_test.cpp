/*
 * Loads a shared library from the build folder, finds exports by name and calls them with plain
 * integer arguments. Pointers are passed as uintptr_t, and the state export answers by filling the
 * caller's buffer. The error cases cover paths that cannot be loaded and a name the library does
 * not export.
 */
#include "platform/native_library.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"

namespace qv::platform {
namespace {

const std::string kTrayLibrary = QV_BINARY_DIR "/standins/systrayamd64.dll";

TEST(NativeLibrary, LoadsAndCallsExports) {
  auto lib = NativeLibrary::Open(kTrayLibrary);
  ASSERT_TRUE(lib) << lib.error().Text();
  auto state = (*lib)->Find("qvtray_state");
  ASSERT_TRUE(state) << state.error().Text();
  std::string buf(4096, '\0');
  // The result is used as the number of bytes written, so substr(0, n) cuts off the unused zero
  // bytes of the 4096.
  size_t n = state->Call(reinterpret_cast<uintptr_t>(buf.data()), buf.size());
  EXPECT_TRUE(buf.substr(0, n).starts_with("{\"loop\":\"idle\"")) << buf.substr(0, n);

  // The same path gives the same loaded instance.
  auto again = NativeLibrary::Open(kTrayLibrary);
  ASSERT_TRUE(again);
  auto tooltip = *(*lib)->Find("setTooltip");
  // Set through the first handle and read back through the second: the text can only appear there
  // if both reach the same state.
  tooltip.Call(reinterpret_cast<uintptr_t>(u"shared"));
  n = (*again)->Find("qvtray_state")->Call(reinterpret_cast<uintptr_t>(buf.data()), buf.size());
  EXPECT_NE(buf.substr(0, n).find("\"tooltip\":\"shared\""), std::string::npos);
}

TEST(NativeLibrary, Errors) {
  fixtures::TempDir tmp;
  std::string text = tmp.Write("notalib.dll", "MZ this is no library");
  struct Case {
    std::string path;
    std::string want_prefix;
  } cases[] = {
      {tmp.File("missing.dll"),
       "Failed to load " + tmp.File("missing.dll") + ": cannot open shared object file: No such file or directory"},
      {text, "Failed to load " + text + ": "},
      {tmp.path().string(), "Failed to load " + tmp.path().string() + ": "},
      {"", "Failed to load : invalid argument"},
      {std::string("a\0b", 3), "Failed to load "},
  };
  // The last case is built with length 3 to keep its NUL byte; as a plain literal it would end
  // after the a.
  for (const auto& c : cases) {
    auto lib = NativeLibrary::Open(c.path);
    ASSERT_FALSE(lib) << c.path;
    EXPECT_TRUE(lib.error().Text().starts_with(c.want_prefix)) << lib.error().Text();
  }

  auto lib = NativeLibrary::Open(kTrayLibrary);
  ASSERT_TRUE(lib) << lib.error().Text();
  auto missing = (*lib)->Find("noSuchExport");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "Failed to find noSuchExport procedure in " + kTrayLibrary +
                                        ": undefined symbol: noSuchExport");
}

}  // namespace
}  // namespace qv::platform
