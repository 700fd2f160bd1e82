#include "base/net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>

#include "base/net/ip.h"
#include "base/net/tcp.h"

namespace qv::net {

namespace {

using namespace std::chrono_literals;

// Plain text sealed per inner write: a whole multiplexer batch (up to four
// full frames, not a multiple of the record size) goes out as one write,
// its short last record included, instead of a small write of its own.
constexpr size_t kWriteChunk = 512 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// How long Close waits for close_notify to leave.
constexpr Duration kCloseNotifyTimeout = 1s;

// The reasons in OpenSSL's error queue of this thread, emptied.
std::string DrainErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    out += reason ? reason : "error " + std::to_string(ERR_GET_REASON(e));
  }
  return out;
}

Error TlsFailure(const std::string& what) { return TlsError("tls: " + what); }

Error QueueError(const std::string& what) {
  std::string reasons = DrainErrors();
  return TlsFailure(reasons.empty() ? what : what + ": " + reasons);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// ---- CertPool ----

CertPool::~CertPool() { X509_STORE_free(store_); }

namespace {

// Adds every certificate of pem to store; how many were added.
int AddPem(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int count = 0;
  // PEM_read_bio_X509 steps over blocks of other kinds.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // Fills the certificate's cached extensions now: OpenSSL 3.0 fills them
    // lazily during a verification, racing with other handshakes that
    // share the pool.
    X509_check_purpose(cert, -1, 0);
    if (X509_STORE_add_cert(store, cert) == 1) ++count;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  return count;
}

// A store of the system's roots; null when they cannot be loaded.
X509_STORE* NewSystemStore() {
  ERR_clear_error();
  X509_STORE* store = X509_STORE_new();
  if (!store || X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  ERR_clear_error();
  return store;
}

}  // namespace

Result<std::shared_ptr<const CertPool>> CertPool::FromPem(std::string_view pem) {
  ERR_clear_error();
  X509_STORE* store = X509_STORE_new();
  if (!store) return Fail(QueueError("cannot read certificates"));
  if (AddPem(store, pem) == 0) {
    X509_STORE_free(store);
    return Fail(TlsFailure("no certificate found in PEM data"));
  }
  return std::make_shared<const CertPool>(store);
}

Result<std::shared_ptr<const CertPool>> CertPool::SystemWith(std::string_view pem) {
  if (pem.empty()) return System();
  X509_STORE* store = NewSystemStore();
  if (!store) return Fail(QueueError("cannot load the system's roots"));
  if (AddPem(store, pem) == 0) {
    X509_STORE_free(store);
    return Fail(TlsFailure("no certificate found in PEM data"));
  }
  return std::make_shared<const CertPool>(store);
}

Result<std::shared_ptr<const CertPool>> CertPool::System() {
  // Kept for the life of the process, never destroyed.
  static auto* mu = new std::mutex;
  static auto* file = new std::string;
  static auto* dir = new std::string;
  static auto* cached = new std::shared_ptr<const CertPool>;
  std::lock_guard lk(*mu);
  std::string f = Env("SSL_CERT_FILE"), d = Env("SSL_CERT_DIR");
  if (*cached && f == *file && d == *dir) return *cached;
  X509_STORE* store = NewSystemStore();
  if (!store) return Fail(QueueError("cannot load the system's roots"));
  *cached = std::make_shared<const CertPool>(store);
  *file = f;
  *dir = d;
  return *cached;
}

// ---- TlsContext ----

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

namespace {

SSL_CTX* NewCtx(const SSL_METHOD* method) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A renegotiation would make writes wait for reads; nothing here needs one.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  return ctx;
}

// Seals one full record with cipher as often as asked, each time timed;
// nothing once the library refuses.
class SealTimer {
 public:
  explicit SealTimer(const EVP_CIPHER* cipher)
      : cipher_(cipher), ctx_(EVP_CIPHER_CTX_new()), in_(16 * 1024), out_(in_.size() + 16) {}
  ~SealTimer() { EVP_CIPHER_CTX_free(ctx_); }
  SealTimer(const SealTimer&) = delete;
  SealTimer& operator=(const SealTimer&) = delete;

  void Seal() {
    static constexpr std::array<uint8_t, 32> kKey{};
    static constexpr std::array<uint8_t, 12> kIv{};
    if (failed_ || !ctx_ || EVP_EncryptInit_ex(ctx_, cipher_, nullptr, kKey.data(), kIv.data()) != 1) {
      failed_ = true;
      return;
    }
    int n = 0, tail = 0;
    const auto start = std::chrono::steady_clock::now();
    if (EVP_EncryptUpdate(ctx_, out_.data(), &n, in_.data(), static_cast<int>(in_.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx_, out_.data() + n, &tail) != 1) {
      failed_ = true;
      return;
    }
    best_ = std::min(best_, std::chrono::steady_clock::now() - start);
  }
  // The fastest seal; none when one failed.
  std::optional<std::chrono::steady_clock::duration> best() const {
    if (failed_) return std::nullopt;
    return best_;
  }

 private:
  const EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
  std::vector<uint8_t> in_, out_;
  bool failed_ = false;
  std::chrono::steady_clock::duration best_ = std::chrono::steady_clock::duration::max();
};

// The TLS 1.3 suites a client offers. OpenSSL's own order puts AES-256-GCM
// first, the slowest of the three, and a server that follows the client's
// preference takes it for every byte of the session. Ours puts first
// whichever of AES-128-GCM and ChaCha20-Poly1305 seals a record faster on
// this processor, measured once (about a tenth of a millisecond); every
// suite stays offered, so any server still finds one it takes.
const char* ClientTls13Suites() {
  static const std::string suites = [] {
    // Taken in turns, the fastest of each: the first seals also pay for
    // waking the vector units, and a busy moment of the machine hits both.
    constexpr int kRounds = 8;
    SealTimer aes_timer(EVP_aes_128_gcm()), chacha_timer(EVP_chacha20_poly1305());
    for (int i = 0; i < kRounds; ++i) {
      aes_timer.Seal();
      chacha_timer.Seal();
    }
    const auto aes = aes_timer.best(), chacha = chacha_timer.best();
    const bool chacha_first = chacha && (!aes || *chacha < *aes);
    ERR_clear_error();
    return std::string(chacha_first ? "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256"
                                    : "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") +
           ":TLS_AES_256_GCM_SHA384";
  }();
  return suites.c_str();
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::NewClient(std::shared_ptr<const CertPool> roots) {
  if (!roots) {
    auto sys = CertPool::System();
    if (!sys) return Fail(sys.error());
    roots = *sys;
  }
  ERR_clear_error();
  SSL_CTX* ctx = NewCtx(TLS_client_method());
  if (!ctx) return Fail(QueueError("cannot make a client context"));
  if (SSL_CTX_set_ciphersuites(ctx, ClientTls13Suites()) != 1) {
    SSL_CTX_free(ctx);
    return Fail(QueueError("cannot set the client's cipher suites"));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set1_cert_store(ctx, roots->store());
  return std::make_shared<TlsContext>(ctx, false);
}

Result<std::shared_ptr<TlsContext>> TlsContext::NewServer(std::string_view cert_pem, std::string_view key_pem) {
  ERR_clear_error();
  SSL_CTX* ctx = NewCtx(TLS_server_method());
  if (!ctx) return Fail(QueueError("cannot make a server context"));
  auto fail = [&](const char* what) {
    SSL_CTX_free(ctx);
    return Fail(QueueError(what));
  };
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* leaf = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  bool ok = leaf && SSL_CTX_use_certificate(ctx, leaf) == 1;
  X509_free(leaf);
  while (ok) {
    X509* extra = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    if (!extra) break;
    ok = SSL_CTX_add0_chain_cert(ctx, extra) == 1;
    if (!ok) X509_free(extra);
  }
  BIO_free(cb);
  if (!ok) return fail("cannot load the certificate");
  ERR_clear_error();
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  ok = key && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!ok || SSL_CTX_check_private_key(ctx) != 1) return fail("cannot load the private key");
  return std::make_shared<TlsContext>(ctx, true);
}

// ---- TlsConn ----

namespace {

Result<SSL*> NewSsl(const TlsContext& ctx) {
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx.native());
  if (!ssl) return Fail(QueueError("cannot make a session"));
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  if (!rbio || !wbio) {
    BIO_free(rbio);
    BIO_free(wbio);
    SSL_free(ssl);
    return Fail(QueueError("cannot make a session"));
  }
  SSL_set_bio(ssl, rbio, wbio);
  return ssl;
}

}  // namespace

TlsConn::TlsConn(ConnPtr inner, std::shared_ptr<TlsContext> ctx, ssl_st* ssl)
    : inner_(std::move(inner)), ctx_(std::move(ctx)), ssl_(ssl), rbio_(SSL_get_rbio(ssl)), wbio_(SSL_get_wbio(ssl)) {}

TlsConn::~TlsConn() {
  (void)inner_->Close();
  SSL_free(ssl_);
}

Result<std::shared_ptr<TlsConn>> TlsConn::Client(ConnPtr inner, std::shared_ptr<TlsContext> ctx,
                                                 std::string_view server_name) {
  if (!ctx || ctx->server()) return Fail(TlsFailure("a client session needs a client context"));
  std::string name(server_name);
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (name.empty()) return Fail(TlsFailure("no server name to verify"));
  auto ssl = NewSsl(*ctx);
  if (!ssl) return Fail(ssl.error());
  SSL_set_connect_state(*ssl);
  bool ok;
  if (IP::Parse(name)) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(*ssl), name.c_str()) == 1;
  } else {
    SSL_set_hostflags(*ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    ok = SSL_set1_host(*ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(*ssl, name.c_str()) == 1;
  }
  if (!ok) {
    SSL_free(*ssl);
    return Fail(QueueError("invalid server name"));
  }
  return std::make_shared<TlsConn>(std::move(inner), std::move(ctx), *ssl);
}

Result<std::shared_ptr<TlsConn>> TlsConn::Server(ConnPtr inner, std::shared_ptr<TlsContext> ctx) {
  if (!ctx || !ctx->server()) return Fail(TlsFailure("a server session needs a server context"));
  auto ssl = NewSsl(*ctx);
  if (!ssl) return Fail(ssl.error());
  SSL_set_accept_state(*ssl);
  return std::make_shared<TlsConn>(std::move(inner), std::move(ctx), *ssl);
}

void TlsConn::DrainLocked(std::vector<uint8_t>& out) {
  size_t pending = BIO_ctrl_pending(wbio_);
  if (pending == 0) return;
  size_t at = out.size();
  out.resize(at + pending);
  int n = BIO_read(wbio_, out.data() + at, static_cast<int>(pending));
  out.resize(at + static_cast<size_t>(std::max(n, 0)));
}

Error TlsConn::SendLocked(const std::vector<uint8_t>& out) {
  if (write_err_) return write_err_;
  if (out.empty()) return {};
  if (auto e = WriteAll(*inner_, out)) {
    // A write cut short by a reader's abort reports why.
    std::lock_guard lk(mu_);
    write_err_ = abort_err_ ? abort_err_ : e;
  }
  return write_err_;
}

void TlsConn::FlushPending() {
  for (;;) {
    {
      std::unique_lock wl(write_mu_, std::try_to_lock);
      // The writer at work sends what is pending once it is done.
      if (!wl.owns_lock()) return;
      for (;;) {
        wbuf_.clear();
        {
          std::lock_guard lk(mu_);
          DrainLocked(wbuf_);
        }
        if (wbuf_.empty() || SendLocked(wbuf_)) break;
      }
    }
    // Records produced while the lock was held by us, by a reader whose
    // try-lock failed, are ours to send.
    std::lock_guard lk(mu_);
    if (BIO_ctrl_pending(wbio_) == 0) return;
  }
}

Error TlsConn::Fatal(const char* op, int ssl_error) {
  long verify = SSL_get_verify_result(ssl_);
  std::string reasons = DrainErrors();
  if (verify != X509_V_OK) {
    return TlsFailure(std::string("failed to verify certificate: ") + X509_verify_cert_error_string(verify));
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return TlsFailure(std::string(op) + ": session closed by peer");
  return TlsFailure(std::string(op) + (reasons.empty() ? ": failed" : ": " + reasons));
}

Error TlsConn::Handshake() {
  if (handshake_done_.load(std::memory_order_acquire)) return {};
  std::lock_guard hl(hs_mu_);
  if (handshake_done_.load(std::memory_order_relaxed) || hs_err_) return hs_err_;
  std::scoped_lock io(read_mu_, write_mu_);
  rbuf_.resize(kReadChunk);
  for (;;) {
    if (closed_.load()) {
      hs_err_ = ErrClosed();
      break;
    }
    int rc, err;
    wbuf_.clear();
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      rc = SSL_do_handshake(ssl_);
      err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
      if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) hs_err_ = Fatal("handshake", err);
      DrainLocked(wbuf_);
    }
    // Send what there is even after a failure: it is the alert telling the
    // peer why.
    if (auto e = SendLocked(wbuf_); e && !hs_err_) hs_err_ = e;
    if (hs_err_ || rc == 1) break;
    auto r = inner_->Read(rbuf_);
    if (r.n > 0) {
      std::lock_guard lk(mu_);
      BIO_write(rbio_, rbuf_.data(), static_cast<int>(r.n));
    } else if (r.err) {
      hs_err_ = IsEof(r.err) ? UnexpectedEof() : r.err;
      break;
    }
  }
  if (!hs_err_) handshake_done_.store(true, std::memory_order_release);
  return hs_err_;
}

IoResult TlsConn::Read(std::span<uint8_t> buf) {
  if (closed_.load()) return {0, ErrClosed()};
  if (auto e = Handshake()) return {0, e};
  if (buf.empty()) return {};
  std::lock_guard rl(read_mu_);
  for (;;) {
    size_t total = 0;
    int err = SSL_ERROR_NONE;
    bool out_pending, overflow;
    {
      std::lock_guard lk(mu_);
      if (read_err_) return {0, read_err_};
      while (total < buf.size()) {
        size_t n = 0;
        ERR_clear_error();
        int rc = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &n);
        if (rc == 1) {
          total += n;
          continue;
        }
        err = SSL_get_error(ssl_, rc);
        break;
      }
      if (err == SSL_ERROR_ZERO_RETURN) {
        read_err_ = Eof();
      } else if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
        read_err_ = Fatal("read", err);
      }
      // Reading can produce records: the answer to a key update. They wait
      // while a writer is at work, so what waits is capped.
      size_t pending = BIO_ctrl_pending(wbio_);
      overflow = pending > kMaxPendingOutput;
      if (overflow) (void)BIO_reset(wbio_);
      out_pending = !overflow && pending > 0;
    }
    if (overflow) {
      Error e = OpError("read", "tls", inner_->LocalAddr().String() + "->" + inner_->RemoteAddr().String(),
                        TlsFailure("too much output waiting to be sent"));
      {
        std::lock_guard lk(mu_);
        abort_err_ = e;
        read_err_ = e;
      }
      // The blocked writer wakes, and the peer learns the session failed.
      (void)inner_->Abort();
      return {total, total > 0 ? Error() : e};
    }
    if (out_pending) FlushPending();
    if (total > 0) return {total, {}};
    if (err != SSL_ERROR_WANT_READ) {
      std::lock_guard lk(mu_);
      return {0, read_err_};
    }
    auto r = inner_->Read(rbuf_);
    if (r.n > 0) {
      std::lock_guard lk(mu_);
      BIO_write(rbio_, rbuf_.data(), static_cast<int>(r.n));
      continue;
    }
    if (!r.err) continue;
    if (closed_.load()) return {0, ErrClosed()};
    if (IsEof(r.err)) {
      std::lock_guard lk(mu_);
      // An end in the middle of a record is not a clean end.
      bool partial = BIO_ctrl_pending(rbio_) > 0 || SSL_has_pending(ssl_) == 1;
      return {0, partial ? UnexpectedEof() : Eof()};
    }
    return {0, r.err};
  }
}

