#include "common/mux/session.h"

#include <algorithm>
#include <string>
#include <thread>

#include "base/log.h"
#include "common/utils/io/byte_pipe.h"
#include "common/utils/io/socket_pipe.h"

namespace qv::mux {

namespace {
// Frames a stream hands to the writer at once: a 64 KiB relay write is one
// connection write, and larger writes still let other streams in between.
constexpr size_t kFramesPerWrite = 4;
// Queued requests smaller than this share connection writes, up to
// kGatherBytes; larger ones go out straight from their own buffer.
constexpr size_t kSmallRequest = 16 << 10;
constexpr size_t kGatherBytes = 64 << 10;
// RSTs the peer's frames call for that may wait in the queue (7 bytes each).
constexpr size_t kMaxQueuedResets = 1024;
// Waking a sleeping thread costs more than writing a batch of frames on
// these machines, so the writer and a stream waiting for it look again for
// this long before they sleep: a bulk transfer then hands each batch over
// without a wake-up.
constexpr Duration kSpin = std::chrono::microseconds(50);

template <class Pred>
bool SpinUntil(std::unique_lock<std::mutex>& lk, Pred pred) {
  const TimePoint until = Clock::now() + kSpin;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    lk.unlock();
    std::this_thread::yield();
    lk.lock();
  }
  return true;
}
}  // namespace

std::shared_ptr<Session> Session::Start(net::ConnPtr conn, bool is_client, const Options& opts) {
  auto s = std::make_shared<Session>(std::move(conn), is_client, opts);
  Spawn(is_client ? "mux-client" : "mux-server", [s] { s->loop(); });
  Spawn(is_client ? "mux-client-w" : "mux-server-w", [s] { s->writeLoop(); });
  return s;
}

Session::Session(net::ConnPtr conn, bool is_client, const Options& opts)
    : isClient_(is_client),
      memPipe_(is_client || opts.mem_pipe),
      close_timeout_(opts.close_timeout),
      max_unread_(opts.max_unread),
      accept_backlog_(opts.accept_backlog),
      genStreamID_(opts.ids_given),
      conn_(std::move(conn)),
      streams_(std::in_place),
      idle_(opts.idle.count()),
      reader_(*conn_) {}

void Session::SetIdleTime(Duration d) { idle_.store(d.count(), std::memory_order_relaxed); }

Result<StreamPtr> Session::OpenStream() {
  uint64_t id = genStreamID_.fetch_add(1) + 1;
  if (id > UINT32_MAX) return Fail(Error::New("mux: stream ids exhausted"));
  auto s = newStream(static_cast<uint32_t>(id));
  if (s) log::Debug("open stream", {{"id", id}});
  return s;
}

Result<StreamPtr> Session::Accept(Deadline deadline) {
  std::unique_lock lk(accept_mu_);
  auto ready = [&] { return !waiting_.empty() || streamChClosed_; };
  if (!deadline) {
    accept_cv_.wait(lk, ready);
  } else if (!accept_cv_.wait_until(lk, *deadline, ready)) {
    return Fail(ErrTimeout());
  }
  if (waiting_.empty()) return Fail(Eof());
  StreamPtr s = std::move(waiting_.front());
  waiting_.pop_front();
  lk.unlock();
  // A hand-over counts as activity, like a frame from the peer.
  if (Duration d = idle(); d > Duration::zero()) (void)conn_->SetReadDeadline(After(d));
  return s;
}

Error Session::cloze() {
  bool expected = false;
  if (!isClosed_.compare_exchange_strong(expected, true)) return {};
  log::Debug("Session cloze");
  return conn_->Close();
}

StreamPtr Session::getStream(uint32_t id) {
  std::lock_guard lk(mapLock_);
  if (!streams_) return nullptr;
  auto it = streams_->find(id);
  return it == streams_->end() ? nullptr : it->second;
}

Result<StreamPtr> Session::newStream(uint32_t id) {
  std::lock_guard lk(mapLock_);
  if (!streams_ || isClosed_.load()) return Fail(Eof());
  std::pair<net::ConnPtr, net::ConnPtr> pipe;
  if (memPipe_) {
    pipe = io::NewBytePipe(0);
  } else {
    pipe = io::SocketPipe();
  }
  auto& [pc, ps] = pipe;
  if (!pc || !ps) return Fail(Error::New("CreatePipe fail"));
  auto s = std::make_shared<Stream>(id, std::move(pc), std::move(ps), shared_from_this());
  (*streams_)[id] = s;
  return s;
}

