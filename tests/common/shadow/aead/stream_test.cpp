// test-labels: unit tsan
#include "common/shadow/aead/stream.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "base/net/tcp.h"
#include "fixtures/scripted_conn.h"
#include "fixtures/tcp_pair.h"

namespace qv::aead {
namespace {

using fixtures::ScriptedConn;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// ScriptedConn takes and records strings while the stream works on bytes; this and B convert
// between the two without changing a byte.
std::string Str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
Bytes B(std::string_view s) { return {s.begin(), s.end()}; }

Bytes Pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  // The shifted term keeps 256-byte blocks from being equal: with seed 1, byte 0 is 1 and byte 256
  // is 2. A lost or swapped block therefore shows in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Hex(std::string_view hex) {
  Bytes out;
  // Takes two digits at a time, so "ff00" gives 255 and 0. A last odd digit would be ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The key depends only on size and seed, so equal arguments give ciphers that understand each
// other and different seeds give a wrong key.
CipherPtr Aes(size_t key_size, uint8_t seed = 3) { return *AESGCM(Pattern(key_size, seed)); }
CipherPtr Chacha(uint8_t seed = 3) { return *Chacha20Poly1305(Pattern(32, seed)); }

// Builds one direction of a stream by hand, chunk by chunk.
class Sealer {
 public:
  // The cipher key for this direction is derived from the salt, so the stream under test has to
  // receive this same salt ahead of the chunks.
  Sealer(const Cipher& c, const Bytes& salt) : aead_(std::move(*c.Encrypter(salt))) {}
  // Each call uses up one nonce, and a chunk takes two calls. The first chunk has nonces 0 and 1,
  // the second 2 and 3, so chunks open only in the order in which they were sealed.
  Bytes Seal(std::span<const uint8_t> plain) {
    Bytes out(plain.size() + kTagSize);
    EXPECT_FALSE(aead_->Seal(nonce_, plain, out.data()));
    AdvanceNonce(nonce_);
    return out;
  }
  // A chunk whose length part holds length_field (which may differ from the
  // payload's size).
  Bytes Chunk(uint16_t length_field, std::span<const uint8_t> payload) {
    // Big-endian, so a length of 100 is sent as 0x00, 0x64.
    Bytes len{static_cast<uint8_t>(length_field >> 8), static_cast<uint8_t>(length_field)};
    Bytes a = Seal(len);
    Bytes b = Seal(payload);
    return Cat({a, b});
  }
  Bytes Chunk(std::span<const uint8_t> payload) { return Chunk(static_cast<uint16_t>(payload.size()), payload); }

 private:
  std::unique_ptr<AEAD> aead_;
  std::array<uint8_t, kNonceSize> nonce_{};
};

// Parses what a writer sent, one connection write at a time, so a chunk
// split across writes shows.
class Opener {
 public:
  // One Opener must see all writes after the salt in order, since its nonce carries on from one
  // call of Chunks to the next.
  Opener(const Cipher& c, std::span<const uint8_t> salt) : aead_(std::move(*c.Decrypter(salt))) {}
  // The payloads of the whole chunks in one write; fails the test on a
  // partial chunk or a bad tag.
  std::vector<Bytes> Chunks(std::span<const uint8_t> w) {
    std::vector<Bytes> out;
    while (!w.empty()) {
      // A length part is 2 bytes of length and a 16-byte tag.
      if (w.size() < 18) {
        ADD_FAILURE() << "partial length part";
        break;
      }
      uint8_t len[2];
      EXPECT_FALSE(Open(w.first(18), len));
      size_t n = (size_t{len[0]} << 8) | len[1];
      // The whole chunk must lie within this write. A payload of 2 bytes, for example, needs 18 +
      // 2 + 16 = 36 bytes.
      if (w.size() < 18 + n + kTagSize) {
        ADD_FAILURE() << "chunk split across writes";
        break;
      }
      Bytes p(n);
      EXPECT_FALSE(Open(w.subspan(18, n + kTagSize), p.data()));
      out.push_back(std::move(p));
      w = w.subspan(18 + n + kTagSize);
    }
    return out;
  }

