// TLS over any connection.
//
// TlsConn runs OpenSSL through memory buffers over an inner net::Conn, so the
// inner connection may itself be anything (TCP, a cipher stream, a pipe).
// One mutex guards every OpenSSL call and is never held across a blocking
// call, so one reader thread and several writer threads can use a session at
// once. Deadlines are those of the inner connection. A read that times out
// leaves the session intact; a failed or timed-out write does not (its
// records may have been cut), and every later write reports that error.
//
// Records that reading produces (the answer to a key update, an alert) wait
// for a writer at work to finish. What waits so is capped: a peer that keeps
// asking for them while it stops reading fails the read, and the connection
// is aborted, so a blocked writer returns with the same error.
//
// Certificate checks are never weakened: a client always verifies the
// server's chain against the context's roots and the expected name, which is
// checked as an IP address when it is an IP literal; a client without an
// expected name is refused.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/conn.h"
#include "base/result.h"

struct ssl_st;
struct ssl_ctx_st;
struct x509_store_st;
struct bio_st;

namespace qv::net {

// A failure of the TLS layer (handshake, certificate check, a bad record).
class TlsError : public ErrorBase {
 public:
  explicit TlsError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// An immutable set of trusted root certificates.
class CertPool {
 public:
  // Every CERTIFICATE block of pem; other blocks are skipped. Fails when no
  // certificate is found.
  static Result<std::shared_ptr<const CertPool>> FromPem(std::string_view pem);
  // The system's roots; SSL_CERT_FILE and SSL_CERT_DIR are honoured, and the
  // roots are loaded again when they change.
  static Result<std::shared_ptr<const CertPool>> System();
  // The system's roots (as they are now) and every certificate of pem; just
  // the system's when pem is empty. Fails when pem is not empty but holds no
  // certificate.
  static Result<std::shared_ptr<const CertPool>> SystemWith(std::string_view pem);

  explicit CertPool(x509_store_st* store) : store_(store) {}
  ~CertPool();
  CertPool(const CertPool&) = delete;
  CertPool& operator=(const CertPool&) = delete;
  x509_store_st* store() const { return store_; }

 private:
  x509_store_st* store_;
};

// Settings shared by many sessions: a client's trust roots, or a server's
// certificate and key. Immutable once made.
class TlsContext {
 public:
  // A client context trusting roots only (the system's when null). Its
  // TLS 1.3 suites put the faster record cipher of this processor first
  // (AES-128-GCM or ChaCha20-Poly1305, measured once per process); all three
  // stay offered.
  static Result<std::shared_ptr<TlsContext>> NewClient(std::shared_ptr<const CertPool> roots = nullptr);
  // A server context: cert_pem holds the certificate followed by its chain.
  static Result<std::shared_ptr<TlsContext>> NewServer(std::string_view cert_pem, std::string_view key_pem);

  TlsContext(ssl_ctx_st* ctx, bool server) : ctx_(ctx), server_(server) {}
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  bool server() const { return server_; }
  ssl_ctx_st* native() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_;
  bool server_;
};

class TlsConn : public Conn {
 public:
  // The most output produced by reading that may wait behind a blocked
  // writer. A key update answer is 27 bytes and a peer asks for one now and
  // then, so normal use stays far below; the bound is passed by at most what
  // one inner read of records produces.
  static constexpr size_t kMaxPendingOutput = 256 * 1024;

  // A client session over inner whose server must prove server_name (a host
  // name, or an IP literal with or without brackets). An empty name fails.
  static Result<std::shared_ptr<TlsConn>> Client(ConnPtr inner, std::shared_ptr<TlsContext> ctx,
                                                 std::string_view server_name);
  static Result<std::shared_ptr<TlsConn>> Server(ConnPtr inner, std::shared_ptr<TlsContext> ctx);
  ~TlsConn() override;

  // Runs the handshake once; the first Read or Write runs it too. Bounded by
  // the connection's deadlines. Its error stays the session's.
  Error Handshake();

  IoResult Read(std::span<uint8_t> buf) override;
  IoResult Write(std::span<const uint8_t> buf) override;
  // Sends close_notify when no write is under way, then closes the inner
  // connection.
  Error Close() override;
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }

  // Sends a TLS 1.3 key update now, asking the peer to update its keys too
  // when ask_peer.
  Error UpdateKeys(bool ask_peer);
  // The protocol version after the handshake ("TLSv1.3").
  std::string Version() const;
  // The cipher suite's standard name after the handshake
  // ("TLS_AES_128_GCM_SHA256").
  std::string CipherSuite() const;
  const ConnPtr& inner() const { return inner_; }

  TlsConn(ConnPtr inner, std::shared_ptr<TlsContext> ctx, ssl_st* ssl);

 private:
  // Moves what OpenSSL produced into out. Under mu_.
  void DrainLocked(std::vector<uint8_t>& out);
  // Writes out to the inner connection, keeping the first failure. Under
  // write_mu_.
  Error SendLocked(const std::vector<uint8_t>& out);
  // Sends records that a reader produced, unless a writer is at work (it
  // sends them when it is done).
  void FlushPending();
  Error Fatal(const char* op, int ssl_error);

  ConnPtr inner_;
  std::shared_ptr<TlsContext> ctx_;
  ssl_st* ssl_;
  bio_st* rbio_;  // network to OpenSSL
  bio_st* wbio_;  // OpenSSL to network

  std::mutex hs_mu_;     // one handshake
  std::mutex read_mu_;   // one reader; owns rbuf_
  std::mutex write_mu_;  // order of records on the wire; owns wbuf_
  std::mutex mu_;        // every OpenSSL call
  std::atomic<bool> handshake_done_{false};
  std::atomic<bool> closed_{false};
  Error hs_err_;     // under hs_mu_
  Error read_err_;   // under mu_: the session can no longer be read
  Error abort_err_;  // under mu_: why reading aborted the connection
  Error write_err_;  // under write_mu_: the session can no longer be written
  std::vector<uint8_t> rbuf_, wbuf_;
};

// Runs the client handshake over conn within deadline; the session keeps no
// deadline afterwards. On failure conn is closed.
Result<std::shared_ptr<TlsConn>> TlsClientHandshake(ConnPtr conn, std::shared_ptr<TlsContext> ctx,
                                                    std::string_view server_name, Deadline deadline);

// Dials address over TCP and runs the client handshake, both within timeout
// (zero: no limit); the connection keeps no deadline afterwards.
Result<std::shared_ptr<TlsConn>> DialTls(std::string_view address, std::shared_ptr<TlsContext> ctx,
                                         std::string_view server_name, Duration timeout);

}  // namespace qv::net
