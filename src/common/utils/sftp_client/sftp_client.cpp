/*
 * Runs libssh2 in non-blocking mode over one TCP connection. Connect has Open dial, check the host
 * key and log in, then starts the SFTP channel and hands the Session to a Client, which shares it
 * with the files it creates. Library calls that may have to wait go through Call or CallPtr, which
 * repeat them while Wait sleeps on the socket, the deadline and the canceller. Files must be
 * closed before their Client, since closing the Client ends the session their handles belong to.
 */
#include "common/utils/sftp_client/sftp_client.h"

#include <libssh2.h>
#include <libssh2_sftp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/net/tcp.h"

namespace qv::sftp_client {

// If eventfd fails, fd_ is -1, which poll ignores; a cancel is then noticed only by the checks of
// Cancelled() between waits.
Canceller::Canceller() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Canceller::~Canceller() {
  if (fd_ >= 0) close(fd_);
}

void Canceller::Cancel() {
  // Set before the wake-up, so a thread woken by the descriptor already finds Cancelled() true.
  stop_.request_stop();
  uint64_t one = 1;
  // The counter is never read back, so the descriptor stays readable and later waits end at once
  // too.
  if (fd_ >= 0) (void)!write(fd_, &one, sizeof one);
}

namespace {

// libssh2_init is not thread-safe, hence the once flag for connections made at the same time.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { libssh2_init(0); });
}

struct HostKey {
  std::string type;
  // The decoded key bytes, which Open compares with what the server shows.
  std::string blob;
};

// "type base64 [comment]": the key blob must name the same type.
Result<HostKey> ParseHostKey(std::string_view text) {
  auto bad = [] { return Fail(Error::New("sftp host key is not valid")); };
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return Fail(Error::New("sftp host key is not configured"));
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return bad();
  HostKey k{std::string(text.substr(0, sp)), {}};
  std::string_view b64 = text.substr(sp + 1);
  b64 = b64.substr(0, b64.find(' '));
  // EVP_DecodeBlock works on whole groups of four characters, each giving three bytes.
  if (b64.empty() || b64.size() % 4 != 0) return bad();
  std::vector<unsigned char> out(b64.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return bad();
  // The decoder counts padding as zero bytes: 8 characters ending in "==" give 6, of which only 4
  // are data.
  if (b64.ends_with("==")) {
    n -= 2;
  } else if (b64.ends_with("=")) {
    n -= 1;
  }
  k.blob.assign(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  // The type name in the blob follows a 4-byte big-endian length, so fewer bytes cannot be read
  // below.
  if (k.blob.size() < 4) return bad();
  // A plain char may be signed, and a byte above 127 would then spread its sign bits over the
  // whole length.
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(k.blob[i])); };
  uint32_t len = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  // For "ssh-rsa" the length must be 7 and the next 7 bytes that name. The blob has at least 4
  // bytes here, so the subtraction cannot wrap.
  if (len > k.blob.size() - 4 || k.blob.compare(4, len, k.type) != 0 || len != k.type.size()) return bad();
  return k;
}

// The host-key algorithms that prove a key of this type and that the
// library knows: it must not be handed others (this version's own removal
// of unknown names copies overlapping memory).
std::string HostKeyMethods(LIBSSH2_SESSION* ssh, const std::string& type) {
  std::vector<std::string> wanted = {type};
  // An RSA key can sign with SHA-2 under these names although its own type stays "ssh-rsa"; the
  // order is the order of preference.
  if (type == "ssh-rsa") wanted = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  const char** algs = nullptr;
  // A negative count skips the loops and leaves methods empty, which Open refuses.
  int n = libssh2_session_supported_algs(ssh, LIBSSH2_METHOD_HOSTKEY, &algs);
  std::string methods;
  for (const auto& w : wanted) {
    for (int i = 0; i < n; ++i) {
      if (w != algs[i]) continue;
      if (!methods.empty()) methods += ',';
      methods += w;
    }
  }
  // Only the array is ours to free; the names in it belong to the library.
  if (n > 0) libssh2_free(ssh, algs);
  return methods;
}

std::string SftpStatusText(unsigned long code) {
  switch (code) {
    case LIBSSH2_FX_EOF: return "end of file";
    case LIBSSH2_FX_NO_SUCH_FILE: return "no such file";
    case LIBSSH2_FX_PERMISSION_DENIED: return "permission denied";
    case LIBSSH2_FX_FAILURE: return "failure";
    case LIBSSH2_FX_BAD_MESSAGE: return "bad message";
    case LIBSSH2_FX_NO_CONNECTION: return "no connection";
    case LIBSSH2_FX_CONNECTION_LOST: return "connection lost";
    case LIBSSH2_FX_OP_UNSUPPORTED: return "operation unsupported";
    case LIBSSH2_FX_FILE_ALREADY_EXISTS: return "file already exists";
    case LIBSSH2_FX_WRITE_PROTECT: return "write protected";
    case LIBSSH2_FX_NO_SPACE_ON_FILESYSTEM: return "no space on file system";
    case LIBSSH2_FX_QUOTA_EXCEEDED: return "quota exceeded";
    case LIBSSH2_FX_NOT_A_DIRECTORY: return "not a directory";
    default: return "status " + std::to_string(code);
  }
}

}  // namespace

