#include "common/shadow/aead/stream.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace qv::aead {

namespace {

constexpr size_t kLengthPart = 2 + kTagSize;
// The size of the receive buffer: large enough for a few full chunks so one
// read of the connection brings several.
constexpr size_t kBatch = 4;
constexpr size_t kAreaSize = kBatch * kMaxChunk;
// Chunks per write of the connection at most: a TLS write of a whole
// multiplexer batch (four full frames and their records: 17 chunks) is one
// write. The send buffer grows to this only for writes that large.
constexpr size_t kMaxSendBatch = 20;

using NonceBytes = std::array<uint8_t, kNonceSize>;

}  // namespace

void AdvanceNonce(std::span<uint8_t> nonce) {
  for (auto& b : nonce) {
    if (++b != 0) return;
  }
}

class writer {
 public:
  writer(net::Writer& dst, std::unique_ptr<AEAD> aead) : dst_(dst), aead_(std::move(aead)) {}

  net::IoResult Write(std::span<const uint8_t> b) {
    const size_t chunks = std::min(kMaxSendBatch, (b.size() + kMaxPayload - 1) / kMaxPayload);
    if (buf_.size() < chunks * kMaxChunk) buf_.resize(chunks * kMaxChunk);
    size_t done = 0;
    while (done < b.size()) {
      // Seal straight from the caller's bytes into the chunk slots.
      size_t used = 0, batch = 0;
      while (done + batch < b.size() && used + kMaxChunk <= buf_.size()) {
        size_t n = std::min(kMaxPayload, b.size() - done - batch);
        if (auto e = SealChunk(b.subspan(done + batch, n), buf_.data() + used)) return {done, e};
        used += kLengthPart + n + kTagSize;
        batch += n;
      }
      auto e = net::WriteAll(dst_, {buf_.data(), used});
      done += batch;
      if (e) return {done, e};
    }
    return {done, {}};
  }

  net::IoResult ReadFrom(net::Reader& src) {
    if (staging_.empty()) staging_.resize(kBatch * kMaxPayload);
    size_t total = 0;
    for (;;) {
      auto r = src.Read(staging_);
      if (r.n > 0) {
        auto w = Write({staging_.data(), r.n});
        total += w.n;
        if (w.err) return {total, w.err};
      }
      if (r.err) return {total, IsEof(r.err) ? Error() : r.err};
    }
  }

 private:
  Error SealChunk(std::span<const uint8_t> payload, uint8_t* out) {
    out[0] = static_cast<uint8_t>(payload.size() >> 8);
    out[1] = static_cast<uint8_t>(payload.size());
    auto e = aead_->Seal(nonce_, {out, 2}, out);
    AdvanceNonce(nonce_);
    if (e) return e;
    e = aead_->Seal(nonce_, payload, out + kLengthPart);
    AdvanceNonce(nonce_);
    return e;
  }

  net::Writer& dst_;
  std::unique_ptr<AEAD> aead_;
  NonceBytes nonce_{};
  std::vector<uint8_t> buf_;
  // ReadFrom's source bytes; made on its first use.
  std::vector<uint8_t> staging_;
};

class reader {
 public:
  reader(net::Reader& src, const Cipher& cipher) : src_(src), cipher_(cipher), buf_(kAreaSize) {}

  // Opens payloads straight into p while they fit: the first one waits for
  // the connection, later ones only follow once they have arrived whole. A
  // payload larger than what is left of p is opened in place and handed out
  // in parts; an empty one ends the read (a 0-byte read).
  net::IoResult Read(std::span<uint8_t> p) {
    size_t n = 0;
    while (leftover_.empty() && n < p.size()) {
      if (n > 0 && !NextBuffered(p.size() - n)) break;
      auto r = ReadChunk(p.subspan(n));
      // A failure after some payload is kept (failed_ or the buffered
      // bytes) for the next read.
      if (r.err) {
        if (n == 0) return {0, r.err};
        break;
      }
      if (r.n == 0 && leftover_.empty()) break;
      n += r.n;
    }
    size_t m = std::min(p.size() - n, leftover_.size());
    if (m > 0) std::memcpy(p.data() + n, leftover_.data(), m);
    leftover_ = leftover_.subspan(m);
    return {n + m, {}};
  }

  net::IoResult WriteTo(net::Writer& dst) {
    size_t total = 0;
    for (;;) {
      if (!leftover_.empty()) {
        auto w = dst.Write(leftover_);
        total += w.n;
        leftover_ = leftover_.subspan(std::min(w.n, leftover_.size()));
        if (w.err) return {total, w.err};
      }
      if (auto e = ReadChunk().err) return {total, IsEof(e) ? Error() : e};
    }
  }