 private:
  Error Open(std::span<const uint8_t> sealed, uint8_t* out) {
    // The input is read-only and the cipher opens in place, so it works on a copy. The plaintext
    // is the copy without its last 16 bytes, and out must have room for that much.
    Bytes copy(sealed.begin(), sealed.end());
    auto e = aead_->Open(nonce_, copy, copy.data());
    AdvanceNonce(nonce_);
    std::copy(copy.begin(), copy.end() - kTagSize, out);
    return e;
  }
  std::unique_ptr<AEAD> aead_;
  std::array<uint8_t, kNonceSize> nonce_{};
};

// Reads from c until it fails; returns the bytes and the error.
std::pair<Bytes, Error> ReadToEnd(net::Reader& c, size_t buf_size = 4096) {
  Bytes out, buf(buf_size);
  // The bound stops a stream that never fails from hanging the test. It must stay well above
  // 200000, since one case reads that many bytes one at a time.
  for (int i = 0; i < 1000000; ++i) {
    auto r = c.Read(buf);
    // Bytes are kept before the error is checked, because one read may return both. A read of zero
    // bytes without an error does not end the loop, as an empty chunk gives just that.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (r.err) return {out, r.err};
  }
  return {out, Error::New("read loop bound reached")};
}

class VectorWriter : public net::Writer {
 public:
  // Accepts everything and never fails, so an error from a copy into it comes from the reading
  // side.
  net::IoResult Write(std::span<const uint8_t> b) override {
    bytes.insert(bytes.end(), b.begin(), b.end());
    ++calls;
    return {b.size(), {}};
  }
  Bytes bytes;
  int calls = 0;
};

class VectorReader : public net::Reader {
 public:
  explicit VectorReader(Bytes b) : b_(std::move(b)) {}
  net::IoResult Read(std::span<uint8_t> buf) override {
    // The end is reported by a separate call after the last byte, never together with data. An
    // empty source reports it at once.
    if (pos_ == b_.size()) return {0, Eof()};
    size_t n = std::min(buf.size(), b_.size() - pos_);
    std::copy_n(b_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return {n, {}};
  }

 private:
  Bytes b_;
  size_t pos_ = 0;
};

TEST(Nonce, AdvancesAsLittleEndianCounter) {
  struct Case {
    int advances;
    Bytes start, want;
  };
  Bytes zero(12, 0);
  Bytes all_ff(12, 0xff);
  Case cases[] = {
      {1, zero, Hex("010000000000000000000000")},
      {255, zero, Hex("ff0000000000000000000000")},
      {256, zero, Hex("000100000000000000000000")},
      {257, zero, Hex("010100000000000000000000")},
      {1, Hex("ffff00000000000000000000"), Hex("000001000000000000000000")},
      {1, all_ff, zero},
  };
  for (auto& c : cases) {
    Bytes n = c.start;
    // The carry runs from the first byte upwards: the 256th advance turns ff 00 into 00 01. From
    // all ff the counter wraps to zero without an error.
    for (int i = 0; i < c.advances; ++i) AdvanceNonce(n);
    EXPECT_EQ(n, c.want) << c.advances << " advances";
  }
}

TEST(Cipher, KeyAndSaltSizes) {
  struct Case {
    Result<CipherPtr> c;
    size_t key, salt;
  };
  Case cases[] = {
      {AESGCM(Pattern(16)), 16, 16},
      {AESGCM(Pattern(24)), 24, 24},
      {AESGCM(Pattern(32)), 32, 32},
      {Chacha20Poly1305(Pattern(32)), 32, 32},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.c.has_value());
    EXPECT_EQ((*c.c)->KeySize(), c.key);
    EXPECT_EQ((*c.c)->SaltSize(), c.salt);
  }
}

TEST(Cipher, WrongKeyLengths) {
  // The two error types carry different numbers: the AES one holds the length that was given, the
  // ChaCha one below the length that is needed, 32.
  for (size_t n : {0, 15, 17, 31, 33}) {
    auto c = AESGCM(Pattern(n));
    ASSERT_FALSE(c.has_value()) << n;
    auto* e = c.error().As<AesKeySizeError>();
    ASSERT_NE(e, nullptr) << n;
    EXPECT_EQ(e->size(), static_cast<int>(n));
  }
  // 16 and 24 are valid AES key lengths but must be refused here.
  for (size_t n : {0, 16, 24, 31, 33}) {
    auto c = Chacha20Poly1305(Pattern(n));
    ASSERT_FALSE(c.has_value()) << n;
    auto* e = c.error().As<KeySizeError>();
    ASSERT_NE(e, nullptr) << n;
    EXPECT_EQ(e->size(), 32);
    EXPECT_EQ(c.error().Text(), "key size error: need 32 bytes");
  }
}

// RFC 5869, test case 4 (SHA-1).
TEST(Cipher, HkdfSha1KnownAnswer) {
  Bytes ikm(11, 0x0b), salt = Hex("000102030405060708090a0b0c"), info = Hex("f0f1f2f3f4f5f6f7f8f9");
  // SHA-1 yields 20 bytes at a time, so 42 bytes take three rounds (20 + 20 + 2). This covers both
  // the chaining of rounds and the cut of the last one.
  Bytes okm(42);
  HkdfSha1(ikm, salt, info, okm);
  EXPECT_EQ(okm, Hex("085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896"));
}

// Streams sealed by an independent implementation of the construction
// (key from the password "foobar", salt 00 01 02 ..., one chunk "hello").
TEST(Stream, OpensKnownStreams) {
  struct Case {
    CipherPtr c;
    size_t salt;
    // Each chunk is 39 bytes: 2 + 16 for the length part and 5 + 16 for "hello".
    const char* chunk;
  };
  Case cases[] = {
      {*AESGCM(Hex("3858f62230ac3c915f300c664312c63f")), 16,
       "f84b9cc69ae6388cf048d4698de9491ca6e15761c1b623fa94803f4a9586911f824240b6bde8c9"},
      {*Chacha20Poly1305(Hex("3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf")), 32,
       "5d928c1cfb3122f507f35f22a7e52bf8f7bfc7e7dd301fb288ad174e3e1e3ac4c53ea7748f656e"},
  };
  for (auto& c : cases) {
    Bytes salt(c.salt);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
    // The reader takes as many salt bytes as the cipher asks for, so the salt here must match the
    // cipher's salt size or the chunk would start in the wrong place.
    auto in = std::make_shared<ScriptedConn>(Str(Cat({salt, Hex(c.chunk)})));
    auto [got, err] = ReadToEnd(*NewConn(in, c.c));
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    EXPECT_TRUE(IsEof(err)) << err.Text();
  }
}

TEST(Stream, FirstWriteIsTheSaltAlone) {
  struct Case {
    CipherPtr c;
    size_t salt;
  };
  Case cases[] = {{Aes(16), 16}, {Aes(24), 24}, {Aes(32), 32}, {Chacha(), 32}};
  for (auto& c : cases) {
    auto out = std::make_shared<ScriptedConn>();
    auto s = NewConn(out, c.c);
    // The salt goes out even without payload, and no empty chunk follows it. The next write must
    // then not send a salt again.
    EXPECT_EQ(s->Write({}).n, 0u);
    ASSERT_EQ(out->writes().size(), 1u) << "an empty first write sends the salt only";
    EXPECT_EQ(s->Write(net::AsBytes("hi")).n, 2u);
    auto w = out->writes();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].size(), c.salt);
    // Length, tag, payload, tag: 36 bytes for "hi".
    EXPECT_EQ(w[1].size(), 2 + 16 + 2 + 16u);
    Opener o(*c.c, B(w[0]));
    auto chunks = o.Chunks(B(w[1]));
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(std::string(chunks[0].begin(), chunks[0].end()), "hi");
  }
}

