// One stream of a multiplexer session: a full-duplex byte connection.
//
// Reads come from an in-process pipe that the session fills with the payload
// it receives for this stream, so a slow reader never holds up the other
// streams. Nothing on the wire slows the peer down, so what a stream holds
// for its reader is capped (Options::max_unread): a frame that would take it
// past the cap resets the stream. The session then drops what the stream
// held, sends RST to the peer, and the stream's reads and writes fail with
// an error saying so, where a peer's FIN or RST would have given end of
// stream: the application learns that its data was cut.
//
// Write cuts the data into frames of at most 65535 bytes and hands them to
// the session's writer, which puts them on the connection in as few writes
// as it can (frames of different writes never interleave). A Write waits
// until its frames went out, its write deadline passes (moving the deadline
// applies to a waiting Write at once) or the stream is closed or reset. On
// an error it returns the bytes of the frames that went out whole; frames
// the writer had begun to send when the Write gave up are counted too, since
// they still go out whole unless the connection fails. Writing 0 bytes sends
// nothing. Close wakes a waiting Write at once and never waits itself: its
// FIN (one, however often Close is called) is queued behind the frames
// already on their way; writes after Close fail with ClosedError. When the
// peer ends the stream (FIN or RST) or the session ends, reads return what
// had arrived and then end of stream.
//
// One reader and one writer may work at the same time. LocalAddr and
// RemoteAddr are those of the session's connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/net/conn.h"
#include "common/utils/io/byte_pipe.h"

namespace qv::mux {

class Session;
struct WriteReq;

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
  // Ends the stream from the session's side and drops what it held; reads
  // and writes fail with err from now on.
  void reset(Error err);
  // The reset's error, or none.
  Error resetError() const;

  const uint32_t id_;
  std::atomic<bool> synSent_{false};
  const net::ConnPtr pc_;  // the user's end of the pipe
  const net::ConnPtr ps_;  // the session's end: received payload goes in here
  io::BytePipeConn* const ps_mem_;  // ps_ when it is an in-memory pipe
  // Payload handed to the pipe and not yet read; the session's loop adds,
  // the reader subtracts.
  std::atomic<int64_t> unread_{0};
  std::atomic<bool> closed_{false};
  // Set once by the session's loop: reset_err_ is written before the flag.
  std::atomic<bool> reset_{false};
  Error reset_err_;
  // Under the session's write-queue lock.
  Deadline writeDeadline_;
  std::shared_ptr<WriteReq> pending_;  // the Write waiting now
  std::shared_ptr<WriteReq> spare_;    // kept for the next Write's frames
  const std::shared_ptr<Session> session_;
};

using StreamPtr = std::shared_ptr<Stream>;

}  // namespace qv::mux
