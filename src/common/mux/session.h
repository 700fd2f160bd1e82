// The shared core of both ends of a multiplexer connection.
//
// A session owns its connection. One task reads frames and hands their
// payload to the streams; the session ends when a read fails (end of stream
// included), when no frame arrives for the idle time, or on cloze. Ending
// closes the connection and ends every stream (their readers get what had
// arrived, then end of stream); it cannot be reopened.
//
// Frames reach the connection through one writer task and its queue: the
// streams' data and the session's own FIN and RST frames, in the order they
// were queued, several small ones per connection write. So the reading task
// never waits for a congested connection (it only queues what it must send),
// and a stream's Write can give up at once on Close or its deadline while
// frames it queued earlier still go out whole. A connection write carries
// the latest deadline of the frames in it. A write that fails after part of
// a frame went out closes the session, since the peer could no longer find
// the frames that follow; a write that fails between frames only fails the
// streams whose frames it held. The peer's data for an unknown stream is
// answered with RST; FIN or RST for an unknown stream and empty data frames
// are ignored. RSTs the peer's frames call for are dropped while many are
// already queued: a peer that sends without reading cannot grow the queue.
//
// Client and Server are the public faces; this header is for them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/net/conn.h"
#include "base/result.h"
#include "common/mux/frame.h"
#include "common/mux/options.h"
#include "common/mux/stream.h"

namespace qv::mux {

// Frames queued for the connection: one stream write (up to a few frames) or
// one frame of the session's own. Guarded by the session's write-queue lock
// except buf, which its owner fills before queuing and the writer reads
// while it is kWriting.
struct WriteReq {
  enum State { kQueued, kWriting, kDone };
  std::vector<uint8_t> buf;  // whole frames
  size_t frame_size = 0;     // of every frame in buf but the last
  size_t payload = 0;        // payload bytes in buf
  Deadline deadline;
  State state = kQueued;
  bool counted = false;      // one of the RSTs the queue caps
  net::IoResult result;      // once kDone: payload bytes that went out whole
  std::condition_variable done;
};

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
  // first of a client stream's first write with SYN|PSH and the rest with
  // PSH (see stream.h for when it returns and what n counts).
  net::IoResult writeData(Stream& s, std::span<const uint8_t> data);
  // The stream's Close: wakes its waiting Write (which fails with
  // ClosedError) and queues its FIN.
  void closeStream(Stream& s);
  void setWriteDeadline(Stream& s, Deadline d);
  // Removes the stream from the map if it is still the one under its id.
  void clearStream(const Stream* s);

  const net::Conn& conn() const { return *conn_; }

 private:
  Duration idle() const { return Duration(idle_.load(std::memory_order_relaxed)); }
  StreamPtr getStream(uint32_t id);
  Result<StreamPtr> newStream(uint32_t id);
  // Queues a frame without payload. A counted RST is dropped while the queue
  // holds many.
  void queueFrameLocked(uint32_t id, uint8_t flag, bool counted);
  void queueFrame(uint32_t id, uint8_t flag, bool counted);
  // Why a stream's Write stops waiting, if it should.
  Error writeStopLocked(const Stream& s) const;
  // Takes a queued request off the queue, finishing it with err.
  void cancelLocked(WriteReq& req, Error err);
  // The loop's reset of a stream past its unread cap.
  void resetStream(const StreamPtr& s);
  // The writer task.
  void writeLoop();
  // Handles a frame whose header was read; its payload is read here. Errors
  // are those of reading the payload.
  Error handle(const FrameReader::Header& h);
  Error discardPayload(size_t n);
  void loop();
  void end();

  const bool isClient_;
  const bool memPipe_;
  const Duration close_timeout_;
  const size_t max_unread_;
  const size_t accept_backlog_;
  std::atomic<bool> isClosed_{false};
  std::atomic<uint64_t> genStreamID_;
  // The writer's queue; the lock is never held across a connection write.
  std::mutex wq_mu_;
  std::condition_variable wq_cv_;
  std::deque<std::shared_ptr<WriteReq>> wq_;
  size_t queued_resets_ = 0;
  bool write_ended_ = false;
  std::vector<uint8_t> wbuf_;  // the writer task's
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