// Nonces start at zero on every connection, so under one key only a fresh salt keeps two streams
// from using the same cipher key and nonce. With equal plaintext, the second writes differ only
// because of the salt.
TEST(Stream, SaltsDifferPerConnection) {
  auto c = Aes(16);
  auto a = std::make_shared<ScriptedConn>(), b = std::make_shared<ScriptedConn>();
  NewConn(a, c)->Write(net::AsBytes("x"));
  NewConn(b, c)->Write(net::AsBytes("x"));
  EXPECT_NE(a->writes()[0], b->writes()[0]);
  EXPECT_NE(a->writes()[1], b->writes()[1]);
}

TEST(Stream, LargeWritesBecomeFullChunksSharingWrites) {
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
    // One write carries at most 20 chunks. The largest case has 33 full chunks and one of 7 bytes,
    // 34 in all, so it goes out as 20 and then 14.
    size_t writes;  // after the salt
  };
  const size_t M = kMaxPayload;
  Case cases[] = {
      {1, {1}, 1},
      {M, {M}, 1},
      {M + 1, {M, 1}, 1},
      {2 * M + 100, {M, M, 100}, 1},
      {9 * M + 5, {M, M, M, M, M, M, M, M, M, 5}, 1},
      {33 * M + 7, [&] {
         std::vector<size_t> v(33, M);
         v.push_back(7);
         return v;
       }(),
       2},
  };
  for (auto& c : cases) {
    auto out = std::make_shared<ScriptedConn>();
    auto cipher = Chacha();
    Bytes data = Pattern(c.size);
    auto r = NewConn(out, cipher)->Write(data);
    EXPECT_EQ(r.n, c.size);
    EXPECT_FALSE(r.err);
    auto w = out->writes();
    ASSERT_EQ(w.size(), 1 + c.writes) << c.size;
    Opener o(*cipher, B(w[0]));
    std::vector<size_t> lengths;
    Bytes payload;
    // Index 0 is the salt. Each write is parsed on its own, so a chunk that ran over into the next
    // write would fail in the Opener.
    for (size_t i = 1; i < w.size(); ++i) {
      EXPECT_LE(w[i].size(), 20 * kMaxChunk);
      for (auto& p : o.Chunks(B(w[i]))) {
        lengths.push_back(p.size());
        payload.insert(payload.end(), p.begin(), p.end());
      }
    }
    EXPECT_EQ(lengths, c.chunks) << c.size;
    EXPECT_EQ(payload, data);
  }
}

