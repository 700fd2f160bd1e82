// HTTP/1.1 messages as the client and the server see them.
//
// Header fields keep their names as written (a name set by our code goes on
// the wire in exactly that spelling, a received one is seen as it arrived);
// look-ups ignore case. Bodies stream: a Body reads from its connection and
// ends with EofError.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/net/conn.h"
#include "base/result.h"

namespace qv::http {

using Fields = boost::beast::http::fields;
using net::IoResult;
using Url = boost::urls::url;

// The URL's scheme in lower case.
std::string SchemeOf(const Url& url);

// The value of name in fields, empty when absent.
std::string Get(const Fields& fields, std::string_view name);

// The canonical form of a header name: the first letter and every letter
// after a hyphen in upper case, the rest in lower case ("cookie_user_c" ->
// "Cookie_user_c"). A name holding a byte that is not a token character is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// A message body read as a stream. Read gives EofError once the body ended.
// A body may also be an io::WriterTo, moving the rest of itself in bulk
// (io::Copy asks for that).
class Body : public net::Reader {
 public:
  // Ends the body early or after its end; what becomes of the connection is
  // the maker's rule, documented where bodies are made.
  virtual Error Close() = 0;
};
using BodyPtr = std::shared_ptr<Body>;

// A body over bytes in memory.
BodyPtr StringBody(std::string bytes);

using io::ReadAll;

// A request a client sends.
struct Request {
  std::string method = "GET";
  Url url;
  // The Host header; empty: the URL's host (and port, when written).
  std::string host;
  Fields header;
  // Sent with its length.
  std::string body;
  // A body that streams instead (body stays empty): sent with a
  // Content-Length of body_length when that is more than 0, chunked when
  // -1; a length of 0 is sent as an empty body.
  std::shared_ptr<net::Reader> body_reader;
  int64_t body_length = -1;
  // The whole exchange, response body included, ends by then (none: no
  // limit). Transports put it on the connection.
  Deadline deadline;
};

// A response a client received.
struct Response {
  int status = 0;
  std::string reason;
  unsigned version = 11;  // 10 or 11
  Fields header;
  // -1 when the length is not known in advance.
  int64_t content_length = -1;
  // The server will close the connection after this response.
  bool close = false;
  BodyPtr body;  // never null
};

// Builds a request for method and url text; fails when the URL does not
// parse as an absolute URL.
Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body = {});

// The client's operation: one request, one response.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<Response> RoundTrip(Request& req) = 0;
};
using RoundTripperPtr = std::shared_ptr<RoundTripper>;

// Opens a connection: (network, address) as "tcp", "host:port".
using DialFunc = std::function<Result<net::ConnPtr>(std::string_view network, std::string_view address)>;

}  // namespace qv::http
