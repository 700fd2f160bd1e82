// The AEAD byte stream over a connection.
//
// Each direction begins with a random salt sent in the clear, then chunks:
//   [2-byte big-endian length n, sealed][16-byte tag][n payload bytes, sealed][16-byte tag]
// with 1 <= n <= 16383 when sent (a received length counts only its lower
// 14 bits). Both parts use the direction's nonce, a little-endian counter
// that advances after every seal and open. The outgoing direction starts
// with the first Write or ReadFrom (the salt goes out in a write of its own),
// the incoming one with the first Read or WriteTo, independently.
//
// Promises:
//  - No byte of a chunk reaches the caller before its tag has been checked.
//    A chunk that fails authentication fails the read with ErrAuthentication,
//    and every later read returns that same error.
//  - The peer ending the stream between chunks gives EofError; ending inside
//    the salt or a chunk gives UnexpectedEofError.
//  - A read error of the connection (a passed deadline, say) loses nothing:
//    the bytes received so far are kept and the next read goes on from them.
//  - Several sealed chunks share one write of the connection (up to about
//    320 KiB); a chunk is never split across writes. Write errors of the
//    connection are returned unchanged, counting the payload of the chunks in
//    that write as sent.
// No lock is taken: one thread may read while another writes; two must not
// read (or write) at once. Close, addresses and deadlines are those of the
// connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/net/conn.h"
#include "common/shadow/aead/cipher.h"

namespace qv::aead {

inline constexpr size_t kMaxPayload = 0x3FFF;
// Sealed length, its tag, the largest payload and its tag.
inline constexpr size_t kMaxChunk = 2 + kTagSize + kMaxPayload + kTagSize;

// Adds one to a little-endian counter, carrying while a byte wraps to 0.
void AdvanceNonce(std::span<uint8_t> nonce);

class writer;
class reader;

class streamConn : public net::Conn, public io::WriterTo, public io::ReaderFrom {
 public:
  streamConn(net::ConnPtr conn, CipherPtr cipher);
  ~streamConn() override;

  net::IoResult Read(std::span<uint8_t> buf) override;
  // ceil(b / 16383) chunks; no chunk for an empty b (but the salt, if first).
  net::IoResult Write(std::span<const uint8_t> b) override;
  // The bulk copies (io::Copy): WriteTo writes every opened payload to dst
  // straight from the receive buffer until the stream ends (no error at a
  // chunk boundary) or fails; ReadFrom seals everything read from src until
  // src ends (no error) or fails. Both return the bytes written.
  net::IoResult WriteTo(io::Writer& dst) override;
  net::IoResult ReadFrom(io::Reader& src) override;

  Error Close() override { return conn_->Close(); }
  Error Abort() override { return conn_->Abort(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(Deadline d) override { return conn_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return conn_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return conn_->SetWriteDeadline(d); }

 private:
  Error StartWriter();

  net::ConnPtr conn_;
  CipherPtr cipher_;
  std::unique_ptr<reader> r_;
  std::unique_ptr<writer> w_;
};

// The stream of cipher over conn.
std::shared_ptr<streamConn> NewConn(net::ConnPtr conn, CipherPtr cipher);

}  // namespace qv::aead