TEST(Stream, RoundTripsWhateverTheDelivery) {
  struct Case {
    size_t size;
    size_t piece;     // bytes per read of the connection
    size_t read_buf;  // the caller's buffer
  };
  Case cases[] = {
      {0, 1000, 100},       {1, 1, 1},           {100, 7, 3},           {kMaxPayload, 100000, 65536},
      {kMaxPayload + 1, 1, 5000}, {200000, 65536, 16384}, {200000, 4099, 100000}, {200000, 100000, 1},
  };
  for (auto& c : cases) {
    auto cipher = Aes(32);
    auto out = std::make_shared<ScriptedConn>();
    Bytes data = Pattern(c.size, 9);
    // For size 0 this sends just the salt, and the reader must then report a plain end of stream.
    // The other cases vary how the same wire bytes are cut on arrival and how small or large the
    // caller's buffer is.
    NewConn(out, cipher)->Write(data);
    auto in = std::make_shared<ScriptedConn>(out->written());
    in->LimitReads(c.piece);
    auto [got, err] = ReadToEnd(*NewConn(in, cipher), c.read_buf);
    EXPECT_EQ(got, data) << c.size << "/" << c.piece << "/" << c.read_buf;
    EXPECT_TRUE(IsEof(err)) << err.Text();
  }
}

// The field 0xC000 | 100 is 0xC064; keeping the lower 14 bits gives 0x0064, which is 100. The last
// chunk masks to length 0 and adds nothing before the end.
TEST(Stream, LengthCountsOnlyItsLowerFourteenBits) {
  auto cipher = Aes(16);
  Bytes salt = Pattern(16, 5);
  Sealer s(*cipher, salt);
  Bytes p1 = Pattern(100, 1), p2 = Pattern(3, 2);
  auto in = std::make_shared<ScriptedConn>(
      Str(Cat({salt, s.Chunk(0xC000 | 100, p1), s.Chunk(0x8000 | 3, p2), s.Chunk(0x4000 | 0, {})})));
  auto [got, err] = ReadToEnd(*NewConn(in, cipher));
  EXPECT_EQ(got, Cat({p1, p2}));
  EXPECT_TRUE(IsEof(err)) << err.Text();
}

TEST(Stream, SmallReadsDrainOneChunkBeforeTheNext) {
  auto cipher = Chacha();
  Bytes salt = Pattern(32, 5);
  Sealer s(*cipher, salt);
  Bytes p1 = Pattern(100, 1), p2 = Pattern(20, 2);
  auto in = std::make_shared<ScriptedConn>(Str(Cat({salt, s.Chunk(p1), s.Chunk(p2)})));
  // The stream is 32 + 134 + 54 = 220 bytes and the first chunk ends at byte 166. Pieces of 50 let
  // that chunk become complete while part of the second is still unread on the connection.
  in->LimitReads(50);
  auto conn = NewConn(in, cipher);
  uint8_t buf[10];
  std::string unread_after_first;
  for (int i = 0; i < 10; ++i) {
    auto r = conn->Read(buf);
    ASSERT_EQ(r.n, 10u);
    ASSERT_FALSE(r.err);
    EXPECT_EQ(Bytes(buf, buf + 10), Bytes(p1.begin() + i * 10, p1.begin() + i * 10 + 10));
    if (i == 0) unread_after_first = in->unread();
  }
  EXPECT_FALSE(unread_after_first.empty());
  EXPECT_EQ(in->unread(), unread_after_first) << "the rest of a chunk comes from memory";
  // Ten reads of 10 bytes have used up the first chunk, so this one has to open the second.
  auto r = conn->Read(buf);
  ASSERT_EQ(r.n, 10u);
  EXPECT_EQ(Bytes(buf, buf + 10), Bytes(p2.begin(), p2.begin() + 10));
}

