// One HTTP/1.1 client connection: a request is written, then its response
// is read, and its body streams from the same connection. One exchange at a
// time; the next response is parsed from the same buffer, so a body must have
// ended (read to its end or closed) before the next request.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/http/message.h"

namespace qv::http {

namespace wire {
struct BufferedConn;
}

class ClientConn {
 public:
  explicit ClientConn(net::ConnPtr conn);
  ~ClientConn();
  ClientConn(const ClientConn&) = delete;
  ClientConn& operator=(const ClientConn&) = delete;

  const net::ConnPtr& conn() const;

  // Writes req in one write: the request line with the URL's path and
  // query, Host (req.host, else the URL's host and port), the header fields
  // as given, Content-Length for a body (and for an empty POST, PUT or
  // PATCH), then the body. A field name or value that would break the
  // message fails and nothing is written. A streaming body goes out as it is
  // read, up to 64 KiB per write, the first part in the write of the head; a
  // failure to read it is returned as it is.
  Error WriteRequest(const Request& req);

  // Reads the response to a request of method (a HEAD response has no body;
  // interim 1xx responses are skipped). When the body has ended, done is
  // called once with reusable = read to its end and the server did not ask
  // to close. Closing the body before its end reads what is left when
  // drain_on_close; otherwise the rest stays unread and reusable is false.
  Result<Response> ReadResponse(std::string_view method, bool drain_on_close,
                                std::function<void(bool reusable)> done = {});

 private:
  Error WriteStreaming(std::string head, const Request& req);

  std::shared_ptr<wire::BufferedConn> bc_;
};

}  // namespace qv::http
