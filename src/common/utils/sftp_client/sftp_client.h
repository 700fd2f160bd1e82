// An SFTP session over an SSH connection with password login, for uploads.
//
// The server must show the host key the caller is configured with: without
// a configured key, or with any other key, the connection fails before the
// password is sent. Every step waits a bounded time: the TCP connection, the
// SSH handshake, the login and each SFTP operation have a time-out of their
// own, so a server that stalls, closes early or answers garbage ends in an
// error within them. The password never reaches a log line or an error text.
//
// A Client and its files are used by one thread; a Canceller given to
// Connect cuts every wait short from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/net/conn.h"
#include "base/result.h"
#include "base/sync.h"

namespace qv::sftp_client {

// Once cancelled, every wait of the sessions it was given to ends at once
// with CanceledError, the connection's set-up included; it stays cancelled.
class Canceller {
 public:
  Canceller();
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;
  void Cancel();
  bool Cancelled() const { return stop_.stop_requested(); }
  // Readable once cancelled.
  int fd() const { return fd_; }
  std::stop_token token() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  int fd_;
};

struct ConnectOptions {
  // The server's host key in OpenSSH public-key form, "type base64".
  std::string host_key;
  Duration dial_timeout = std::chrono::seconds(10);
  Duration handshake_timeout = std::chrono::seconds(10);
  Duration login_timeout = std::chrono::seconds(10);
  // Each SFTP request with its answer (a write: one block).
  Duration op_timeout = std::chrono::seconds(30);
  // Optional.
  std::shared_ptr<Canceller> cancel;
};

struct Session;

// A remote file open for writing.
class File : public net::Writer {
 public:
  ~File() override;
  // Writes the whole block or fails.
  net::IoResult Write(std::span<const uint8_t> buf) override;
  // Closes the remote handle; the server's answer is the result. Idempotent.
  Error Close();

 private:
  friend class Client;
  struct Handle;
  explicit File(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Creates a folder with every missing parent ("a/b/" and "a//b" name the
  // same folder); folders already there are kept.
  Error MkdirAll(std::string_view path);
  // Creates the file, or empties one that is there, for writing.
  Result<std::unique_ptr<File>> Create(std::string_view path);

  // Ends the session and the connection. Idempotent.
  void Close();

 private:
  friend Result<std::unique_ptr<Client>> Connect(std::string_view, std::string_view, std::string_view,
                                                 const ConnectOptions&);
  explicit Client(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  std::shared_ptr<Session> s_;
};

// An SSH connection to address ("host:port") with the password, then an
// SFTP session over it. A dial or login failure is logged ("dial sftp
// error"), a failure to start the SFTP session likewise ("new client
// error"); the error is returned.
Result<std::unique_ptr<Client>> Connect(std::string_view user, std::string_view password, std::string_view address,
                                        const ConnectOptions& options);

}  // namespace qv::sftp_client
