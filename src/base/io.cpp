/*
 * Implements the stream copies and the whole-buffer helpers over Reader and Writer. CopyN limits
 * its source and goes through Copy, which prefers a side's own bulk method to the buffered loop.
 * The copies and ReadAll turn the end of a stream into success, so CopyN must compare counts to
 * notice a short source.
 */
#include "base/io.h"

#include <algorithm>
#include <array>
#include <memory>

namespace qv::io {

IoResult LimitedReader::Read(std::span<uint8_t> buf) {
  if (n_ <= 0) return {0, Eof()};
  // n_ is positive here, so the unsigned cast keeps its value: with 10 left, a 4096-byte buffer is
  // cut to 10.
  if (static_cast<uint64_t>(n_) < buf.size()) buf = buf.first(static_cast<size_t>(n_));
  auto r = r_.Read(buf);
  n_ -= static_cast<int64_t>(r.n);
  return r;
}

IoResult Copy(Writer& dst, Reader& src) {
  if (auto* wt = dynamic_cast<WriterTo*>(&src)) return wt->WriteTo(dst);
  if (auto* rf = dynamic_cast<ReaderFrom*>(&dst)) return rf->ReadFrom(src);
  return CopyBuffer(dst, src);
}

IoResult CopyN(Writer& dst, Reader& src, int64_t n) {
  LimitedReader limited(src, n);
  auto r = Copy(dst, limited);
  if (!r.err && static_cast<int64_t>(r.n) < n) r.err = UnexpectedEof();
  return r;
}

IoResult CopyBuffer(Writer& dst, Reader& src) {
  std::array<uint8_t, kCopySmallBuffer> small;
  std::unique_ptr<uint8_t[]> large;
  std::span<uint8_t> buf(small);
  size_t done = 0;
  for (;;) {
    auto r = src.Read(buf);
    if (r.n > 0) {
      auto w = dst.Write(buf.first(r.n));
      done += w.n;
      if (w.err) return {done, w.err};
      if (w.n < r.n) return {done, Error::New("short write")};
      // A read that fills the small buffer means bulk is flowing.
      if (!large && r.n == buf.size()) {
        large = std::make_unique_for_overwrite<uint8_t[]>(kCopyBuffer);
        // Switched only after the write, which still reads from the small array.
        buf = {large.get(), kCopyBuffer};
      }
    }
    // Tested after the write, so bytes that arrive together with an error or the end still go out.
    if (r.err) return {done, IsEof(r.err) ? Error() : r.err};
  }
}

Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto res = r.Read(buf.subspan(got));
    got += res.n;
    if (res.err) {
      // A full buffer counts as success even if its last bytes came with an error.
      if (got >= buf.size()) return {};
      if (IsEof(res.err)) return got == 0 ? Eof() : UnexpectedEof();
      return res.err;
    }
  }
  return {};
}

Error WriteAll(Writer& w, std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto res = w.Write(buf.subspan(done));
    done += res.n;
    if (res.err) return res.err;
    // Without this, a writer that takes nothing and reports no error would loop forever.
    if (res.n == 0) return Error::New("short write");
  }
  return {};
}

Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  uint8_t buf[16 * 1024];
  for (;;) {
    auto res = r.Read(buf);
    // Checked before appending, so out never exceeds limit; a body of exactly limit bytes passes.
    if (out.size() + res.n > limit) return Fail(Error::New("body larger than " + std::to_string(limit) + " bytes"));
    out.append(reinterpret_cast<char*>(buf), res.n);
    if (IsEof(res.err)) return out;
    if (res.err) return Fail(res.err);
  }
}

}  // namespace qv::io