IoResult TlsConn::Write(std::span<const uint8_t> buf) {
  if (closed_.load()) return {0, ErrClosed()};
  if (auto e = Handshake()) return {0, e};
  IoResult res;
  {
    std::lock_guard wl(write_mu_);
    if (closed_.load()) return {0, ErrClosed()};
    if (write_err_) return {0, write_err_};
    while (res.n < buf.size()) {
      size_t chunk = std::min(kWriteChunk, buf.size() - res.n);
      wbuf_.clear();
      {
        std::lock_guard lk(mu_);
        size_t n = 0;
        ERR_clear_error();
        int rc = SSL_write_ex(ssl_, buf.data() + res.n, chunk, &n);
        if (rc != 1) write_err_ = Fatal("write", SSL_get_error(ssl_, rc));
        DrainLocked(wbuf_);
      }
      if (write_err_) {
        res.err = write_err_;
        break;
      }
      if (auto e = SendLocked(wbuf_)) {
        res.err = e;
        break;
      }
      res.n += chunk;
    }
  }
  FlushPending();
  return res;
}

Error TlsConn::UpdateKeys(bool ask_peer) {
  if (auto e = Handshake()) return e;
  std::lock_guard wl(write_mu_);
  if (write_err_) return write_err_;
  wbuf_.clear();
  {
    std::lock_guard lk(mu_);
    ERR_clear_error();
    int rc = SSL_key_update(ssl_, ask_peer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
    // The update is sent by the next handshake step, which does not read.
    if (rc == 1) rc = SSL_do_handshake(ssl_);
    if (rc != 1) return QueueError("key update");
    DrainLocked(wbuf_);
  }
  return SendLocked(wbuf_);
}

std::string TlsConn::Version() const { return SSL_get_version(ssl_); }

std::string TlsConn::CipherSuite() const {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  return c ? SSL_CIPHER_standard_name(c) : "";
}

Error TlsConn::Close() {
  if (closed_.exchange(true)) return ErrClosed();
  {
    std::unique_lock wl(write_mu_, std::try_to_lock);
    if (wl.owns_lock() && handshake_done_.load() && !write_err_) {
      wbuf_.clear();
      {
        std::lock_guard lk(mu_);
        ERR_clear_error();
        SSL_shutdown(ssl_);
        ERR_clear_error();
        DrainLocked(wbuf_);
      }
      (void)inner_->SetWriteDeadline(After(kCloseNotifyTimeout));
      // The close alert is a courtesy; the connection closes either way.
      (void)SendLocked(wbuf_);
    }
  }
  return inner_->Close();
}

Result<std::shared_ptr<TlsConn>> DialTls(std::string_view address, std::shared_ptr<TlsContext> ctx,
                                         std::string_view server_name, Duration timeout) {
  Deadline deadline;
  if (timeout > Duration::zero()) deadline = After(timeout);
  auto tcp = TcpDialer{}.Dial(address, deadline);
  if (!tcp) return Fail(tcp.error());
  return TlsClientHandshake(*tcp, std::move(ctx), server_name, deadline);
}

Result<std::shared_ptr<TlsConn>> TlsClientHandshake(ConnPtr conn, std::shared_ptr<TlsContext> ctx,
                                                    std::string_view server_name, Deadline deadline) {
  auto tls = TlsConn::Client(conn, std::move(ctx), server_name);
  if (!tls) {
    (void)conn->Close();
    return Fail(tls.error());
  }
  (void)(*tls)->SetDeadline(deadline);
  if (auto e = (*tls)->Handshake()) {
    (void)(*tls)->Close();
    return Fail(e);
  }
  (void)(*tls)->SetDeadline(std::nullopt);
  return *tls;
}

}  // namespace qv::net
