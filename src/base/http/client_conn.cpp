/*
 * Runs HTTP/1.1 exchanges over one buffered connection. WriteRequest checks and assembles the
 * head, then sends it with an in-memory body or passes it to WriteStreaming. ReadResponse parses
 * the head and moves the parser into a body object that reads the rest later. That body shares
 * ownership of the buffered connection, so it can outlive the ClientConn, and its end is what
 * reports through done whether the connection can be reused.
 */
#include "base/http/client_conn.h"

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "base/http/wire.h"

namespace qv::http {

namespace bh = boost::beast::http;

ClientConn::ClientConn(net::ConnPtr conn) : bc_(std::make_shared<wire::BufferedConn>(std::move(conn))) {}

ClientConn::~ClientConn() = default;

const net::ConnPtr& ClientConn::conn() const { return bc_->conn; }

Error ClientConn::WriteRequest(const Request& req) {
  if (!wire::ValidFieldName(req.method)) return Error::New("net/http: invalid method " + req.method);
  std::string target(req.url.encoded_path());
  if (target.empty()) target = "/";
  if (req.url.has_query()) target.append("?").append(req.url.encoded_query());
  std::string host = req.host.empty() ? std::string(req.url.encoded_host_and_port()) : req.host;
  if (!wire::ValidFieldValue(host) || host.find(' ') != std::string::npos) {
    return Error::New("net/http: invalid Host header");
  }
  std::string out;
  out.reserve(256 + req.body.size());
  out.append(req.method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ").append(host).append("\r\n");
  if (auto e = wire::AppendFields(out, req.header)) return e;
  // A reader with length 0 is not read at all; the request goes on below as one with an in-memory
  // body.
  if (req.body_reader && req.body_length != 0) return WriteStreaming(std::move(out), req);
  bool wants_length = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  // A Content-Length already among the caller's fields is kept, so the message does not carry a
  // second one.
  if ((!req.body.empty() || wants_length) && req.header.find(bh::field::content_length) == req.header.end()) {
    out.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  }
  out.append("\r\n").append(req.body);
  return net::WriteAll(*bc_->conn, net::AsBytes(out));
}

Error ClientConn::WriteStreaming(std::string head, const Request& req) {
  constexpr size_t kChunk = 64 * 1024;
  const bool chunked = req.body_length < 0;
  if (chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (req.header.find(bh::field::content_length) == req.header.end()) {
    head.append("Content-Length: ").append(std::to_string(req.body_length)).append("\r\n");
  }
  std::string out = std::move(head) + "\r\n";
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kChunk);
  // For a known length, left caps each read, so no more than body_length bytes are sent. For a
  // chunked body it never shrinks, and only the reader's end or an error leaves the loop.
  uint64_t left = chunked ? UINT64_MAX : static_cast<uint64_t>(req.body_length);
  while (left > 0) {
    auto r = req.body_reader->Read({buf.get(), static_cast<size_t>(std::min<uint64_t>(kChunk, left))});
    if (r.n > 0) {
      left -= chunked ? 0 : r.n;
      if (chunked) {
        char size[24];
        // The chunk size is written in hexadecimal: a full 65536-byte read gives "10000".
        snprintf(size, sizeof size, "%zx\r\n", r.n);
        out.append(size);
      }
      out.append(reinterpret_cast<const char*>(buf.get()), r.n);
      if (chunked) out.append("\r\n");
      if (auto e = net::WriteAll(*bc_->conn, net::AsBytes(out))) return e;
      out.clear();
    }
    if (IsEof(r.err)) {
      if (!chunked) return UnexpectedEof();
      break;
    }
    if (r.err) return r.err;
  }
  // If the chunked body was empty, out still holds the head, which then leaves in the same write
  // as the closing chunk.
  if (chunked) out.append("0\r\n\r\n");
  if (out.empty()) return {};
  return net::WriteAll(*bc_->conn, net::AsBytes(out));
}

Result<Response> ClientConn::ReadResponse(std::string_view method, bool drain_on_close,
                                          std::function<void(bool reusable)> done) {
  std::unique_ptr<wire::Parser<false>> parser;
  for (;;) {
    // A parser handles a single message, so each interim answer needs a new one. The HEAD setting
    // must come before the head is read, or the parser would expect the body that the fields
    // announce.
    parser = std::make_unique<wire::Parser<false>>();
    if (method == "HEAD") parser->skip(true);
    // On this path done is not called; the caller learns of the failure from the result alone.
    if (auto e = wire::ReadHead(*bc_, *parser)) return Fail(e);
    int status = static_cast<int>(parser->get().result_int());
    // Interim answers precede the real one; 101 ends HTTP on this connection.
    if (status < 100 || status >= 200 || status == 101) break;
  }
  const auto& msg = parser->get();
  Response resp;
  resp.status = static_cast<int>(msg.result_int());
  resp.reason = std::string(msg.reason());
  resp.version = msg.version();
  resp.header = static_cast<const Fields&>(msg);
  resp.close = !parser->keep_alive();
  if (auto len = parser->content_length()) resp.content_length = static_cast<int64_t>(*len);
  // Read this before the parser is moved into the body below, which leaves the pointer null.
  bool complete_now = parser->is_done();
  bool close = resp.close;
  auto on_end = [close, done = std::move(done)](bool complete) {
    if (done) done(complete && !close);
  };
  auto body = std::make_shared<wire::ParserBody<false>>(bc_, std::move(parser), drain_on_close, std::move(on_end));
  resp.body = body;
  // A body that is complete already (none, or a HEAD answer) ends now, so
  // its connection is free without a read by the caller.
  if (complete_now) body->Read({});
  return resp;
}

}  // namespace qv::http
