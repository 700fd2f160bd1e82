// The AEAD stream's reader on arbitrary bytes and on a sound stream with
// bytes changed or cut off. Nothing unauthenticated leaves it: what a read
// gives is always the plaintext of the whole chunks before the first changed
// or missing byte, exactly, and a changed chunk fails with the
// authentication error from then on.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/shadow/aead/aead.h"
#include "common/shadow/aead/cipher.h"
#include "common/shadow/aead/stream.h"
#include "fixtures/scripted_conn.h"
#include "fuzz/fuzz_input.h"

namespace {

using qv::fixtures::ScriptedConn;
namespace aead = qv::aead;

qv::aead::CipherPtr MakeCipher(uint8_t which) {
  std::vector<uint8_t> psk(32);
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(i * 7 + 1);
  switch (which % 3) {
    case 0: return *aead::AESGCM(std::span(psk).first(16));
    case 1: return *aead::AESGCM(psk);
    default: return *aead::Chacha20Poly1305(psk);
  }
}

struct Recorder : qv::net::Writer {
  std::string bytes;
  qv::net::IoResult Write(std::span<const uint8_t> b) override {
    bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {b.size(), {}};
  }
};

// Everything the reader gives, and the error that ended it.
std::pair<std::string, qv::Error> ReadAll(const aead::CipherPtr& cipher, const std::string& wire, uint8_t how) {
  auto raw = std::make_shared<ScriptedConn>(wire);
  raw->LimitReads(how & 0x80 ? 1 + (how & 0x7f) * 97 : SIZE_MAX);
  auto conn = aead::NewConn(raw, cipher);
  if (how & 1) {
    Recorder rec;
    auto r = conn->WriteTo(rec);
    QV_FUZZ_CHECK(r.n == rec.bytes.size());
    // WriteTo ends without an error where the stream ends between chunks.
    return {rec.bytes, r.err ? r.err : qv::Eof()};
  }
  std::string got;
  std::vector<uint8_t> buf(1 + (how >> 1) * 131);
  for (int i = 0;; ++i) {
    QV_FUZZ_CHECK(i < 1 << 20);
    auto r = conn->Read(buf);
    got.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      if (r.err.Is<aead::AuthenticationError>()) {
        auto again = conn->Read(buf);
        QV_FUZZ_CHECK(again.n == 0 && again.err.Is<aead::AuthenticationError>());
      }
      return {got, r.err};
    }
  }
}

void Arbitrary(const aead::CipherPtr& cipher, const std::string& wire, uint8_t how) {
  auto [got, err] = ReadAll(cipher, wire, how);
  QV_FUZZ_CHECK(got.empty());
  QV_FUZZ_CHECK(err.Is<aead::AuthenticationError>() || qv::IsEof(err) || qv::IsUnexpectedEof(err));
}

void Mutated(const aead::CipherPtr& cipher, qv::fuzz::Input& in, uint8_t how) {
  // A sound stream of a few writes, and where each chunk ends on the wire
  // with the plaintext before it.
  auto sink = std::make_shared<ScriptedConn>();
  auto writer = aead::NewConn(sink, cipher);
  std::string plain;
  std::vector<std::pair<size_t, size_t>> chunk_ends;  // wire offset, plaintext offset
  size_t wire_end = cipher->SaltSize();
  for (int parts = 1 + in.Byte() % 4; parts > 0; --parts) {
    std::string part = in.Part(40000);
    QV_FUZZ_CHECK(!writer->Write(qv::net::AsBytes(part)).err);
    for (size_t off = 0; off < part.size(); off += aead::kMaxPayload) {
      size_t n = std::min(aead::kMaxPayload, part.size() - off);
      wire_end += 2 + aead::kTagSize + n + aead::kTagSize;
      chunk_ends.emplace_back(wire_end, plain.size() + off + n);
    }
    plain += part;
  }
  std::string wire = sink->written();
  QV_FUZZ_CHECK(wire.size() == wire_end);
  // Changes and a cut; the first byte that differs or is missing.
  const std::string sound = wire;
  for (int changes = in.Byte() % 4; changes > 0 && !wire.empty(); --changes) {
    size_t at = in.U16() * 7 % wire.size();
    uint8_t x = in.Byte();
    wire[at] = static_cast<char>(wire[at] ^ (x ? x : 1));
  }
  if (uint16_t cut = in.U16(); cut != 0 && cut % 3 != 0 && !wire.empty()) wire.resize(cut * 5 % wire.size());
  size_t first_bad = std::mismatch(wire.begin(), wire.end(), sound.begin()).first - wire.begin();
  bool changed = first_bad < wire.size();
  size_t allowed = 0;
  bool at_boundary = first_bad == 0 || first_bad == cipher->SaltSize();
  // Whether the chunk holding the first changed byte (the first chunk for
  // the salt) arrived whole, so its tag is checked.
  bool bad_chunk_whole = false;
  for (auto [end, plain_end] : chunk_ends) {
    if (end <= first_bad) allowed = plain_end;
    at_boundary |= end == first_bad;
    if (end > first_bad) {
      bad_chunk_whole = bad_chunk_whole || (changed && end <= wire.size());
      break;
    }
  }
  auto [got, err] = ReadAll(cipher, wire, how);
  QV_FUZZ_CHECK(got == plain.substr(0, allowed));
  if (changed && chunk_ends.empty()) {
    // A changed salt with no chunk behind it cannot be told.
    QV_FUZZ_CHECK(wire.size() == cipher->SaltSize() ? qv::IsEof(err) : qv::IsUnexpectedEof(err));
  } else if (bad_chunk_whole) {
    QV_FUZZ_CHECK(err.Is<aead::AuthenticationError>());
  } else if (changed) {
    // The changed chunk was cut: the stream may end before its tag.
    bool wire_at_boundary = wire.size() == cipher->SaltSize();
    for (auto [end, plain_end] : chunk_ends) wire_at_boundary |= end == wire.size();
    QV_FUZZ_CHECK(err.Is<aead::AuthenticationError>() || qv::IsUnexpectedEof(err) ||
                  (wire_at_boundary && qv::IsEof(err)));
  } else if (at_boundary) {
    QV_FUZZ_CHECK(qv::IsEof(err));
  } else {
    QV_FUZZ_CHECK(qv::IsUnexpectedEof(err));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qv::fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  uint8_t how = in.Byte();
  auto cipher = MakeCipher(mode >> 1);
  if (mode & 1) {
    Arbitrary(cipher, in.Rest(), how);
  } else {
    Mutated(cipher, in, how);
  }
  return 0;
}
