#include "common/mux/stream.h"

#include "common/mux/session.h"

namespace qv::mux {

Stream::Stream(uint32_t id, net::ConnPtr pc, net::ConnPtr ps, std::shared_ptr<Session> session)
    : id_(id),
      pc_(std::move(pc)),
      ps_(std::move(ps)),
      ps_mem_(dynamic_cast<io::BytePipeConn*>(ps_.get())),
      session_(std::move(session)) {}

net::IoResult Stream::Read(std::span<uint8_t> buf) { return pc_->Read(buf); }

net::IoResult Stream::Write(std::span<const uint8_t> buf) {
  if (closed_.load()) return {0, ErrClosed()};
  if (buf.empty()) return {};
  Deadline deadline;
  {
    std::lock_guard lk(deadline_mu_);
    deadline = writeDeadline_;
  }
  bool syn = session_->isClient() && !synSent_.load();
  auto r = session_->writeData(id_, syn ? kSyn | kPsh : kPsh, buf, deadline);
  // The SYN counts as sent only once its frame went out whole.
  if (syn && r.n > 0) synSent_.store(true);
  return r;
}

Error Stream::Close() {
  if (closed_.exchange(true)) return {};
  session_->writeFrame(id_, kFin, After(session_->closeTimeout()));
  session_->clearStream(this);
  pc_->Close();
  return ps_->Close();
}

void Stream::cloze() { ps_->Close(); }

net::Addr Stream::LocalAddr() const { return session_->conn().LocalAddr(); }
net::Addr Stream::RemoteAddr() const { return session_->conn().RemoteAddr(); }

Error Stream::SetReadDeadline(Deadline d) { return pc_->SetReadDeadline(d); }

Error Stream::SetWriteDeadline(Deadline d) {
  std::lock_guard lk(deadline_mu_);
  writeDeadline_ = d;
  return {};
}

}  // namespace qv::mux
