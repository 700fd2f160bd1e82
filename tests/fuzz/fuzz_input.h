// Helpers of the fuzz programs: typed values taken from the front of an
// input (zero or empty once it is used up), and a check that stops the run
// so the fuzzer keeps the input.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace qv::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : s_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return s_.empty(); }
  size_t size() const { return s_.size(); }
  uint8_t Byte() {
    if (s_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(s_[0]);
    s_.remove_prefix(1);
    return b;
  }
  uint16_t U16() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  // Up to n bytes.
  std::string Take(size_t n) {
    n = std::min(n, s_.size());
    std::string out(s_.substr(0, n));
    s_.remove_prefix(n);
    return out;
  }
  // A part of at most max bytes whose length comes first (one byte or two).
  std::string Part(size_t max = 255) { return Take(std::min<size_t>(max <= 255 ? Byte() : U16(), max)); }
  std::string Rest() { return Take(s_.size()); }

 private:
  std::string_view s_;
};

// Threads of this process now.
inline int Threads() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Waits (at most 5 s) until the tasks an input started have ended, so each
// input is judged alone: the leak check after it, and the next input.
inline void WaitForThreads(int at_most) {
  for (int i = 0; i < 5000 && Threads() > at_most; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

[[noreturn]] inline void Failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz property failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace qv::fuzz

#define QV_FUZZ_CHECK(cond) \
  do {                      \
    if (!(cond)) ::qv::fuzz::Failed(#cond, __FILE__, __LINE__); \
  } while (0)