// One SSH connection with its SFTP channel; owned by the Client and its
// files, used by one thread.
struct Session {
  // The library knows only the descriptor, so the connection must stay open until ssh is freed.
  std::shared_ptr<net::TcpConn> conn;
  // Null before set-up and after Close, which makes a second Close do nothing.
  LIBSSH2_SESSION* ssh = nullptr;
  // Null until Connect has started the channel, so Close and LastError check it.
  LIBSSH2_SFTP* sftp = nullptr;
  // May be null; the session then cannot be cancelled.
  std::shared_ptr<Canceller> cancel;
  Duration op_timeout{};

  // Also cleans up after the early error returns in Open and Connect.
  ~Session() { Close(); }

  bool Cancelled() const { return cancel && cancel->Cancelled(); }

  // Waits until the socket is ready in the direction the library is blocked
  // on, the deadline passes or the canceller fires.
  Error Wait(std::string_view what, Deadline deadline) {
    // Asked of the library because the direction need not match the operation: a write may be
    // waiting for the server's answer.
    int dirs = libssh2_session_block_directions(ssh);
    short events = 0;
    if (dirs & LIBSSH2_SESSION_BLOCK_INBOUND) events |= POLLIN;
    if (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) events |= POLLOUT;
    if (events == 0) events = POLLIN;
    for (;;) {
      int ms = -1;
      if (deadline) {
        // Rounded up, so that 0.4 ms left waits 1 ms instead of counting as a time-out.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return Wrap(std::string(what), ErrTimeout());
        ms = static_cast<int>(std::min<long long>(left, 1 << 30));
      }
      // poll skips a negative descriptor, so without a canceller the second entry never fires.
      pollfd p[2] = {{conn->fd(), events, 0}, {cancel ? cancel->fd() : -1, POLLIN, 0}};
      int rc = poll(p, 2, ms);
      // The deadline is a fixed point in time, so a signal does not lengthen the wait.
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return Wrap(std::string(what), SysError(errno));
      // Looked at before the socket's result, so a cancel wins when both are ready.
      if (p[1].revents) return Wrap(std::string(what), ErrCanceled());
      if (rc == 0) return Wrap(std::string(what), ErrTimeout());
      return {};
    }
  }