// Chunks that have arrived whole share one read while their payloads fit;
// one that fails its tag after them is reported by the next read.
TEST(Stream, ArrivedChunksShareOneRead) {
  auto cipher = Aes(32);
  Bytes salt = Pattern(32, 5);
  Sealer s(*cipher, salt);
  Bytes p1 = Pattern(100, 1), p2 = Pattern(200, 2), p3 = Pattern(300, 3);
  // Each chunk is sealed once and keeps its position in the streams below, so its nonces fit. The
  // third uses nonces 4 and 5 in its good and its damaged form.
  Bytes ok1 = s.Chunk(p1), ok2 = s.Chunk(p2), ok3 = s.Chunk(p3);
  Bytes bad3 = ok3;
  bad3[18 + 5] ^= 0x01;  // in the payload: its length part still opens
  struct Case {
    const char* name;
    Bytes stream;
    size_t buf;
    // With a buffer of 350 the first two payloads fill 300, and the 300 of the third wait for the
    // next read. With 150 the second payload does not fit after the first, so it gets a read of
    // its own and its last 50 bytes another.
    std::vector<Bytes> reads;  // payload of each read before the end
    bool auth;                 // the end is a failed tag, else end of stream
  };
  Case cases[] = {
      {"all fit", Cat({salt, ok1, ok2, ok3}), 1000, {Cat({p1, p2, p3})}, false},
      {"the next does not fit", Cat({salt, ok1, ok2, ok3}), 350, {Cat({p1, p2}), p3}, false},
      {"larger than the buffer", Cat({salt, ok1, ok2}), 150,
       {p1, Bytes(p2.begin(), p2.begin() + 150), Bytes(p2.begin() + 150, p2.end())}, false},
      {"bad tag after good chunks", Cat({salt, ok1, ok2, bad3}), 1000, {Cat({p1, p2})}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = NewConn(std::make_shared<ScriptedConn>(Str(c.stream)), cipher);
    Bytes buf(c.buf);
    size_t last = 0;
    for (const Bytes& want : c.reads) {
      auto r = conn->Read(buf);
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n)), want);
      last = r.n;
    }
    auto r = conn->Read(buf);
    EXPECT_EQ(r.n, 0u);
    if (c.auth) {
      EXPECT_TRUE(r.err.Is<AuthenticationError>()) << r.err.Text();
      // The buffer started as zeros and the good read filled its first 300 bytes. The other 700
      // must still be zero, so a payload opened in place may not remain there when its tag fails.
      EXPECT_EQ(Bytes(buf.begin() + static_cast<std::ptrdiff_t>(last), buf.end()), Bytes(c.buf - last, 0))
          << "nothing of the failed chunk is left in the buffer";
    } else {
      EXPECT_TRUE(IsEof(r.err)) << r.err.Text();
    }
  }
}

// Zero bytes without an error is a valid result in the middle of a stream, so a caller must judge
// the end by the error and not by the count.
TEST(Stream, EmptyChunkReadsAsZeroBytes) {
  auto cipher = Aes(24);
  Bytes salt = Pattern(24, 5);
  Sealer s(*cipher, salt);
  auto in = std::make_shared<ScriptedConn>(Str(Cat({salt, s.Chunk({}), s.Chunk(net::AsBytes("after"))})));
  auto conn = NewConn(in, cipher);
  uint8_t buf[16];
  auto r = conn->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err) << r.err.Text();
  r = conn->Read(buf);
  EXPECT_EQ(std::string(buf, buf + r.n), "after");
}

