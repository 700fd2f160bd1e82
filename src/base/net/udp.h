// UDP sockets, one datagram per operation.
//
// A UdpConn is a Conn whose Read takes one datagram (the part that does not
// fit the buffer is dropped, a datagram of 0 bytes reads as 0 bytes without
// error) and whose Write sends the whole buffer as one datagram. Deadlines,
// Close and errors follow the rules of conn.h and tcp.h; errors are OpError
// values of the network "udp".
#pragma once

#include <memory>
#include <string_view>

#include "base/net/conn.h"
#include "base/net/tcp.h"
#include "base/result.h"

namespace qv::net {

class UdpConn : public Conn {
 public:
  // Takes ownership of a socket (connected, or only bound).
  explicit UdpConn(int fd);
  ~UdpConn() override;

  IoResult Read(std::span<uint8_t> buf) override;
  // Needs a connected socket.
  IoResult Write(std::span<const uint8_t> buf) override;
  Error Close() override;
  Addr LocalAddr() const override { return local_; }
  Addr RemoteAddr() const override { return remote_; }
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;

 private:
  Error OpErr(const char* op, Error cause) const;
  FdHandle h_;
  Addr local_, remote_;
};

// A socket connected to "host:port" (names resolved by the system; the first
// address that takes the connection is used). Nothing is sent.
Result<std::shared_ptr<UdpConn>> DialUdp(std::string_view address);
// A socket bound to "host:port" ("127.0.0.1:0" picks a free port).
Result<std::shared_ptr<UdpConn>> ListenUdp(std::string_view address);

}  // namespace qv::net