void Session::clearStream(const Stream* s) {
  std::lock_guard lk(mapLock_);
  if (!streams_) return;
  auto it = streams_->find(s->id());
  if (it != streams_->end() && it->second.get() == s) streams_->erase(it);
}

namespace {

std::shared_ptr<WriteReq> ControlFrame(uint32_t id, uint8_t flag, Deadline deadline) {
  auto req = std::make_shared<WriteReq>();
  AppendFrame(req->buf, id, flag, {});
  req->frame_size = kHeaderSize;
  req->deadline = deadline;
  return req;
}

}  // namespace

Error Session::writeStopLocked(const Stream& s) const {
  if (s.closed_.load()) return ErrClosed();
  if (Error e = s.resetError()) return e;
  if (write_ended_) return ErrClosed();
  if (s.writeDeadline_ && *s.writeDeadline_ <= Clock::now()) return ErrTimeout();
  return {};
}

net::IoResult Session::writeData(Stream& s, std::span<const uint8_t> data) {
  constexpr size_t kFrameSize = kHeaderSize + kMaxPayload;
  size_t done = 0;
  while (done < data.size()) {
    auto batch = data.subspan(done, std::min(data.size() - done, kFramesPerWrite * kMaxPayload));
    const bool syn = isClient_ && !s.synSent_.load();
    std::shared_ptr<WriteReq> req;
    {
      std::lock_guard lk(wq_mu_);
      req = std::move(s.spare_);
    }
    if (!req) req = std::make_shared<WriteReq>();
    req->buf.clear();
    for (size_t off = 0; off < batch.size(); off += kMaxPayload) {
      uint8_t flag = syn && off == 0 ? kSyn | kPsh : kPsh;
      AppendFrame(req->buf, s.id_, flag, batch.subspan(off, std::min(kMaxPayload, batch.size() - off)));
    }
    req->frame_size = kFrameSize;
    req->payload = batch.size();
    req->state = WriteReq::kQueued;
    req->result = {};

    std::unique_lock lk(wq_mu_);
    if (Error stop = writeStopLocked(s)) {
      s.spare_ = std::move(req);
      return {done, stop};
    }
    req->deadline = s.writeDeadline_;
    wq_.push_back(req);
    wq_cv_.notify_one();
    s.pending_ = req;
    Error stop;
    bool spun = false;
    while (req->state != WriteReq::kDone) {
      if ((stop = writeStopLocked(s))) break;
      // Only a batch that is going out now or next is worth the spin.
      if (!spun && (req->state == WriteReq::kWriting || wq_.front() == req)) {
        spun = true;
        SpinUntil(lk, [&] { return req->state == WriteReq::kDone || writeStopLocked(s); });
        continue;
      }
      if (s.writeDeadline_) {
        req->done.wait_until(lk, *s.writeDeadline_);
      } else {
        req->done.wait(lk);
      }
    }
    s.pending_.reset();
    if (req->state == WriteReq::kWriting) {
      // The writer has begun: the frames go out whole, and its buffer stays
      // the writer's.
      lk.unlock();
      if (syn) s.synSent_.store(true);
      return {done + batch.size(), stop};
    }
    if (req->state == WriteReq::kQueued) cancelLocked(*req, stop);
    net::IoResult r = req->result;
    s.spare_ = std::move(req);
    lk.unlock();
    // The SYN counts as sent only once its frame went out whole.
    if (syn && r.n > 0) s.synSent_.store(true);
    if (r.err) return {done + r.n, r.err};
    done += batch.size();
  }
  return {done, {}};
}

void Session::cancelLocked(WriteReq& req, Error err) {
  auto it = std::find_if(wq_.begin(), wq_.end(), [&](const auto& q) { return q.get() == &req; });
  // The queue may hold the last reference (a frame of the session's own).
  std::shared_ptr<WriteReq> keep;
  if (it != wq_.end()) {
    keep = std::move(*it);
    wq_.erase(it);
  }
  if (req.counted) --queued_resets_;
  req.counted = false;
  req.state = WriteReq::kDone;
  req.result = {0, std::move(err)};
  req.done.notify_all();
}