  Error LastError(std::string_view what, long rc) {
    // This code says only that the server answered with a failure; the status itself is kept in
    // the SFTP session.
    if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && sftp) {
      return Error::New(std::string(what) + ": " + SftpStatusText(libssh2_sftp_last_error(sftp)));
    }
    char* msg = nullptr;
    int len = 0;
    // With a last argument of 0 the message stays the library's, so it is copied below.
    libssh2_session_last_error(ssh, &msg, &len, 0);
    std::string text = msg && len > 0 ? std::string(msg, static_cast<size_t>(len)) : "error " + std::to_string(rc);
    return Error::New(std::string(what) + ": " + text);
  }

  // Repeats fn while the library would block; its non-negative result or the
  // error.
  template <class Fn>
  Result<long> Call(std::string_view what, Deadline deadline, Fn fn) {
    // fn must make the same library call with the same arguments each time, as libssh2 resumes the
    // operation it left unfinished. The deadline is checked only in Wait, so a call that never
    // blocks is not cut short.
    for (;;) {
      if (Cancelled()) return Fail(Wrap(std::string(what), ErrCanceled()));
      long rc = static_cast<long>(fn());
      if (rc >= 0) return rc;
      if (rc != LIBSSH2_ERROR_EAGAIN) return Fail(LastError(what, rc));
      if (auto err = Wait(what, deadline)) return Fail(err);
    }
  }

  // For the calls that answer a pointer, null with the reason in the
  // session's last error.
  template <class P, class Fn>
  Result<P*> CallPtr(std::string_view what, Deadline deadline, Fn fn) {
    for (;;) {
      if (Cancelled()) return Fail(Wrap(std::string(what), ErrCanceled()));
      if (P* p = fn()) return p;
      // Null alone does not tell "would block" from a failure; the session's last error does.
      int rc = libssh2_session_last_errno(ssh);
      if (rc != LIBSSH2_ERROR_EAGAIN) return Fail(LastError(what, rc));
      if (auto err = Wait(what, deadline)) return Fail(err);
    }
  }

  // Goodbyes are brief and skipped once cancelled. The socket is shut down
  // (not closed) before the library lets go, so whatever it still sends
  // fails at once instead of waiting, and no descriptor is reused under it.
  void Close() {
    if (!ssh) return;
    // One deadline for both goodbyes, so a silent server holds up Close for about a second in all.
    Deadline bye = After(std::chrono::seconds(1));
    if (sftp && !Cancelled() && Call("sftp shutdown", bye, [&] { return libssh2_sftp_shutdown(sftp); })) {
      sftp = nullptr;
    }
    if (!Cancelled()) (void)Call("ssh disconnect", bye, [&] { return libssh2_session_disconnect(ssh, "bye"); });
    ::shutdown(conn->fd(), SHUT_RDWR);
    // Tries again if the polite shutdown was skipped or failed, and before the session is freed,
    // since the channel lives in it. The count keeps a library that goes on answering EAGAIN from
    // looping forever.
    for (int i = 0; sftp && i < 10; ++i) {
      if (libssh2_sftp_shutdown(sftp) != LIBSSH2_ERROR_EAGAIN) sftp = nullptr;
    }
    for (int i = 0; i < 10 && libssh2_session_free(ssh) == LIBSSH2_ERROR_EAGAIN; ++i) {
    }
    ssh = nullptr;
    (void)conn->Close();
  }
};

struct File::Handle {
  // Keeps the session object alive for as long as the file exists.
  std::shared_ptr<Session> s;
  LIBSSH2_SFTP_HANDLE* h = nullptr;
};

File::File(std::unique_ptr<Handle> h) : h_(std::move(h)) {}

// The server's answer is lost here; a caller who must know that the upload ended well calls Close.
File::~File() { (void)Close(); }

net::IoResult File::Write(std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    if (!h_->h) return {done, ErrClosed()};
    Session& s = *h_->s;
    // Each round gets a fresh time-out, so the limit is per block taken. done changes only after
    // Call returns, so repeats pass the same pointer and length.
    auto n = s.Call("sftp write", After(s.op_timeout), [&] {
      return libssh2_sftp_write(h_->h, reinterpret_cast<const char*>(buf.data() + done), buf.size() - done);
    });
    if (!n) return {done, n.error()};
    // A result of 0 would otherwise repeat forever.
    if (*n == 0) return {done, Error::New("sftp write: no progress")};
    done += static_cast<size_t>(*n);
  }
  return {done, {}};
}

Error File::Close() {
  if (!h_ || !h_->h) return {};
  Session& s = *h_->s;
  auto rc = s.Call("sftp close", After(s.op_timeout), [&] { return libssh2_sftp_close_handle(h_->h); });
  // Cleared even after a failure, so the destructor does not close the handle again.
  h_->h = nullptr;
  return rc ? Error() : rc.error();
}

Client::~Client() { Close(); }

void Client::Close() {
  if (s_) s_->Close();
}

Error Client::MkdirAll(std::string_view path) {
  Session& s = *s_;
  // "/a//b" is tried as "/a", then "/a/b"; a relative path starts empty and gets no leading slash.
  std::string cur = path.starts_with('/') ? "/" : "";
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view comp = path.substr(pos, end - pos);
    pos = end + 1;
    if (comp.empty()) continue;
    if (!cur.empty() && cur.back() != '/') cur += '/';
    cur += comp;
    auto is_dir = [&]() -> Result<bool> {
      LIBSSH2_SFTP_ATTRIBUTES attrs{};
      auto rc = s.Call("sftp stat", After(s.op_timeout), [&] {
        return libssh2_sftp_stat_ex(s.sftp, cur.data(), static_cast<unsigned>(cur.size()), LIBSSH2_SFTP_STAT, &attrs);
      });
      if (!rc) return Fail(rc.error());
      // A server may leave the permissions out; whatever is there then counts as a folder.
      if ((attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && !LIBSSH2_SFTP_S_ISDIR(attrs.permissions)) {
        return Fail(Error::New("sftp mkdir " + cur + ": not a directory"));
      }
      return true;
    };
    // A failed stat may only mean that the folder is missing, so mkdir is tried next. Its error is
    // the one returned if the second stat fails too.
    if (auto d = is_dir(); d) continue;
    auto made = s.Call("sftp mkdir", After(s.op_timeout), [&] {
      return libssh2_sftp_mkdir_ex(s.sftp, cur.data(), static_cast<unsigned>(cur.size()), 0755);
    });
    if (made) continue;
    // Made meanwhile by someone else, or the stat's own failure.
    if (auto d = is_dir(); !d) return made.error();
  }
  return {};
}

