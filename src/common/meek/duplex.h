// A full-duplex byte stream carried by HTTP requests through a fronting host.
//
// The client opens a session with a handshake ("X-Session-Ctrl: SYN-DUPLEX")
// on the send transport, then two tasks serve it: the send loop posts every
// batch the user wrote (at most 65536 bytes, one request at a time, in order)
// on the send transport, and the receive loop keeps one long poll
// ("DUPLEX-RECV") outstanding on the receive transport and feeds each answer
// into the stream. Closing the session makes the send loop post one "FIN".
// Every request names the session in "X-Session-Id". A status 205 means the
// server has ended the session; any status but 200 and 205, or a transport
// failure, is tried again after a pause, five tries in all, then the loop
// ends with "i/o timeout". A response that asks to close its connection makes
// that loop drop its transport's connection, so its next request dials again.
// Once either loop ends, the user's reads report end of stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/http/message.h"
#include "base/net/conn.h"
#include "common/meek/round_tripper.h"

namespace qv::meek {

// Makes the request that carries body (possibly empty), without the session
// fields.
class PollRequestGenerator {
 public:
  virtual ~PollRequestGenerator() = default;
  virtual Result<http::Request> GenerateRequest(std::string_view body) = 0;
};

// A "POST" to URL (path and query as given) naming Host in its Host header
// (the URL's host when Host is empty), with "Connection: keep-alive".
class DomainFrontingPollRequestGenerator : public PollRequestGenerator {
 public:
  DomainFrontingPollRequestGenerator(http::Url url, std::string host) : URL(std::move(url)), Host(std::move(host)) {}

  // Fails only when URL is not an absolute URL.
  Result<http::Request> GenerateRequest(std::string_view body) override;

  http::Url URL;
  std::string Host;
};

// 8 bytes from the cryptographic random source in standard base64 without
// padding: 11 characters. Fails when the random source does.
Result<std::string> genSessionID();

struct DuplexOptions {
  // Waited after every try of an exchange that got neither 200 nor 205.
  Duration retry_pause = std::chrono::seconds(2);
};

// Runs the handshake on send and, on success, starts the two loops and gives
// the session: Read and Write act on the user's end of a loopback socket
// pipe pair, as do the addresses and deadlines; Close always reports no
// error. After a failed handshake (the connection-reset error "write:
// connection reset by peer" for a 205, "i/o timeout" after five tries, or the
// generator's error) the transports are not used further. Each loop then
// owns its transport alone; send and recv must be different objects.
Result<net::ConnPtr> NewDuplexClientSession(std::shared_ptr<ClosableRoundTripper> send,
                                            std::shared_ptr<ClosableRoundTripper> recv,
                                            std::shared_ptr<PollRequestGenerator> gen, DuplexOptions options = {});

}  // namespace qv::meek
