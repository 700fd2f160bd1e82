// Throughput of the AEAD stream: sealing and opening 16 KiB chunks beside the
// crypto library's own speed for the same AEAD (one seal or open per chunk,
// measured in this run), and a whole stream over loopback TCP beside a plain
// loopback transfer.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "base/net/tcp.h"
#include "common/shadow/aead/stream.h"
#include "common/shadow/shadow.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr auto kRunFor = 150ms;
// The machine is shared: each figure is the best of a few runs, ours and the
// baseline taken in turn.
constexpr int kRounds = 7;
constexpr size_t kChunk = aead::kMaxPayload;

struct Spec {
  const char* name;
  const EVP_CIPHER* (*evp)();
  size_t key_size;
};

const Spec kSpecs[] = {
    {"AEAD_AES_128_GCM", EVP_aes_128_gcm, 16},
    {"AEAD_AES_192_GCM", EVP_aes_192_gcm, 24},
    {"AEAD_AES_256_GCM", EVP_aes_256_gcm, 32},
    {"AEAD_CHACHA20_POLY1305", EVP_chacha20_poly1305, 32},
};

void Report(const std::string& name, double value, double baseline) {
  std::printf("bench: %s %.1f MB/s baseline %.1f ratio %.3f\n", name.c_str(), value, baseline, value / baseline);
  std::fflush(stdout);
}

// Best of kRounds runs of ours and of the baseline, alternating.
template <class Ours, class Base>
void Compare(const std::string& name, Ours ours, Base base, int rounds = kRounds) {
  double best = 0, best_base = 0;
  for (int i = 0; i < rounds; ++i) {
    best = std::max(best, ours());
    best_base = std::max(best_base, base());
  }
  Report(name, best, best_base);
}

// Runs step (which handles `bytes` bytes) until kRunFor has passed; MB/s.
template <class F>
double Throughput(size_t bytes, F step) {
  for (int i = 0; i < 16; ++i) step();
  size_t done = 0;
  auto start = Clock::now();
  auto elapsed = Clock::duration::zero();
  while (elapsed < kRunFor) {
    for (int i = 0; i < 16; ++i) step();
    done += 16 * bytes;
    elapsed = Clock::now() - start;
  }
  return static_cast<double>(done) / std::chrono::duration<double>(elapsed).count() / 1e6;
}

// The library alone: one EVP seal (or open) of a 16 KiB chunk per step.
double RawSpeed(const Spec& s, bool seal) {
  Bytes key(s.key_size, 7), in(kChunk + 16, 1), out(kChunk + 16);
  uint8_t iv[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex2(ctx, s.evp(), key.data(), nullptr, 1, nullptr);
  int len = 0;
  // A sealed chunk with its real tag, so every open verifies.
  EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, 1, nullptr);
  EVP_CipherUpdate(ctx, in.data(), &len, in.data(), kChunk);
  EVP_CipherFinal_ex(ctx, in.data() + kChunk, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, in.data() + kChunk);
  bool ok = true;
  double mbs = Throughput(kChunk, [&] {
    if (seal) {
      EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, 1, nullptr);
      EVP_CipherUpdate(ctx, out.data(), &len, out.data(), kChunk);
      EVP_CipherFinal_ex(ctx, out.data() + kChunk, &len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kChunk);
    } else {
      EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, 0, nullptr);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, in.data() + kChunk);
      EVP_CipherUpdate(ctx, out.data(), &len, in.data(), kChunk);
      ok &= EVP_CipherFinal_ex(ctx, out.data(), &len) == 1;
    }
  });
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::fprintf(stderr, "raw open failed to verify\n");
  return mbs;
}

// Takes writes and forgets them.
class DiscardConn : public net::Conn {
 public:
  net::IoResult Read(std::span<uint8_t>) override { return {0, Eof()}; }
  net::IoResult Write(std::span<const uint8_t> b) override { return {b.size(), {}}; }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(Deadline) override { return {}; }
  Error SetWriteDeadline(Deadline) override { return {}; }
};

// Serves a recorded stream in reads of at most 64 KiB.
class ReplayConn : public DiscardConn {
 public:
  explicit ReplayConn(const Bytes& b) : b_(b) {}
  net::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == b_.size()) return {0, Eof()};
    size_t n = std::min({buf.size(), b_.size() - pos_, size_t{65536}});
    std::memcpy(buf.data(), b_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  net::IoResult Write(std::span<const uint8_t> b) override {
    b_.insert(b_.end(), b.begin(), b.end());
    return {b.size(), {}};
  }
  Bytes& bytes() { return b_; }

 private:
  Bytes b_;
  size_t pos_ = 0;
};

double StreamSeal(const aead::CipherPtr& c) {
  auto conn = aead::NewConn(std::make_shared<DiscardConn>(), c);
  Bytes data(4 * kChunk, 3);
  return Throughput(data.size(), [&] { conn->Write(data); });
}

double StreamOpen(const aead::CipherPtr& c) {
  auto rec = std::make_shared<ReplayConn>(Bytes{});
  Bytes data(64 * kChunk, 3);
  aead::NewConn(rec, c)->Write(data);
  Bytes wire = rec->bytes();
  Bytes buf(65536);
  return Throughput(data.size(), [&] {
    auto conn = aead::NewConn(std::make_shared<ReplayConn>(wire), c);
    for (;;) {
      if (conn->Read(buf).err) break;
    }
  });
}

// size bytes from one end of a loopback TCP connection to the other, in
// writes and reads of 64 KiB, either plain or through the stream; MB/s.
double TcpTransfer(const aead::CipherPtr& c, size_t size) {
  auto ln = *net::ListenTcp("127.0.0.1:0");
  net::ConnPtr server;
  std::thread accept([&] { server = *ln->Accept(); });
  net::ConnPtr client = *net::DialTcp(ln->LocalAddr().String(), 5s);
  accept.join();
  net::ConnPtr tx = client, rx = server;
  if (c) {
    tx = aead::NewConn(client, c);
    rx = aead::NewConn(server, c);
  }
  (void)tx->SetDeadline(After(30s));
  (void)rx->SetDeadline(After(30s));
  auto start = Clock::now();
  std::thread writer([&] {
    Bytes block(65536, 5);
    for (size_t sent = 0; sent < size; sent += block.size()) {
      if (tx->Write(block).err) break;
    }
    (void)client->Close();
  });
  Bytes buf(65536);
  size_t got = 0;
  while (got < size) {
    auto r = rx->Read(buf);
    got += r.n;
    if (r.err) break;
  }
  auto elapsed = Clock::now() - start;
  writer.join();
  (void)server->Close();
  if (got < size) std::fprintf(stderr, "tcp transfer stopped after %zu bytes\n", got);
  return static_cast<double>(got) / std::chrono::duration<double>(elapsed).count() / 1e6;
}

}  // namespace
}  // namespace qv

int main() {
  using namespace qv;
  constexpr size_t kTcpBytes = 256u << 20;
  for (const Spec& s : kSpecs) {
    auto c = std::static_pointer_cast<const shadow::aeadCipher>(*shadow::PickCipher(s.name, {}, "bench"))->cipher();
    Compare(std::string("aead_seal_16k_") + s.name, [&] { return StreamSeal(c); }, [&] { return RawSpeed(s, true); });
    Compare(std::string("aead_open_16k_") + s.name, [&] { return StreamOpen(c); }, [&] { return RawSpeed(s, false); });
    Compare(std::string("aead_stream_tcp_") + s.name, [&] { return TcpTransfer(c, kTcpBytes); },
            [&] { return TcpTransfer(nullptr, kTcpBytes); }, 3);
  }
  return 0;
}
