// One stream of a multiplexer session: a full-duplex byte connection.
//
// Reads come from an in-process pipe that the session fills with the payload
// it receives for this stream. There is no flow control: received data waits
// in memory, however much arrives, until the stream's reader takes it, so a
// slow reader never holds up the other streams (and never slows its peer).
//
// Write cuts the data into frames of at most 65535 bytes, written together
// in as few connection writes as possible (frames of different writes never
// interleave); each write carries the stream's write deadline. On an error
// it returns the bytes of the frames that went out whole. Writing 0 bytes
// sends nothing. Close sends one FIN (with the session's close timeout as
// its deadline) however often it is called; writes after Close fail with
// ClosedError. When the peer ends the stream (FIN or RST) or the session
// ends, reads return what had arrived and then end of stream.
//
// One reader and one writer may work at the same time. LocalAddr and
// RemoteAddr are those of the session's connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/net/conn.h"
#include "common/utils/io/byte_pipe.h"

namespace qv::mux {

class Session;

class Stream : public net::Conn {
 public:
  Stream(uint32_t id, net::ConnPtr pc, net::ConnPtr ps, std::shared_ptr<Session> session);

  net::IoResult Read(std::span<uint8_t> buf) override;
  net::IoResult Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  net::Addr LocalAddr() const override;
  net::Addr RemoteAddr() const override;
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;

  uint32_t id() const { return id_; }

 private:
  friend class Session;
  // Ends the stream from the session's side: the user reads what arrived,
  // then end of stream.
  void cloze();

  const uint32_t id_;
  std::atomic<bool> synSent_{false};
  const net::ConnPtr pc_;  // the user's end of the pipe
  const net::ConnPtr ps_;  // the session's end: received payload goes in here
  io::BytePipeConn* const ps_mem_;  // ps_ when it is an in-memory pipe
  std::mutex deadline_mu_;
  Deadline writeDeadline_;
  std::atomic<bool> closed_{false};
  const std::shared_ptr<Session> session_;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace qv::mux
