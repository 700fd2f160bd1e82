#include "common/mux/stream.h"

#include "common/mux/session.h"

namespace qv::mux {

Stream::Stream(uint32_t id, net::ConnPtr pc, net::ConnPtr ps, std::shared_ptr<Session> session)
    : id_(id),
      pc_(std::move(pc)),
      ps_(std::move(ps)),
      ps_mem_(dynamic_cast<io::BytePipeConn*>(ps_.get())),
      session_(std::move(session)) {}

net::IoResult Stream::Read(std::span<uint8_t> buf) {
  if (Error e = resetError()) return {0, e};
  auto r = pc_->Read(buf);
  if (r.n > 0) unread_.fetch_sub(static_cast<int64_t>(r.n), std::memory_order_relaxed);
  // A reset wakes a waiting read with the pipe's end of stream; the reader
  // must see that its data was cut, not that it ended.
  if (r.err) {
    if (Error e = resetError()) r.err = e;
  }
  return r;
}

net::IoResult Stream::Write(std::span<const uint8_t> buf) {
  if (closed_.load()) return {0, ErrClosed()};
  if (Error e = resetError()) return {0, e};
  if (buf.empty()) return {};
  return session_->writeData(*this, buf);
}

Error Stream::Close() {
  if (closed_.exchange(true)) return {};
  session_->closeStream(*this);
  session_->clearStream(this);
  (void)pc_->Close();
  return ps_->Close();
}

void Stream::cloze() { (void)ps_->Close(); }

void Stream::reset(Error err) {
  reset_err_ = std::move(err);
  reset_.store(true, std::memory_order_release);
  if (ps_mem_) {
    ps_mem_->Discard();
  } else {
    // Closing both ends of a socket pair frees what the system holds.
    (void)pc_->Close();
    (void)ps_->Close();
  }
}

Error Stream::resetError() const { return reset_.load(std::memory_order_acquire) ? reset_err_ : Error(); }

net::Addr Stream::LocalAddr() const { return session_->conn().LocalAddr(); }
net::Addr Stream::RemoteAddr() const { return session_->conn().RemoteAddr(); }

Error Stream::SetReadDeadline(Deadline d) { return pc_->SetReadDeadline(d); }

Error Stream::SetWriteDeadline(Deadline d) {
  session_->setWriteDeadline(*this, d);
  return {};
}

}  // namespace qv::mux