void Session::closeStream(Stream& s) {
  auto fin = ControlFrame(s.id_, kFin, After(close_timeout_));
  std::lock_guard lk(wq_mu_);
  if (s.pending_) {
    if (s.pending_->state == WriteReq::kQueued) {
      cancelLocked(*s.pending_, ErrClosed());
    } else {
      s.pending_->done.notify_all();
    }
  }
  if (write_ended_) return;
  wq_.push_back(std::move(fin));
  wq_cv_.notify_one();
}

void Session::setWriteDeadline(Stream& s, Deadline d) {
  std::lock_guard lk(wq_mu_);
  s.writeDeadline_ = d;
  if (s.pending_) {
    if (s.pending_->state == WriteReq::kQueued) s.pending_->deadline = d;
    s.pending_->done.notify_all();
  }
}

void Session::queueFrame(uint32_t id, uint8_t flag, bool counted) {
  auto req = ControlFrame(id, flag, After(close_timeout_));
  std::lock_guard lk(wq_mu_);
  if (write_ended_ || (counted && queued_resets_ >= kMaxQueuedResets)) return;
  if (counted) {
    req->counted = true;
    ++queued_resets_;
  }
  wq_.push_back(std::move(req));
  wq_cv_.notify_one();
}

void Session::resetStream(const StreamPtr& s) {
  log::Warn("mux: stream reset, too much unread data", {{"id", s->id()}, {"limit", max_unread_}});
  Error err = Error::New("mux: stream reset: more than " + std::to_string(max_unread_) + " bytes unread");
  clearStream(s.get());
  s->reset(err);
  auto rst = ControlFrame(s->id(), kRst, After(close_timeout_));
  std::lock_guard lk(wq_mu_);
  if (s->pending_) {
    if (s->pending_->state == WriteReq::kQueued) {
      cancelLocked(*s->pending_, err);
    } else {
      s->pending_->done.notify_all();
    }
  }
  if (write_ended_) return;
  wq_.push_back(std::move(rst));
  wq_cv_.notify_one();
}

void Session::writeLoop() {
  std::vector<std::shared_ptr<WriteReq>> batch;
  std::unique_lock lk(wq_mu_);
  for (;;) {
    auto ready = [&] { return !wq_.empty() || write_ended_; };
    if (!SpinUntil(lk, ready)) wq_cv_.wait(lk, ready);
    if (write_ended_) return;
    size_t total = 0;
    bool forever = false;
    Deadline deadline;
    while (!wq_.empty()) {
      WriteReq& next = *wq_.front();
      const size_t n = next.buf.size();
      if (!batch.empty() && (n >= kSmallRequest || total + n > kGatherBytes)) break;
      total += n;
      next.state = WriteReq::kWriting;
      if (next.counted) --queued_resets_;
      next.counted = false;
      if (!next.deadline) {
        forever = true;
      } else if (!deadline || *next.deadline > *deadline) {
        deadline = next.deadline;
      }
      batch.push_back(std::move(wq_.front()));
      wq_.pop_front();
      if (n >= kSmallRequest) break;
    }
    lk.unlock();

    std::span<const uint8_t> out = batch.front()->buf;
    if (batch.size() > 1) {
      wbuf_.clear();
      for (const auto& req : batch) wbuf_.insert(wbuf_.end(), req->buf.begin(), req->buf.end());
      out = wbuf_;
    }
    (void)conn_->SetWriteDeadline(forever ? std::nullopt : deadline);
    auto r = conn_->Write(out);
    const size_t written = r.err ? r.n : out.size();

    bool cut = false;
    lk.lock();
    size_t off = 0;
    for (const auto& req : batch) {
      const size_t size = req->buf.size();
      const size_t w = written > off ? std::min(size, written - off) : 0;
      if (w == size) {
        req->result = {req->payload, {}};
      } else {
        if (w % req->frame_size != 0) cut = true;
        req->result = {w / req->frame_size * (req->frame_size - kHeaderSize), r.err};
      }
      off += size;
      req->state = WriteReq::kDone;
    }
    // Woken with the lock still held, a waiting stream would only block on
    // it again. The batch keeps the requests alive for the notification.
    lk.unlock();
    for (const auto& req : batch) req->done.notify_all();
    batch.clear();
    if (cut) {
      log::Error("mux: frame cut short, closing session", {{"err", r.err}});
      (void)cloze();
    }
    lk.lock();
  }
}

