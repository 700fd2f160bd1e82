#include "common/mux/session.h"

#include "base/log.h"
#include "common/utils/io/byte_pipe.h"
#include "common/utils/io/socket_pipe.h"

namespace qv::mux {

namespace {
// Frames handed to the connection in one write: a 64 KiB relay write is one
// call, and larger writes still let other streams in between.
constexpr size_t kFramesPerWrite = 4;
}  // namespace

std::shared_ptr<Session> Session::Start(net::ConnPtr conn, bool is_client, const Options& opts) {
  auto s = std::make_shared<Session>(std::move(conn), is_client, opts);
  Spawn(is_client ? "mux-client" : "mux-server", [s] { s->loop(); });
  return s;
}

Session::Session(net::ConnPtr conn, bool is_client, const Options& opts)
    : isClient_(is_client),
      memPipe_(is_client || opts.mem_pipe),
      close_timeout_(opts.close_timeout),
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
  if (Duration d = idle(); d > Duration::zero()) conn_->SetReadDeadline(After(d));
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

net::IoResult Session::writeLocked(Deadline deadline, size_t frame_size) {
  conn_->SetWriteDeadline(deadline);
  auto r = conn_->Write(wbuf_);
  if (!r.err) return {wbuf_.size(), {}};
  if (r.n % frame_size != 0 && r.n != wbuf_.size()) {
    log::Error("mux: frame cut short, closing session", {{"err", r.err}});
    cloze();
  }
  return r;
}

net::IoResult Session::writeData(uint32_t id, uint8_t first_flag, std::span<const uint8_t> data,
                                 Deadline deadline) {
  constexpr size_t kFrameSize = kHeaderSize + kMaxPayload;
  size_t done = 0;
  while (done < data.size()) {
    auto batch = data.subspan(done, std::min(data.size() - done, kFramesPerWrite * kMaxPayload));
    std::lock_guard lk(wlock_);
    wbuf_.clear();
    for (size_t off = 0; off < batch.size(); off += kMaxPayload) {
      uint8_t flag = done == 0 && off == 0 ? first_flag : kPsh;
      AppendFrame(wbuf_, id, flag, batch.subspan(off, std::min(kMaxPayload, batch.size() - off)));
    }
    auto r = writeLocked(deadline, kFrameSize);
    if (r.err) return {done + std::min(batch.size(), r.n / kFrameSize * kMaxPayload), r.err};
    done += batch.size();
  }
  return {done, {}};
}

Error Session::writeFrame(uint32_t id, uint8_t flag, Deadline deadline) {
  std::lock_guard lk(wlock_);
  wbuf_.clear();
  AppendFrame(wbuf_, id, flag, {});
  return writeLocked(deadline, kHeaderSize).err;
}

Error Session::handle(const FrameReader::Header& h) {
  StreamPtr s = getStream(h.sID);
  if (!s && (h.flag & kSyn)) {
    auto made = newStream(h.sID);
    if (!made) {
      log::Error("fail to start new stream", {{"err", made.error()}});
      writeFrame(h.sID, kRst, After(close_timeout_));
    } else {
      s = *made;
      // A client has nobody to take a peer-opened stream: it lives in the
      // map until the peer closes it or the session ends.
      if (!isClient_) {
        std::lock_guard lk(accept_mu_);
        waiting_.push_back(s);
        accept_cv_.notify_one();
      }
    }
  }
  const bool data = (h.flag & kPsh) && h.dataLen > 0;
  if (data && s) {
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
    if (r.err) s->cloze();
  } else if (h.dataLen > 0) {
    scratch_.resize(h.dataLen);
    if (Error e = reader_.ReadPayload(scratch_)) return e;
  }
  if (data && !s) writeFrame(h.sID, kRst, After(close_timeout_));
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
      conn_->SetReadDeadline(After(d));
      deadline_set = true;
    } else if (deadline_set) {
      conn_->SetReadDeadline(std::nullopt);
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
  cloze();
  end();
}

void Session::end() {
  {
    std::lock_guard lk(mapLock_);
    for (auto& [id, s] : *streams_) s->cloze();
    streams_.reset();
  }
  std::lock_guard lk(accept_mu_);
  waiting_.clear();
  streamChClosed_ = true;
  accept_cv_.notify_all();
}

}  // namespace qv::mux
