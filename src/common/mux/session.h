// The shared core of both ends of a multiplexer connection.
//
// A session owns its connection. One task reads frames and hands their
// payload to the streams; the session ends when a read fails (end of stream
// included), when no frame arrives for the idle time, or on cloze. Ending
// closes the connection and ends every stream (their readers get what had
// arrived, then end of stream); it cannot be reopened.
//
// Frames from all streams and from the session are written under one lock,
// whole frames only, each write with its own deadline. A write that fails
// after part of a frame went out closes the session, since the peer could no
// longer find the frames that follow; a write that fails between frames only
// fails its caller. The peer's data for an unknown stream is answered with
// RST; FIN or RST for an unknown stream and empty data frames are ignored.
//
// Client and Server are the public faces; this header is for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/net/conn.h"
#include "base/result.h"
#include "common/mux/frame.h"
#include "common/mux/options.h"
#include "common/mux/stream.h"

namespace qv::mux {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the session's task at once.
  static std::shared_ptr<Session> Start(net::ConnPtr conn, bool is_client, const Options& opts);

  Session(net::ConnPtr conn, bool is_client, const Options& opts);

  // Client: a new stream with the next id; nothing is sent until its first
  // write. End of stream once the session has ended; an error once the ids
  // would wrap around 2^32.
  Result<StreamPtr> OpenStream();
  // Server: the oldest stream the peer opened and nobody took yet; end of
  // stream once the session has ended, TimeoutError at the deadline.
  Result<StreamPtr> Accept(Deadline deadline);
  void SetIdleTime(Duration d);
  // Closes the connection (once); the session's task then ends the streams.
  Error cloze();

  // Writes the data of one stream: frames of at most kMaxPayload bytes, the
  // first with first_flag and the rest with PSH. n counts the payload bytes
  // of the frames that went out whole.
  net::IoResult writeData(uint32_t id, uint8_t first_flag, std::span<const uint8_t> data, Deadline deadline);
  // A frame without payload.
  Error writeFrame(uint32_t id, uint8_t flag, Deadline deadline);
  // Removes the stream from the map if it is still the one under its id.
  void clearStream(const Stream* s);

  bool isClient() const { return isClient_; }
  const net::Conn& conn() const { return *conn_; }
  Duration closeTimeout() const { return close_timeout_; }

 private:
  Duration idle() const { return Duration(idle_.load(std::memory_order_relaxed)); }
  StreamPtr getStream(uint32_t id);
  Result<StreamPtr> newStream(uint32_t id);
  // Writes wbuf_ (under wlock_); frame_size is the size of every frame in it
  // but the last. Closes the session when the write stops inside a frame.
  net::IoResult writeLocked(Deadline deadline, size_t frame_size);
  // Handles a frame whose header was read; its payload is read here. Errors
  // are those of reading the payload.
  Error handle(const FrameReader::Header& h);
  void loop();
  void end();

  const bool isClient_;
  const bool memPipe_;
  const Duration close_timeout_;
  std::atomic<bool> isClosed_{false};
  std::atomic<uint64_t> genStreamID_;
  std::mutex wlock_;
  std::vector<uint8_t> wbuf_;  // under wlock_
  const net::ConnPtr conn_;
  std::mutex mapLock_;
  // None once the session has ended.
  std::optional<std::unordered_map<uint32_t, StreamPtr>> streams_;
  // Peer-opened streams waiting for an acceptor (server only), and whether
  // the hand-over has ended with the session.
  std::mutex accept_mu_;
  std::condition_variable accept_cv_;
  std::deque<StreamPtr> waiting_;
  bool streamChClosed_ = false;
  std::atomic<Duration::rep> idle_;
  // The loop's own.
  FrameReader reader_;
  std::vector<uint8_t> scratch_;
};

}  // namespace qv::mux
