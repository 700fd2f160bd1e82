// Frames of the stream multiplexer.
//
// On the connection a frame is a 7-byte header, all integers big-endian:
// the stream id (4 bytes), the flags (1 byte) and the payload length
// (2 bytes, 0 to 65535), followed by the payload. The first data frame of a
// client stream carries SYN|PSH, later ones PSH; a closing frame carries FIN
// and a reset RST, both without payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/result.h"

namespace qv::mux {

inline constexpr uint8_t kSyn = 0x01;
inline constexpr uint8_t kFin = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kPsh = 0x08;

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxPayload = 65535;

// A frame in memory.
struct muxFrame {
  uint32_t sID = 0;
  uint8_t flag = 0;
  uint16_t dataLen = 0;
  std::vector<uint8_t> data;
};

// Appends one frame (header and payload; payload.size() <= kMaxPayload).
void AppendFrame(std::vector<uint8_t>& out, uint32_t id, uint8_t flag, std::span<const uint8_t> payload);

// Reads frames from a connection. Headers and small frames come through a
// buffer, so a run of small frames costs one read call; the bulk of a large
// payload is read straight into the caller's memory.
class FrameReader {
 public:
  struct Header {
    uint32_t sID = 0;
    uint8_t flag = 0;
    uint16_t dataLen = 0;
  };

  explicit FrameReader(net::Reader& r);

  // The next frame's header, or the read's error: EofError when the stream
  // ends between frames, UnexpectedEofError inside a header. The payload
  // must be read with ReadPayload before the next header.
  Result<Header> ReadHeader();
  // The payload of the last header; dst.size() is its dataLen. Ending inside
  // it gives UnexpectedEofError.
  Error ReadPayload(std::span<uint8_t> dst);
  // A whole frame.
  Result<muxFrame> NextFrame();

 private:
  net::Reader& r_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace qv::mux
