// DataTunnel: one logged-in connection to a proxy server, divided by the
// multiplexer into data connections, with its retirement.
//
// A tunnel is active from creation. Retiring it (SetActive(false)) closes its
// multiplexer at once, which ends every stream, and closes the tunnel when
// its last data connection has been closed; SetActive(false) returns only
// then. Close ends it at once. A closed tunnel is never reused: count changes
// that arrive later are dropped with the warning "data tunnel closed ".
//
// Every byte of every tunnel counts in the process-wide rate recorder. The
// multiplexer closes itself after the idle time without a frame from the
// server; the tunnel stays open until it is retired.
//
// Safe from any thread: the broker opens data connections while relays close
// them and the broker or the routing handler retires or closes the tunnel.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "base/net/conn.h"
#include "base/sync.h"
#include "common/ctrl/path/proxy.h"
#include "common/mux/client.h"
#include "common/mux/stream.h"

namespace qv::tunnel {

inline constexpr Duration kTunnelIdle = std::chrono::seconds(120);

class DataConnection;

class DataTunnel : public std::enable_shared_from_this<DataTunnel> {
 public:
  DataTunnel(std::shared_ptr<mux::Client> m, path::ProxyInfo p) : m_(std::move(m)), p_(std::move(p)) {}
  DataTunnel(const DataTunnel&) = delete;
  DataTunnel& operator=(const DataTunnel&) = delete;

  // A new stream as a data connection; none when the multiplexer cannot
  // open one (it has closed: idle, broken or retired). The count is then
  // unchanged and the caller retires the tunnel.
  std::shared_ptr<DataConnection> NewDataConnection();
  // false retires the tunnel and returns once it has closed; true marks it
  // active again (the multiplexer, if closed, stays closed).
  void SetActive(bool v);
  // Closes the tunnel and its multiplexer; idempotent.
  void Close();

  const path::ProxyInfo& Proxy() const { return p_; }
  bool Closed() const { return quit_.Closed(); }
  // Data connections handed out and not yet closed.
  int ConnCount() const;

 private:
  friend class DataConnection;
  // Applies +1 or -1 to the count.
  void change(int d);
  // Marks the tunnel closed, under mu_; true when this call closed it.
  bool closeLocked();

  const std::shared_ptr<mux::Client> m_;
  const path::ProxyInfo p_;
  mutable std::mutex mu_;
  bool closed_ = false;   // under mu_
  bool isActive_ = true;  // under mu_
  int nConn_ = 0;         // under mu_
  Latch quit_;            // closed exactly once, when the tunnel closes
};

// Wraps a logged-in connection (rate-counted) in a multiplexer client with
// the given idle time.
std::shared_ptr<DataTunnel> NewDataTunnel(net::ConnPtr conn, path::ProxyInfo p, Duration idle = kTunnelIdle);

// One stream of a tunnel. Everything but Close is the stream's own. Close
// closes the stream once and lowers the tunnel's count once, however often
// and from however many threads it is called; it never reports an error.
class DataConnection : public net::Conn {
 public:
  DataConnection(mux::StreamPtr stream, std::shared_ptr<DataTunnel> tunnel)
      : stream_(std::move(stream)), tunnel_(std::move(tunnel)) {}

  net::IoResult Read(std::span<uint8_t> buf) override { return stream_->Read(buf); }
  net::IoResult Write(std::span<const uint8_t> buf) override { return stream_->Write(buf); }
  Error Close() override;
  net::Addr LocalAddr() const override { return stream_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return stream_->RemoteAddr(); }
  Error SetDeadline(Deadline d) override { return stream_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return stream_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return stream_->SetWriteDeadline(d); }

  const std::shared_ptr<DataTunnel>& tunnel() const { return tunnel_; }

 private:
  std::mutex lock_;
  bool closed_ = false;  // under lock_
  const mux::StreamPtr stream_;
  const std::shared_ptr<DataTunnel> tunnel_;
};

}  // namespace qv::tunnel
