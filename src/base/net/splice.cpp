/*
 * Copies bytes between connections, letting the kernel move them through a pipe when both ends
 * rest on TCP. Move looks beneath the pass-through layers of each end, starts with ordinary small
 * reads and writes, and goes over to SpliceLoop once a read fills the buffer. The layers stay
 * involved, because each splice is wrapped in their AroundRead or AroundWrite calls. Without TCP
 * at both ends, or without a pipe, it falls back to io::CopyBuffer.
 */
#include "base/net/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

namespace qv::net {

namespace {

// One pipe's default capacity: a splice never holds more than it takes.
constexpr size_t kPipeChunk = 64 * 1024;

// One end of a copy: the pass-through layers from the outside in, and the
// TCP connection beneath them (none when something else is).
struct Side {
  std::vector<PassThroughConn*> layers;
  TcpConn* tcp = nullptr;
};

// The pointers found are not owned: the outermost connection must stay alive, with its layers
// unchanged, for the whole copy.
Side Beneath(Conn* c) {
  Side s;
  while (auto* layer = dynamic_cast<PassThroughConn*>(c)) {
    s.layers.push_back(layer);
    c = layer->Inner().get();
  }
  s.tcp = dynamic_cast<TcpConn*>(c);
  return s;
}

// Nests the calls from layer i inwards, so the outermost layer surrounds all the others and the
// real read runs in the middle.
IoResult ReadThrough(const Side& s, size_t i, FnRef<IoResult()> read) {
  if (i == s.layers.size()) return read();
  return s.layers[i]->AroundRead([&] { return ReadThrough(s, i + 1, read); });
}

// Each layer may split its n bytes into steps, and the offsets add up on the way in. If the outer
// layer has done 40 of 100, the next gets 60; once that one has done 10, write receives 50.
IoResult WriteThrough(const Side& s, size_t i, size_t n, FnRef<IoResult(size_t)> write) {
  if (i == s.layers.size()) return write(0);
  return s.layers[i]->AroundWrite(n, [&](size_t done) {
    return WriteThrough(s, i + 1, n - done, [&](size_t more) { return write(done + more); });
  });
}

// End of stream is how a copy normally finishes, so it is reported as success.
IoResult Ended(size_t done, const Error& err) { return {done, IsEof(err) ? Error() : err}; }

IoResult SpliceLoop(const Side& in, const Side& out, io::LimitedReader* limit, Pipe& pipe, size_t done) {
  for (;;) {
    size_t max = kPipeChunk;
    if (limit) {
      if (limit->Left() <= 0) return {done, {}};
      // With 100000 bytes left a round asks for at most 65536; if it gets them all, the next asks
      // for 34464.
      max = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), limit->Left()));
    }
    auto r = ReadThrough(in, 0, [&] { return in.tcp->SpliceToPipe(pipe.w(), max); });
    if (limit) limit->Consume(r.n);
    if (r.n > 0) {
      // Exactly what was read must leave the pipe before the next round, or old bytes would mix
      // with new ones; a shortfall therefore ends the copy.
      auto w = WriteThrough(out, 0, r.n, [&](size_t sent) { return out.tcp->SpliceFromPipe(pipe.r(), r.n - sent); });
      done += w.n;
      if (w.err) return {done, w.err};
      if (w.n < r.n) return {done, Error::New("short write")};
    }
    if (r.err) return Ended(done, r.err);
  }
}

}  // namespace

// Gives null as soon as one layer is not Plain, even if TCP lies beneath it.
TcpConn* PlainTcp(Conn* c) {
  while (auto* layer = dynamic_cast<PassThroughConn*>(c)) {
    if (!layer->Plain()) return nullptr;
    c = layer->Inner().get();
  }
  return dynamic_cast<TcpConn*>(c);
}

IoResult PassThroughConn::WriteTo(io::Writer& dst) { return Move(dst, *this); }

IoResult PassThroughConn::ReadFrom(io::Reader& src) { return Move(*this, src); }

IoResult Move(io::Writer& dst, io::Reader& src) {
  auto* limit = dynamic_cast<io::LimitedReader*>(&src);
  auto* src_conn = dynamic_cast<Conn*>(limit ? &limit->Source() : &src);
  auto* dst_conn = dynamic_cast<Conn*>(&dst);
  Side in = src_conn ? Beneath(src_conn) : Side();
  Side out = dst_conn ? Beneath(dst_conn) : Side();
  if (!in.tcp || !out.tcp) return io::CopyBuffer(dst, src);
  // A quiet connection costs only a small buffer; a read that fills it
  // means bulk, which goes through a pipe from then on.
  std::array<uint8_t, io::kCopySmallBuffer> small;
  size_t done = 0;
  for (;;) {
    // Reads through src itself, so a LimitedReader and the layers see these bytes as usual. Data
    // is written before r.err is looked at, since a read may return both.
    auto r = src.Read(small);
    if (r.n > 0) {
      auto w = dst.Write({small.data(), r.n});
      done += w.n;
      if (w.err) return {done, w.err};
      if (w.n < r.n) return {done, Error::New("short write")};
    }
    if (r.err) return Ended(done, r.err);
    if (r.n == small.size()) break;
  }
  Pipe pipe;
  if (!pipe.ok()) {
    auto rest = io::CopyBuffer(dst, src);
    // The bytes already moved by the small loop belong to the total.
    rest.n += done;
    return rest;
  }
  return SpliceLoop(in, out, limit, pipe, done);
}

Pipe::Pipe() {
  // On failure both ends become -1, which the destructor skips.
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Pipe::~Pipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace qv::net
