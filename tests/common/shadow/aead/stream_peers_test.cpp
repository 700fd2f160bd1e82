// test-labels: peers
// The stream against shadowsocks-libev, which speaks the same construction:
// ss-server decrypts what we write and encrypts what it echoes back; ss-local
// encrypts towards a fake server of ours that reads with our reader.
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/net/tcp.h"
#include "common/shadow/aead/stream.h"
#include "common/shadow/shadow.h"

// POSIX leaves this declaration to the program. It is handed to the spawn call so that the child
// inherits our environment.
extern char** environ;

namespace qv::aead {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A child program with its output in a log file; ended (and reaped) when
// this goes away.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::filesystem::path& log) : log_(log) {
    // These pointers borrow from argv, which is held by value and so outlives the spawn call. The
    // list has to end with a null pointer.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error joins standard output in the log. File actions run in the order they were
    // added, so this must follow the open of descriptor 1.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Failure comes back as the return value, and pid_ then has no defined content. Setting it to
    // -1 makes started() false and keeps the destructor from signalling anything.
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    // Once Exited() has reaped the child, its pid may belong to another process, so it must not be
    // signalled or waited for again.
    if (pid_ <= 0 || exited_) return;
    kill(pid_, SIGTERM);
    // Gives the child 200 waits of 10 ms, about two seconds, to end by itself. After that SIGKILL,
    // which cannot be caught, makes the blocking wait below finish.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool started() const { return pid_ > 0; }
  bool Exited() {
    // A child can be reaped just once, so the result is remembered; a second waitpid for the same
    // pid would fail and look like a running program.
    if (!exited_ && pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }
  std::string Log() const {
    std::ifstream f(log_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qv-aead-peers-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why it gets the string's own buffer. On failure
    // the path stays empty and the destructor removes nothing.
    path_ = mkdtemp(t.data()) ? t : "";
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Binding to port 0 makes the system choose a port. The number is read before the listener is
// closed, and closing it lets the child bind the same port.
uint16_t FreePort() {
  auto ln = *net::ListenTcp("127.0.0.1:0");
  uint16_t port = ln->LocalAddr().port;
  (void)ln->Close();
  return port;
}

// Waits until the child listens on port.
::testing::AssertionResult Listening(Child& child, uint16_t port) {
  if (!child.started()) return ::testing::AssertionFailure() << "could not start the program";
  auto until = Clock::now() + 10s;
  while (Clock::now() < until) {
    // Checked before each dial, so a program that rejects its arguments is reported at once with
    // its log and not after the full ten seconds.
    if (child.Exited()) return ::testing::AssertionFailure() << "the program ended:\n" << child.Log();
    if (auto c = net::DialTcp("127.0.0.1:" + std::to_string(port), 1s)) {
      (void)(*c)->Close();
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(20ms);
  }
  return ::testing::AssertionFailure() << "not listening on " << port << ":\n" << child.Log();
}

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // The product alone repeats every 256 bytes. The shifted term moves the sequence on every 512
  // bytes, so misplaced blocks show: with seed 1, byte 0 is 1 and byte 512 is 2.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 9));
  return b;
}

// The target-address header: IPv4 127.0.0.1 and the port.
Bytes TargetHeader(uint16_t port) {
  // The port is big-endian: 4321 is 0x10E1 and becomes 0x10, 0xE1.
  return {1, 127, 0, 0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

// URL-safe Base64, the peer's form of a key.
std::string Base64(const Bytes& b) {
  // EVP_EncodeBlock also writes a terminating zero, hence the extra byte. A 16-byte key gives 4 *
  // 6 = 24 characters in a buffer of 25, and the resize to n drops the zero.
  std::string out(4 * ((b.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), b.data(), static_cast<int>(b.size()));
  out.resize(static_cast<size_t>(n));
  for (auto& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

struct Peer {
  const char* ours;    // our name of the cipher
  const char* theirs;  // the peer's
  size_t key_size;
};

const Peer kPeers[] = {
    {"AEAD_AES_128_GCM", "aes-128-gcm", 16},
    {"AEAD_AES_192_GCM", "aes-192-gcm", 24},
    {"AEAD_AES_256_GCM", "aes-256-gcm", 32},
    {"AEAD_CHACHA20_POLY1305", "chacha20-ietf-poly1305", 32},
};

constexpr const char* kPassword = "peer test password";

// Accepts one connection and echoes it until it ends.
class EchoServer {
 public:
  // The listener exists before the thread starts, so port() is valid at once and a connection made
  // before Accept waits in the queue.
  EchoServer() : ln_(*net::ListenTcp("127.0.0.1:0")) {
    t_ = std::thread([this] {
      auto c = ln_->Accept();
      if (!c) return;
      (void)(*c)->SetDeadline(After(20s));
      uint8_t buf[65536];
      for (;;) {
        auto r = (*c)->Read(buf);
        // Bytes are echoed before the read's error is looked at, so data that arrives together
        // with an error is not dropped.
        if (r.n > 0 && net::WriteAll(**c, {buf, r.n})) break;
        if (r.err) break;
      }
      (void)(*c)->Close();
    });
  }
  // The thread may still be in Accept if no connection came, so the listener is closed before the
  // join.
  ~EchoServer() {
    (void)ln_->Close();
    t_.join();
  }
  uint16_t port() const { return ln_->LocalAddr().port; }

 private:
  std::shared_ptr<net::TcpListener> ln_;
  std::thread t_;
};

TEST(Peers, SsServerEchoesThroughOurStream) {
  for (const Peer& p : kPeers) {
    // Without a key both sides must derive the same one from the password, so this also checks the
    // derivation.
    for (bool explicit_key : {false, true}) {
      SCOPED_TRACE(std::string(p.ours) + (explicit_key ? " with a key" : " with a password"));
      TempDir dir;
      EchoServer echo;
      uint16_t port = FreePort();
      Bytes key = Pattern(p.key_size, 77);
      std::vector<std::string> argv = {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-m", p.theirs};
      if (explicit_key) {
        argv.insert(argv.end(), {"--key", Base64(key)});
      } else {
        argv.insert(argv.end(), {"-k", kPassword});
      }
      Child server(argv, dir.path() / "ss-server.log");
      ASSERT_TRUE(Listening(server, port));

      // The password is passed in both rounds. In the key round the peer knows only the key, so
      // the echo can match only if our side prefers the key to the password.
      auto cipher = shadow::PickCipher(p.ours, explicit_key ? key : Bytes{}, kPassword);
      ASSERT_TRUE(cipher.has_value());
      auto raw = net::DialTcp("127.0.0.1:" + std::to_string(port), 5s);
      ASSERT_TRUE(raw.has_value()) << raw.error().Text();
      auto conn = (*cipher)->StreamConn(*raw);
      (void)conn->SetDeadline(After(20s));

      // The header and the first bytes in one write, as a client sends them;
      // then enough for many chunks and several reads of the connection.
      Bytes first = TargetHeader(echo.port());
      Bytes hello = Pattern(1000, 1);
      first.insert(first.end(), hello.begin(), hello.end());
      ASSERT_FALSE(conn->Write(first).err);
      Bytes bulk = Pattern(300000, 2);
      ASSERT_FALSE(conn->Write(bulk).err);
      // The peer consumes the seven header bytes to find its target, so what returns is the 1000
      // and then the 300000 bytes, in order.
      Bytes got(hello.size() + bulk.size());
      Error e = net::ReadFull(*conn, got);
      ASSERT_FALSE(e) << e.Text() << "\n" << server.Log();
      EXPECT_TRUE(std::equal(hello.begin(), hello.end(), got.begin()));
      EXPECT_TRUE(std::equal(bulk.begin(), bulk.end(), got.begin() + static_cast<std::ptrdiff_t>(hello.size())));
      (void)conn->Close();
    }
  }
}

TEST(Peers, OurReaderOpensSsLocalStream) {
  for (const Peer& p : kPeers) {
    SCOPED_TRACE(p.ours);
    TempDir dir;
    // Takes the place of the remote server: ss-local connects here and sends its encrypted stream.
    auto fake = *net::ListenTcp("127.0.0.1:0");
    uint16_t socks_port = FreePort();
    Child local({"ss-local", "-s", "127.0.0.1", "-p", std::to_string(fake->LocalAddr().port), "-b", "127.0.0.1", "-l",
                 std::to_string(socks_port), "-m", p.theirs, "-k", kPassword},
                dir.path() / "ss-local.log");
    ASSERT_TRUE(Listening(local, socks_port));

    const uint16_t target_port = 4321;
    Bytes upload = Pattern(200000, 3), reply = Pattern(150000, 4);
    auto cipher = *shadow::PickCipher(p.ours, {}, kPassword);
    std::thread server([&] {
      auto raw = fake->Accept();
      ASSERT_TRUE(raw.has_value());
      auto conn = cipher->StreamConn(*raw);
      (void)conn->SetDeadline(After(20s));
      // One type byte, four address bytes and two port bytes. The chunk that holds them may also
      // hold upload data, which the reader must keep for the next read.
      Bytes header(7);
      ASSERT_FALSE(net::ReadFull(*conn, header));
      EXPECT_EQ(header, TargetHeader(target_port));
      Bytes got(upload.size());
      Error e = net::ReadFull(*conn, got);
      ASSERT_FALSE(e) << e.Text();
      EXPECT_EQ(got, upload);
      EXPECT_FALSE(conn->Write(reply).err);
      // Wait for the client to finish before the connection goes.
      uint8_t end[1];
      conn->Read(end);
      (void)conn->Close();
    });

    auto client = *net::DialTcp("127.0.0.1:" + std::to_string(socks_port), 5s);
    (void)client->SetDeadline(After(20s));
    uint8_t method_reply[2];
    // SOCKS5 greeting: version 5, one method offered, method 0 (no authentication). The answer 5,
    // 0 accepts that method.
    ASSERT_FALSE(net::WriteAll(*client, Bytes{5, 1, 0}));
    ASSERT_FALSE(net::ReadFull(*client, method_reply));
    EXPECT_EQ(Bytes(method_reply, method_reply + 2), Bytes({5, 0}));
    // Version 5, command 1 (connect) and a reserved zero. The address that follows has the same
    // layout as the stream's target header, which is what the fake server expects to read first.
    Bytes request = {5, 1, 0};
    Bytes target = TargetHeader(target_port);
    request.insert(request.end(), target.begin(), target.end());
    ASSERT_FALSE(net::WriteAll(*client, request));
    // Version, result, reserved byte, address type, four address bytes and two port bytes. A
    // result of 0 means success.
    uint8_t request_reply[10];
    ASSERT_FALSE(net::ReadFull(*client, request_reply));
    EXPECT_EQ(request_reply[1], 0) << "SOCKS5 request refused";
    ASSERT_FALSE(net::WriteAll(*client, upload));
    Bytes got(reply.size());
    Error e = net::ReadFull(*client, got);
    EXPECT_FALSE(e) << e.Text() << "\n" << local.Log();
    EXPECT_EQ(got, reply);
    (void)client->Close();
    // The client has to be closed before this join, because the server thread's last read waits
    // for the connection to end.
    server.join();
    (void)fake->Close();
  }
}

}  // namespace
}  // namespace qv::aead
