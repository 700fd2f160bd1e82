/*
 * Keeps one multiplexed connection usable until it is closed outright, or retired with no data
 * connection left. Opening a data connection raises a count and closing it lowers the count; the
 * tunnel closes at whichever comes last, the retirement or the final decrement. The closed flag,
 * the active flag and the count change under one mutex, while the multiplexer is closed only after
 * that mutex is released.
 */
#include "client/common/connect/tunnel/data_tunnel.h"

#include "base/log.h"
#include "common/socks/rate.h"

namespace qv::tunnel {

std::shared_ptr<DataTunnel> NewDataTunnel(net::ConnPtr conn, path::ProxyInfo p, Duration idle) {
  mux::Options opts;
  opts.idle = idle;
  auto m = mux::NewClient(socks::NewRateConn(std::move(conn)), opts);
  return std::make_shared<DataTunnel>(std::move(m), std::move(p));
}

// The caller holds mu_. True tells it to close the multiplexer once it has unlocked.
bool DataTunnel::closeLocked() {
  if (closed_) return false;
  log::Debug("data tunnel close");
  quit_.Close();
  closed_ = true;
  return true;
}

void DataTunnel::Close() {
  bool closed;
  {
    std::lock_guard lk(mu_);
    closed = closeLocked();
  }
  if (closed) (void)m_->Close();
}

int DataTunnel::ConnCount() const {
  std::lock_guard lk(mu_);
  return nConn_;
}

void DataTunnel::SetActive(bool v) {
  bool close_mux = false;
  bool close_tunnel = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      log::Warn("data tunnel closed");
    } else {
      isActive_ = v;
      if (!v) {
        close_mux = true;
        // At zero no later decrement would come to close the tunnel, so it is closed here.
        close_tunnel = nConn_ == 0 && closeLocked();
      }
    }
  }
  // Closing the multiplexer ends every stream, so the relays over them end
  // and close their data connections: the wait below is short.
  if (close_mux || close_tunnel) (void)m_->Close();
  if (!v) {
    log::Debug("set active false");
    // On an already closed tunnel this returns at once, because the latch is closed together with
    // closed_.
    quit_.Wait();
    log::Debug("set active false done.");
  }
  log::Debug("set active done.");
}

void DataTunnel::change(int d) {
  bool closed = false;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      log::Warn("data tunnel closed ");
      return;
    }
    nConn_ += d;
    log::Debug("DataTunnel connections", {{"active", isActive_}, {"conn_count", nConn_}});
    // Retired with two connections open, the count goes 2, 1, 0, and only the last call closes.
    if (!isActive_ && nConn_ == 0) {
      log::Debug("DataTunnel Close");
      closed = closeLocked();
    }
  }
  if (closed) (void)m_->Close();
}

std::shared_ptr<DataConnection> DataTunnel::NewDataConnection() {
  auto s = m_->OpenStream();
  if (!s) {
    log::Error("new data connection failed", {{"e", s.error()}});
    return nullptr;
  }
  change(1);
  return std::make_shared<DataConnection>(*s, shared_from_this());
}

Error DataConnection::Close() {
  {
    std::lock_guard lk(lock_);
    if (closed_) return {};
    closed_ = true;
  }
  (void)stream_->Close();
  tunnel_->change(-1);
  return {};
}

}  // namespace qv::tunnel
