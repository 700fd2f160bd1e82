#include "common/mux/frame.h"

#include <cstring>

namespace qv::mux {

namespace {
// Room for a few frames of the largest size, so bulk data is read in large
// calls and a whole frame always fits.
constexpr size_t kBufferSize = 4 * (kHeaderSize + kMaxPayload);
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

Error FrameReader::Fill(size_t need) {
  if (end_ - begin_ >= need) return {};
  if (buf_.size() - begin_ < need) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < need) {
    auto res = r_.Read(std::span(buf_).subspan(end_));
    end_ += res.n;
    if (res.err) {
      if (end_ - begin_ >= need) return {};
      if (IsEof(res.err)) return end_ == begin_ ? Eof() : UnexpectedEof();
      return res.err;
    }
  }
  return {};
}

Result<FrameReader::View> FrameReader::Next() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (auto e = Fill(kHeaderSize)) return Fail(e);
  const uint8_t* h = buf_.data() + begin_;
  View v;
  v.sID = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  v.flag = h[4];
  size_t len = (size_t{h[5]} << 8) | h[6];
  if (auto e = Fill(kHeaderSize + len)) return Fail(IsEof(e) ? UnexpectedEof() : e);
  v.data = std::span<const uint8_t>(buf_.data() + begin_ + kHeaderSize, len);
  begin_ += kHeaderSize + len;
  return v;
}

Result<muxFrame> FrameReader::NextFrame() {
  auto v = Next();
  if (!v) return Fail(v.error());
  return muxFrame{v->sID, v->flag, static_cast<uint16_t>(v->data.size()), {v->data.begin(), v->data.end()}};
}

}  // namespace qv::mux