 private:
  // Whether the next chunk has arrived whole (its length part is opened
  // here when it has arrived) and its payload fits in room.
  bool NextBuffered(size_t room) {
    if (failed_ || !aead_) return false;
    if (!pending_) {
      if (end_ - start_ < kLengthPart || OpenLength()) return false;
    }
    return *pending_ <= room && end_ - start_ >= *pending_ + kTagSize;
  }

  Error OpenLength() {
    uint8_t* h = buf_.data() + start_;
    if (auto e = OpenNext({h, kLengthPart}, h)) return e;
    pending_ = ((size_t{h[0]} << 8) | h[1]) & kMaxPayload;
    start_ += kLengthPart;
    return {};
  }

  // Opens the next chunk: into dst when its payload fits there (n counts
  // it), else in place into leftover_ (n is 0). What a failed open wrote
  // into dst is wiped.
  net::IoResult ReadChunk(std::span<uint8_t> dst = {}) {
    if (failed_) return {0, failed_};
    if (!aead_) {
      if (auto e = ReadSalt()) return {0, e};
    }
    if (!pending_) {
      if (auto e = Fill(kLengthPart)) return {0, e};
      if (auto e = OpenLength()) return {0, e};
    }
    const size_t size = *pending_;
    if (auto e = Fill(size + kTagSize)) return {0, e};
    uint8_t* p = buf_.data() + start_;
    pending_.reset();
    start_ += size + kTagSize;
    const bool direct = size <= dst.size();
    if (auto e = OpenNext({p, size + kTagSize}, direct ? dst.data() : p)) {
      if (direct && size > 0) std::memset(dst.data(), 0, size);
      return {0, e};
    }
    if (direct) return {size, {}};
    leftover_ = {p, size};
    return {};
  }

  Error ReadSalt() {
    size_t size = cipher_.SaltSize();
    if (auto e = Fill(size)) return e;
    auto a = cipher_.Decrypter({buf_.data() + start_, size});
    if (!a) return a.error();
    aead_ = std::move(*a);
    start_ += size;
    return {};
  }

  // Opens into out (in place or elsewhere) with the current nonce, which
  // advances either way; a failure is final.
  Error OpenNext(std::span<uint8_t> sealed, uint8_t* out) {
    auto e = aead_->Open(nonce_, sealed, out);
    AdvanceNonce(nonce_);
    if (e) failed_ = e;
    return e;
  }

  // Makes k bytes of the stream available at buf_[start_], reading as much
  // as the connection has. Only called with leftover_ empty, so the buffer
  // may be compacted.
  Error Fill(size_t k) {
    if (start_ == end_) start_ = end_ = 0;
    while (end_ - start_ < k) {
      if (start_ > 0 && buf_.size() - end_ < kMaxChunk) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      auto r = src_.Read({buf_.data() + end_, buf_.size() - end_});
      end_ += r.n;
      if (end_ - start_ >= k) break;
      if (r.err) {
        if (!IsEof(r.err)) return r.err;
        bool between_units = start_ == end_ && !pending_;
        return between_units ? Eof() : UnexpectedEof();
      }
    }
    return {};
  }

  net::Reader& src_;
  const Cipher& cipher_;
  std::unique_ptr<AEAD> aead_;  // none until the salt has arrived
  NonceBytes nonce_{};
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;      // received bytes not yet consumed
  std::optional<size_t> pending_;   // length of a payload whose length part is opened
  std::span<const uint8_t> leftover_;
  Error failed_;
};

streamConn::streamConn(net::ConnPtr conn, CipherPtr cipher) : conn_(std::move(conn)), cipher_(std::move(cipher)) {}

streamConn::~streamConn() = default;

Error streamConn::StartWriter() {
  std::vector<uint8_t> salt(cipher_->SaltSize());
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return Error::New("aead: random source failed");
  auto a = cipher_->Encrypter(salt);
  if (!a) return a.error();
  if (auto e = net::WriteAll(*conn_, salt)) return e;
  w_ = std::make_unique<writer>(*conn_, std::move(*a));
  return {};
}

net::IoResult streamConn::Write(std::span<const uint8_t> b) {
  if (!w_) {
    if (auto e = StartWriter()) return {0, e};
  }
  return w_->Write(b);
}

net::IoResult streamConn::ReadFrom(io::Reader& src) {
  if (!w_) {
    if (auto e = StartWriter()) return {0, e};
  }
  return w_->ReadFrom(src);
}

net::IoResult streamConn::Read(std::span<uint8_t> buf) {
  if (!r_) r_ = std::make_unique<reader>(*conn_, *cipher_);
  return r_->Read(buf);
}

net::IoResult streamConn::WriteTo(io::Writer& dst) {
  if (!r_) r_ = std::make_unique<reader>(*conn_, *cipher_);
  return r_->WriteTo(dst);
}

std::shared_ptr<streamConn> NewConn(net::ConnPtr conn, CipherPtr cipher) {
  return std::make_shared<streamConn>(std::move(conn), std::move(cipher));
}

}  // namespace qv::aead