// What reaches the caller from a damaged or cut stream: never a byte of the
// chunk that is cut or fails its tag.
TEST(Stream, BadInput) {
  auto cipher = Aes(16);
  Bytes salt = Pattern(16, 5);
  Sealer s(*cipher, salt);
  Bytes good = s.Chunk(net::AsBytes("first"));
  // Sealed after the first chunk, so it opens only in second place. It is 18 + 300 + 16 = 334
  // bytes long: bytes 0 to 17 are the length part, 18 to 317 the payload and the rest its tag.
  Bytes second = s.Chunk(Pattern(300, 4));
  auto flip = [](Bytes b, size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  // A cut between chunks, or before the first salt byte, is a plain end; a cut inside the salt or
  // a chunk is an unexpected one.
  enum Want { kEof, kUnexpectedEof, kAuth };
  struct Case {
    const char* name;
    Bytes stream;
    Want want;
    const char* before;  // payload handed out before the failure
  };
  // With the chunks swapped, the second is opened with nonce 0 though it was sealed with 2, so its
  // length part already fails. A changed salt leads to another cipher key, with the same result.
  Case cases[] = {
      {"nothing at all", {}, kEof, ""},
      {"part of the salt", Bytes(salt.begin(), salt.begin() + 9), kUnexpectedEof, ""},
      {"salt only", salt, kEof, ""},
      {"clean end after a chunk", Cat({salt, good}), kEof, "first"},
      {"cut in a length part", Cat({salt, good, Bytes(second.begin(), second.begin() + 10)}), kUnexpectedEof, "first"},
      {"cut in a payload", Cat({salt, good, Bytes(second.begin(), second.end() - 1)}), kUnexpectedEof, "first"},
      {"length tampered", Cat({salt, good, flip(second, 1)}), kAuth, "first"},
      {"length tag tampered", Cat({salt, good, flip(second, 17)}), kAuth, "first"},
      {"payload tampered", Cat({salt, good, flip(second, 100)}), kAuth, "first"},
      {"payload tag tampered", Cat({salt, good, flip(second, second.size() - 1)}), kAuth, "first"},
      {"chunks swapped", Cat({salt, second, good}), kAuth, ""},
      {"salt tampered", Cat({flip(salt, 0), good}), kAuth, ""},
  };
  for (auto& c : cases) {
    for (bool bulk : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bulk ? " (WriteTo)" : " (Read)"));
      auto in = std::make_shared<ScriptedConn>(Str(c.stream));
      // The 334-byte chunk now takes several reads of the connection, so damage and cuts are met
      // with partly filled buffers.
      in->LimitReads(50);
      auto conn = NewConn(in, cipher);
      Bytes got;
      Error err;
      if (bulk) {
        VectorWriter w;
        auto r = conn->WriteTo(w);
        // The count must match what the writer received even when the copy ends in an error.
        EXPECT_EQ(r.n, w.bytes.size());
        got = w.bytes;
        err = r.err;
        if (c.want == kEof) {
          EXPECT_FALSE(err) << "a clean end is no error for a copy: " << err.Text();
        }
      } else {
        std::tie(got, err) = ReadToEnd(*conn, 1000);
        if (c.want == kEof) {
          EXPECT_TRUE(IsEof(err)) << err.Text();
        }
      }
      EXPECT_EQ(std::string(got.begin(), got.end()), c.before);
      if (c.want == kUnexpectedEof) {
        EXPECT_TRUE(IsUnexpectedEof(err)) << err.Text();
      }
      if (c.want == kAuth) {
        EXPECT_TRUE(err.Is<AuthenticationError>()) << err.Text();
        // The stream cannot recover: the same error on every later read, even
        // when more valid-looking bytes arrive.
        in->Feed(Str(good));
        // These reads also follow a failed WriteTo, so the error has to be kept by the stream and
        // not just by the call that met it.
        uint8_t buf[64];
        for (int i = 0; i < 3; ++i) {
          auto r = conn->Read(buf);
          EXPECT_EQ(r.n, 0u);
          EXPECT_TRUE(r.err.SameAs(err)) << r.err.Text();
        }
      }
    }
  }
}

TEST(Stream, WrongKeyFailsAuthentication) {
  auto out = std::make_shared<ScriptedConn>();
  NewConn(out, Aes(32, 1))->Write(net::AsBytes("secret"));
  auto in = std::make_shared<ScriptedConn>(out->written());
  uint8_t buf[16];
  // The salt travels in the clear, so the reader gets past it and derives a cipher key from its
  // own, different key. The first length part then fails its tag.
  auto r = NewConn(in, Aes(32, 2))->Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.Is<AuthenticationError>()) << r.err.Text();
  EXPECT_EQ(r.err.Text(), "message authentication failed");
}