Result<std::unique_ptr<File>> Client::Create(std::string_view path) {
  Session& s = *s_;
  std::string p(path);
  auto h = s.CallPtr<LIBSSH2_SFTP_HANDLE>("sftp open", After(s.op_timeout), [&] {
    return libssh2_sftp_open_ex(s.sftp, p.data(), static_cast<unsigned>(p.size()),
                                LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_TRUNC, 0644,
                                LIBSSH2_SFTP_OPENFILE);
  });
  if (!h) return Fail(h.error());
  auto handle = std::make_unique<File::Handle>();
  handle->s = s_;
  handle->h = *h;
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<File>(new File(std::move(handle)));
}

namespace {

Result<std::shared_ptr<Session>> Open(std::string_view user, std::string_view password, std::string_view address,
                                      const ConnectOptions& o) {
  // Parsed before dialling, so a missing or malformed key fails without any connection.
  auto key = ParseHostKey(o.host_key);
  if (!key) return Fail(key.error());
  // There is no Session to wait in yet, so a cancel reaches the dial through the stop token.
  auto conn = net::TcpDialer{}.Dial(address, After(o.dial_timeout), o.cancel ? o.cancel->token() : std::stop_token{});
  if (!conn) return Fail(conn.error());
  InitLibrary();
  auto s = std::make_shared<Session>();
  s->conn = *conn;
  s->cancel = o.cancel;
  s->op_timeout = o.op_timeout;
  s->ssh = libssh2_session_init();
  if (!s->ssh) return Fail(Error::New("ssh: cannot make a session"));
  // Without this the library would block on its own, past the deadlines and the canceller.
  libssh2_session_set_blocking(s->ssh, 0);
  // Must be set before the handshake, which picks the algorithm. A server with several keys is
  // thus asked for the configured type.
  std::string methods = HostKeyMethods(s->ssh, key->type);
  if (methods.empty() || libssh2_session_method_pref(s->ssh, LIBSSH2_METHOD_HOSTKEY, methods.c_str()) != 0) {
    return Fail(Error::New("ssh: unsupported host key type " + key->type));
  }
  int fd = s->conn->fd();
  if (auto r = s->Call("ssh handshake", After(o.handshake_timeout),
                       [&] { return libssh2_session_handshake(s->ssh, fd); });
      !r) {
    return Fail(r.error());
  }
  size_t len = 0;
  int type = 0;
  const char* shown = libssh2_session_hostkey(s->ssh, &len, &type);
  // The whole key is compared, and before the login, so the password goes only to the server
  // holding that key.
  if (!shown || std::string_view(shown, len) != key->blob) return Fail(Error::New("ssh: host key mismatch"));
  Deadline login = After(o.login_timeout);
  if (auto r = s->Call("ssh login", login,
                       [&] {
                         return libssh2_userauth_password_ex(s->ssh, user.data(), static_cast<unsigned>(user.size()),
                                                             password.data(), static_cast<unsigned>(password.size()),
                                                             nullptr);
                       });
      !r) {
    return Fail(r.error());
  }
  return s;
}

}  // namespace

Result<std::unique_ptr<Client>> Connect(std::string_view user, std::string_view password, std::string_view address,
                                        const ConnectOptions& options) {
  auto s = Open(user, password, address, options);
  if (!s) {
    log::Error("dial sftp error", {{"err", s.error()}});
    return Fail(s.error());
  }
  auto sftp = (*s)->CallPtr<LIBSSH2_SFTP>("sftp start", After(options.op_timeout),
                                          [&] { return libssh2_sftp_init((*s)->ssh); });
  if (!sftp) {
    log::Error("new client error", {{"err", sftp.error()}});
    return Fail(sftp.error());
  }
  (*s)->sftp = *sftp;
  return std::unique_ptr<Client>(new Client(std::move(*s)));
}

}  // namespace qv::sftp_client
