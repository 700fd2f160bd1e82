// SocksConn: a connection of the SOCKS layer with its per-operation
// time-out. Every read and write that the negotiation, the message reading
// and the relays do on it is given a deadline of now plus Timeout; the
// deadline stays until the next operation sets its own.
#pragma once

#include <memory>

#include "base/net/conn.h"
#include "base/sync.h"

namespace qv::socks {

class SocksConn : public net::Conn {
 public:
  SocksConn(net::ConnPtr conn, Duration timeout) : conn_(std::move(conn)), Timeout(timeout) {}

  // Everything acts on the wrapped connection unchanged.
  net::IoResult Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  net::IoResult Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  Error Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(Deadline d) override { return conn_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return conn_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return conn_->SetWriteDeadline(d); }

  const net::ConnPtr& Inner() const { return conn_; }

 private:
  net::ConnPtr conn_;

 public:
  // The time allowed for each single read or write.
  Duration Timeout;
};

using SocksConnPtr = std::shared_ptr<SocksConn>;

}  // namespace qv::socks