// A read error of the connection (a deadline, typically) in the middle of the
// salt or a chunk loses no byte: the next read resumes.
TEST(Stream, ReadErrorsMidChunkResume) {
  auto cipher = Chacha();
  auto out = std::make_shared<ScriptedConn>();
  Bytes data = Pattern(40000, 3);
  NewConn(out, cipher)->Write(data);
  std::string wire = out->written();
  // The input stays open: with the deadline passed, a read that finds no
  // more input times out at once.
  auto in = std::make_shared<ScriptedConn>("", true);
  auto conn = NewConn(in, cipher);
  (void)conn->SetReadDeadline(Clock::now());
  // Cuts in the salt, in a length part, in payloads, at the end.
  size_t cuts[] = {10, 32 + 5, 32 + 18 + 1000, 32 + 2 * (18 + kMaxPayload + 16) + 3, wire.size()};
  size_t from = 0;
  Bytes got, buf(5000);
  int timeouts = 0;
  // Each round feeds the bytes up to the next cut and reads until the input runs dry. The cuts
  // fall after 10 of the 32 salt bytes, 5 bytes into the first length part, 1000 bytes into its
  // payload, 3 bytes into the third chunk and at the end.
  for (size_t cut : cuts) {
    in->Feed(wire.substr(from, cut - from));
    from = cut;
    // A round ends with the first timeout. The bound is far above the eight or so reads of 5000
    // bytes that the whole payload needs.
    for (int i = 0; i < 100; ++i) {
      auto r = conn->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
      if (r.err) {
        EXPECT_TRUE(r.err.Timeout()) << r.err.Text();
        ++timeouts;
        break;
      }
    }
  }
  // One timeout for each of the five cuts: the error is passed on and not remembered, unlike a
  // failed tag.
  EXPECT_EQ(timeouts, 5);
  EXPECT_EQ(got, data);
}

TEST(Stream, WriteErrorsComeBackUnchanged) {
  auto cipher = Aes(16);
  Error broken = Error::New("write: broken pipe");
  {
    SCOPED_TRACE("salt write fails: the next write starts over with a new salt");
    auto out = std::make_shared<ScriptedConn>();
    // No write gets through, so the salt is not recorded either.
    out->FailWritesAfter(0, broken);
    auto conn = NewConn(out, cipher);
    auto r = conn->Write(net::AsBytes("one"));
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.SameAs(broken));
    out->FailWritesAfter(SIZE_MAX, {});
    EXPECT_FALSE(conn->Write(net::AsBytes("two")).err);
    // Only the second attempt is on record. If the stream took the failed salt for sent, this
    // record would start with a chunk and could not be opened.
    auto in = std::make_shared<ScriptedConn>(out->written());
    EXPECT_EQ(ReadToEnd(*NewConn(in, cipher)).first, B("two"));
  }
  {
    SCOPED_TRACE("chunk write fails: its payload counts as sent");
    auto out = std::make_shared<ScriptedConn>();
    // Two writes succeed: the salt and the first batch of 20 chunks. The last chunk is a batch of
    // its own and fails.
    out->FailWritesAfter(2, broken);
    auto conn = NewConn(out, cipher);
    Bytes data = Pattern(21 * kMaxPayload);
    auto r = conn->Write(data);
    EXPECT_TRUE(r.err.SameAs(broken));
    // After an error the count may thus include payload that never left, so it cannot be used to
    // find where to resume.
    EXPECT_EQ(r.n, 21 * kMaxPayload) << "twenty chunks went out, the twenty-first failed";
  }
}

TEST(Stream, BulkFormsCopyEverything) {
  auto cipher = Aes(24);
  Bytes data = Pattern(300000, 8);
  auto out = std::make_shared<ScriptedConn>();
  VectorReader src(data);
  auto r = NewConn(out, cipher)->ReadFrom(src);
  EXPECT_EQ(r.n, data.size());
  EXPECT_FALSE(r.err) << r.err.Text();
  auto w = out->writes();
  // Copying from a reader gathers at most four chunks into one write, fewer than the 20 of a plain
  // Write.
  for (size_t i = 1; i < w.size(); ++i) EXPECT_LE(w[i].size(), 4 * kMaxChunk);
  // One write for the salt, plus the data size divided by four full payloads, rounded up. More
  // writes would mean that batches went out before they were full.
  EXPECT_LE(w.size(), 1 + (data.size() + 4 * kMaxPayload - 1) / (4 * kMaxPayload));

  auto in = std::make_shared<ScriptedConn>(out->written());
  in->LimitReads(70000);
  auto conn = NewConn(in, cipher);
  uint8_t first[1000];
  // Less than a full chunk, so the rest of the opened payload stays in the stream's memory. The
  // copy must begin there, and its count leaves out these 1000 bytes.
  ASSERT_EQ(conn->Read(first).n, 1000u);  // WriteTo starts with the leftover
  VectorWriter dst;
  auto t = conn->WriteTo(dst);
  EXPECT_FALSE(t.err) << t.err.Text();
  EXPECT_EQ(t.n, data.size() - 1000);
  EXPECT_EQ(Cat({Bytes(first, first + 1000), dst.bytes}), data);
}

