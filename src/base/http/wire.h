// Beast's parsers over a net::Conn: the stream adapter, a connection with
// its read buffer, and bodies that stream from it. Shared by the client and
// the server; callers outside base/http use client_conn.h and server.h.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

#include "base/http/message.h"
#include "base/io.h"

namespace qv::http::wire {

// Beast's synchronous read stream over a connection. A failure of the
// connection reaches Beast as an error code and is kept here, so callers get
// the connection's own Error back.
class ConnStream {
 public:
  explicit ConnStream(net::Conn* conn) : conn_(conn) {}

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return ReadInto(static_cast<uint8_t*>(b.data()), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The connection's error behind the last failed read, if any.
  const Error& last_error() const { return last_; }

 private:
  size_t ReadInto(uint8_t* p, size_t n, boost::system::error_code& ec);
  net::Conn* conn_;
  Error last_;
};

// A connection with the buffer that messages are parsed from; bytes read
// beyond one message stay for the next.
struct BufferedConn {
  explicit BufferedConn(net::ConnPtr c) : conn(std::move(c)), stream(conn.get()) {}
  net::ConnPtr conn;
  boost::beast::flat_buffer buffer;
  ConnStream stream;

  // The Error for a failed Beast operation: the connection's own, end of
  // stream, or a text for a malformed message.
  Error ToError(const boost::system::error_code& ec, const char* what) const;
};

template <bool isRequest>
using Parser = boost::beast::http::parser<isRequest, boost::beast::http::buffer_body>;

// Header size limit for both directions.
constexpr size_t kHeaderLimit = 1 << 20;

// Reads one message head into parser.
template <bool isRequest>
Error ReadHead(BufferedConn& bc, Parser<isRequest>& parser) {
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  boost::beast::http::read_header(bc.stream, bc.buffer, parser, ec);
  if (ec) return bc.ToError(ec, "malformed HTTP message");
  return {};
}

// Room in the read buffer while a body streams: Beast reads no more than
// the buffer holds, and the head leaves it small.
constexpr size_t kBodyReadSize = 64 * 1024;

// Reads body bytes of parser into out; n = 0 with EofError at the end.
template <bool isRequest>
IoResult ReadBody(BufferedConn& bc, Parser<isRequest>& parser, std::span<uint8_t> out) {
  if (!parser.is_done() && bc.buffer.capacity() < kBodyReadSize) bc.buffer.reserve(kBodyReadSize);
  while (!parser.is_done()) {
    if (out.empty()) return {};
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    boost::system::error_code ec;
    boost::beast::http::read(bc.stream, bc.buffer, parser, ec);
    if (ec == boost::beast::http::error::need_buffer) ec = {};
    size_t got = out.size() - parser.get().body().size;
    if (ec) return {got, bc.ToError(ec, "malformed HTTP body")};
    if (got > 0) return {got, {}};
  }
  return {0, Eof()};
}

// Moves what is left of an unframed body (a length, or up to the
// connection's end) to dst: first the bytes the buffer holds already, then
// the connection's in bulk. The parser is of no further use. The error is
// empty when the whole body went out.
template <bool isRequest>
IoResult MoveRaw(BufferedConn& bc, Parser<isRequest>& parser, io::Writer& dst) {
  if (parser.is_done()) return {};
  auto left = parser.content_length_remaining();
  int64_t n = left ? static_cast<int64_t>(*left) : -1;
  size_t held = std::min<size_t>(bc.buffer.size(), left ? static_cast<size_t>(*left) : SIZE_MAX);
  if (held > 0) {
    auto head = bc.buffer.data();
    auto w = dst.Write({static_cast<const uint8_t*>(head.data()), held});
    bc.buffer.consume(w.n);
    if (w.err) return w;
    if (n >= 0) n -= static_cast<int64_t>(held);
  }
  IoResult r;
  if (n != 0) r = n < 0 ? io::Copy(dst, *bc.conn) : io::CopyN(dst, *bc.conn, n);
  r.n += held;
  return r;
}

// A body that streams from a BufferedConn through its parser. When the body
// has ended (read to its end, failed, or closed), done(complete) is called
// once, complete meaning read to its end. Close before the end reads what is
// left when drain_on_close.
template <bool isRequest>
class ParserBody : public Body, public io::WriterTo {
 public:
  ParserBody(std::shared_ptr<BufferedConn> bc, std::unique_ptr<Parser<isRequest>> parser, bool drain_on_close,
             std::function<void(bool complete)> done)
      : bc_(std::move(bc)), parser_(std::move(parser)), drain_(drain_on_close), done_(std::move(done)) {}
  ~ParserBody() override { Finish(false); }

  IoResult Read(std::span<uint8_t> buf) override {
    if (ended_) return {0, end_err_};
    if (before_read_) std::exchange(before_read_, nullptr)();
    auto r = ReadBody(*bc_, *parser_, buf);
    if (r.err) {
      end_err_ = IsEof(r.err) ? Eof() : r.err;
      Finish(IsEof(r.err));
    }
    return r;
  }

  // An unframed body moves in bulk beneath the parser; a framed one (or
  // one with its "100 Continue" still to send) as its Reads give it.
  IoResult WriteTo(io::Writer& dst) override {
    if (ended_ || before_read_ || parser_->chunked()) return io::CopyBuffer(dst, *this);
    auto r = MoveRaw(*bc_, *parser_, dst);
    end_err_ = r.err ? r.err : Eof();
    Finish(!r.err);
    return r;
  }

  Error Close() override {
    if (ended_) return {};
    if (drain_ && !before_read_) {
      uint8_t sink[4096];
      while (!ended_) Read(sink);
    }
    end_err_ = ErrClosed();
    Finish(false);
    return {};
  }

  // Called before the first read (the server's "100 Continue").
  void SetBeforeRead(std::function<void()> fn) { before_read_ = std::move(fn); }
  bool ended() const { return ended_; }

 private:
  void Finish(bool complete) {
    if (ended_) return;
    ended_ = true;
    if (done_) std::exchange(done_, nullptr)(complete);
  }

  std::shared_ptr<BufferedConn> bc_;
  std::unique_ptr<Parser<isRequest>> parser_;
  bool drain_;
  std::function<void(bool)> done_;
  std::function<void()> before_read_;
  bool ended_ = false;
  Error end_err_;
};

// A field name is a token; a value holds no CR, LF or NUL. Refusing others
// keeps a caller's text from adding header lines.
bool ValidFieldName(std::string_view name);
bool ValidFieldValue(std::string_view value);
// Appends "Name: value\r\n" for every field, or fails on an invalid one.
Error AppendFields(std::string& out, const Fields& fields);

}  // namespace qv::http::wire