Error Session::discardPayload(size_t n) {
  if (n == 0) return {};
  scratch_.resize(n);
  return reader_.ReadPayload(scratch_);
}

Error Session::handle(const FrameReader::Header& h) {
  StreamPtr s = getStream(h.sID);
  if (!s && (h.flag & kSyn)) {
    // A client has nobody to take a stream the peer opens, and a server
    // holds only so many for its acceptor: the rest are refused at once
    // rather than kept.
    bool refuse = isClient_;
    if (!refuse) {
      std::lock_guard lk(accept_mu_);
      refuse = waiting_.size() >= accept_backlog_;
    }
    if (refuse) {
      log::Debug("mux: refused a stream the peer opened", {{"id", h.sID}});
      queueFrame(h.sID, kRst, true);
      return discardPayload(h.dataLen);
    }
    auto made = newStream(h.sID);
    if (!made) {
      log::Error("fail to start new stream", {{"err", made.error()}});
      queueFrame(h.sID, kRst, true);
    } else {
      s = *made;
      std::lock_guard lk(accept_mu_);
      waiting_.push_back(s);
      accept_cv_.notify_one();
    }
  }
  if (!(h.flag & kPsh) || h.dataLen == 0) {
    if (Error e = discardPayload(h.dataLen)) return e;
  } else if (!s) {
    if (Error e = discardPayload(h.dataLen)) return e;
    queueFrame(h.sID, kRst, true);
  } else if (s->unread_.load(std::memory_order_relaxed) + h.dataLen > static_cast<int64_t>(max_unread_)) {
    if (Error e = discardPayload(h.dataLen)) return e;
    resetStream(s);
    return {};
  } else {
    // Counted before the hand-over: the reader may take the bytes at once.
    s->unread_.fetch_add(h.dataLen, std::memory_order_relaxed);
    Error read_err;
    auto fill = [&](std::span<uint8_t> dst) { return read_err = reader_.ReadPayload(dst); };
    net::IoResult r;
    if (s->ps_mem_) {
      // Straight from the connection into the stream's pipe.
      r = s->ps_mem_->WriteFrom(h.dataLen, fill);
    } else {
      scratch_.resize(h.dataLen);
      if (!fill(scratch_)) r = s->ps_->Write(scratch_);
    }
    if (read_err) return read_err;
    if (r.err) {
      s->unread_.fetch_sub(h.dataLen, std::memory_order_relaxed);
      s->cloze();
    }
  }
  if ((h.flag & (kFin | kRst)) && s) {
    clearStream(s.get());
    s->cloze();
  }
  return {};
}

void Session::loop() {
  bool deadline_set = false;
  for (;;) {
    // Each round waits at most the idle time for the peer's next frame; a
    // change of the idle time applies from the next round.
    if (Duration d = idle(); d > Duration::zero()) {
      (void)conn_->SetReadDeadline(After(d));
      deadline_set = true;
    } else if (deadline_set) {
      (void)conn_->SetReadDeadline(std::nullopt);
      deadline_set = false;
    }
    auto h = reader_.ReadHeader();
    Error err = h ? handle(*h) : h.error();
    if (err) {
      log::Error("Session read Frame error", {{"err", err}});
      log::Debug("Session close by read frame.");
      break;
    }
  }
  (void)cloze();
  end();
}

void Session::end() {
  {
    std::lock_guard lk(mapLock_);
    for (auto& [id, s] : *streams_) s->cloze();
    streams_.reset();
  }
  {
    std::lock_guard lk(wq_mu_);
    write_ended_ = true;
    while (!wq_.empty()) cancelLocked(*wq_.front(), ErrClosed());
    wq_cv_.notify_all();
  }
  std::lock_guard lk(accept_mu_);
  waiting_.clear();
  streamChClosed_ = true;
  accept_cv_.notify_all();
}

}  // namespace qv::mux