TEST(Stream, PassesCloseAddressesAndDeadlines) {
  auto inner = std::make_shared<ScriptedConn>("", true);
  // With the input held open and writes blocked, both directions would wait for ever, so a timeout
  // can come only from a deadline passed down to the inner connection.
  inner->BlockWrites();
  auto conn = NewConn(inner, Aes(16));
  EXPECT_EQ(conn->LocalAddr(), inner->LocalAddr());
  EXPECT_EQ(conn->RemoteAddr(), inner->RemoteAddr());
  uint8_t buf[8];
  (void)conn->SetReadDeadline(Clock::now());
  EXPECT_TRUE(conn->Read(buf).err.Timeout());
  (void)conn->SetWriteDeadline(Clock::now());
  EXPECT_TRUE(conn->Write(buf).err.Timeout());
  (void)conn->SetReadDeadline(std::nullopt);
  (void)conn->SetWriteDeadline(std::nullopt);
  (void)conn->SetDeadline(Clock::now());
  // The separate deadlines were cleared above, so these two timeouts show that the combined call
  // reaches both directions.
  EXPECT_TRUE(conn->Read(buf).err.Timeout());
  EXPECT_TRUE(conn->Write(buf).err.Timeout());
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(inner->closed());
}

// Both directions at once over TCP, each end reading in one thread while
// another writes.
TEST(Stream, FullDuplexOverTcp) {
  auto pair = fixtures::MakeTcpPair();
  ASSERT_TRUE(pair.client && pair.server);
  auto cipher = Chacha();
  auto client = NewConn(pair.client, cipher), server = NewConn(pair.server, cipher);
  (void)client->SetDeadline(After(20s));
  (void)server->SetDeadline(After(20s));
  Bytes up = Pattern(3'000'000, 1), down = Pattern(2'000'000, 2);

  std::thread client_writer([&] {
    VectorReader src(up);
    EXPECT_FALSE(client->ReadFrom(src).err);
  });
  std::thread server_writer([&] {
    for (size_t i = 0; i < down.size(); i += 10000) {
      // The last piece is whatever is left; with 2,000,000 bytes there are 200 pieces of exactly
      // 10000.
      ASSERT_FALSE(server->Write(std::span(down).subspan(i, std::min<size_t>(10000, down.size() - i))).err);
    }
  });
  VectorWriter got_up;
  std::thread server_reader([&] {
    Bytes buf(up.size());
    ASSERT_FALSE(net::ReadFull(*server, buf));
    got_up.bytes = std::move(buf);
  });
  VectorWriter got_down;
  std::thread client_reader([&] {
    auto r = client->WriteTo(got_down);
    EXPECT_FALSE(r.err) << r.err.Text();
  });
  // The client's copy ends only when the server closes. The close has to wait until the server has
  // written and read everything, and the client reader can be joined only after it.
  client_writer.join();
  server_writer.join();
  server_reader.join();
  (void)server->Close();
  client_reader.join();
  // The threads have been joined, so their results can be read here without a lock.
  EXPECT_EQ(got_down.bytes, down);
  EXPECT_EQ(got_up.bytes, up);
}

TEST(Stream, ReadDeadlineOverTcpTimesOut) {
  auto pair = fixtures::MakeTcpPair();
  ASSERT_TRUE(pair.client);
  auto client = NewConn(pair.client, Aes(16));
  (void)client->SetReadDeadline(After(30ms));
  uint8_t buf[8];
  // The server end sends nothing, so the read waits for the first salt byte until the deadline 30
  // ms away ends it.
  auto r = client->Read(buf);
  EXPECT_TRUE(r.err.Timeout()) << r.err.Text();
}

}  // namespace
}  // namespace qv::aead
