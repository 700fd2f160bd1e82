/*
 * Turns frames into bytes and back. Between calls, buf_ holds unconsumed bytes from begin_ to
 * end_: ReadHeader fills it, often past the header, and ReadPayload drains it before reading the
 * connection itself. The two must alternate, or payload bytes would be parsed as a header.
 */
#include "common/mux/frame.h"

#include <cstring>

namespace qv::mux {

namespace {
// Large enough for a run of small frames per read, small enough that the
// bulk of a large payload skips the extra copy through it.
constexpr size_t kBufferSize = 16 << 10;
}  // namespace

void AppendFrame(std::vector<uint8_t>& out, uint32_t id, uint8_t flag, std::span<const uint8_t> payload) {
  const uint8_t header[kHeaderSize] = {
      static_cast<uint8_t>(id >> 24),  static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
      static_cast<uint8_t>(id),        flag,
      static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size()),
  };
  out.insert(out.end(), header, header + kHeaderSize);
  out.insert(out.end(), payload.begin(), payload.end());
}

FrameReader::FrameReader(net::Reader& r) : r_(r), buf_(kBufferSize) {}

Result<FrameReader::Header> FrameReader::ReadHeader() {
  // Moves the leftover, at most 6 bytes, to the front so that the reads below have room to
  // complete the header.
  if (end_ - begin_ < kHeaderSize) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < kHeaderSize) {
    auto res = r_.Read(std::span(buf_).subspan(end_));
    end_ += res.n;
    // An error that comes with enough bytes is passed over and the header returned; after 3 of 7
    // bytes, end of stream becomes UnexpectedEof.
    if (res.err && end_ - begin_ < kHeaderSize) {
      if (IsEof(res.err)) return Fail(end_ == begin_ ? Eof() : UnexpectedEof());
      return Fail(res.err);
    }
  }
  const uint8_t* h = buf_.data() + begin_;
  begin_ += kHeaderSize;
  return Header{(uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3], h[4],
                static_cast<uint16_t>((h[5] << 8) | h[6])};
}

Error FrameReader::ReadPayload(std::span<uint8_t> dst) {
  size_t n = std::min(dst.size(), end_ - begin_);
  if (n > 0) std::memcpy(dst.data(), buf_.data() + begin_, n);
  begin_ += n;
  if (n == dst.size()) return {};
  // The header is already consumed, so an end here cuts a frame, even before the first payload
  // byte.
  Error e = net::ReadFull(r_, dst.subspan(n));
  return IsEof(e) ? UnexpectedEof() : e;
}

Result<muxFrame> FrameReader::NextFrame() {
  auto h = ReadHeader();
  if (!h) return Fail(h.error());
  muxFrame f{h->sID, h->flag, h->dataLen, std::vector<uint8_t>(h->dataLen)};
  if (auto e = ReadPayload(f.data)) return Fail(e);
  return f;
}

}  // namespace qv::mux
