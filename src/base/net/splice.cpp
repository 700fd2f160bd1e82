#include "base/net/splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace qv::net {

namespace {

// One pipe's default capacity: a splice never holds more than it takes.
constexpr size_t kPipeChunk = 64 * 1024;
constexpr size_t kBufferChunk = 256 * 1024;

void EachLayer(Conn& c, void (PassThroughConn::*hook)()) {
  for (auto* layer = dynamic_cast<PassThroughConn*>(&c); layer;
       layer = dynamic_cast<PassThroughConn*>(layer->Inner().get())) {
    (layer->*hook)();
  }
}

size_t NextChunk(size_t chunk, int64_t n, size_t done) {
  return n < 0 ? chunk : static_cast<size_t>(std::min<uint64_t>(chunk, static_cast<uint64_t>(n) - done));
}

// The end of src: complete when the copy runs to the end.
IoResult Ended(size_t done, int64_t n, Error err) {
  if (!IsEof(err)) return {done, err};
  return {done, n < 0 ? Error() : UnexpectedEof()};
}

IoResult SpliceCopy(Conn& dst, TcpConn& out, Conn& src, TcpConn& in, Pipe& pipe, int64_t n) {
  size_t done = 0;
  while (n < 0 || done < static_cast<uint64_t>(n)) {
    EachLayer(src, &PassThroughConn::BeforeRead);
    auto r = in.SpliceToPipe(pipe.w(), NextChunk(kPipeChunk, n, done));
    if (r.n > 0) {
      EachLayer(dst, &PassThroughConn::BeforeWrite);
      auto w = out.SpliceFromPipe(pipe.r(), r.n);
      done += w.n;
      if (w.err) return {done, w.err};
    }
    if (r.err) return Ended(done, n, r.err);
  }
  return {done, {}};
}

IoResult BufferCopy(Conn& dst, Conn& src, int64_t n) {
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBufferChunk);
  size_t done = 0;
  while (n < 0 || done < static_cast<uint64_t>(n)) {
    auto r = src.Read({buf.get(), NextChunk(kBufferChunk, n, done)});
    if (r.n > 0) {
      auto w = dst.Write({buf.get(), r.n});
      done += w.n;
      if (w.err) return {done, w.err};
    }
    if (r.err) return Ended(done, n, r.err);
  }
  return {done, {}};
}

}  // namespace

TcpConn* PlainTcp(Conn& c) {
  if (auto* tcp = dynamic_cast<TcpConn*>(&c)) return tcp;
  if (auto* layer = dynamic_cast<PassThroughConn*>(&c)) return PlainTcp(*layer->Inner());
  return nullptr;
}

Pipe::Pipe() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

Pipe::~Pipe() {
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

IoResult Copy(Conn& dst, Conn& src, int64_t n) {
  TcpConn* in = PlainTcp(src);
  TcpConn* out = PlainTcp(dst);
  if (in && out) {
    Pipe pipe;
    if (pipe.ok()) return SpliceCopy(dst, *out, src, *in, pipe, n);
  }
  return BufferCopy(dst, src, n);
}

}  // namespace qv::net
