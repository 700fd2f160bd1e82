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

// Reads frames from a connection through a buffer of its own, so that a run
// of small frames costs one read call and a large one few. The payload a
// frame view points at stays valid until the next call.
class FrameReader {
 public:
  struct View {
    uint32_t sID = 0;
    uint8_t flag = 0;
    std::span<const uint8_t> data;
  };

  explicit FrameReader(net::Reader& r);

  // The next frame, or the read's error: EofError when the stream ends
  // between frames, UnexpectedEofError when it ends inside one.
  Result<View> Next();
  // The same as a frame that owns its payload.
  Result<muxFrame> NextFrame();

 private:
  Error Fill(size_t need);

  net::Reader& r_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace qv::mux
