/*
 * Passes bytes and errors between a net::Conn and Beast, and checks header text before it is
 * serialised. A failed read leaves the connection's Error in the stream and gives Beast only a
 * code; ToError later trades that code for the kept Error.
 */
#include "base/http/wire.h"

namespace qv::http::wire {

size_t ConnStream::ReadInto(uint8_t* p, size_t n, boost::system::error_code& ec) {
  auto r = conn_->Read({p, n});
  // Bytes win over an error that came with them: last_ stays as it was, and only a later read can
  // report the failure.
  if (r.n > 0) {
    ec = {};
    return r.n;
  }
  if (!r.err) {
    ec = {};
    return 0;
  }
  last_ = r.err;
  ec = IsEof(r.err) ? boost::asio::error::make_error_code(boost::asio::error::eof)
                    : boost::system::errc::make_error_code(boost::system::errc::io_error);
  return 0;
}

Error BufferedConn::ToError(const boost::system::error_code& ec, const char* what) const {
  namespace bh = boost::beast::http;
  if (ec == bh::error::end_of_stream) return Eof();
  if (ec == bh::error::partial_message) return UnexpectedEof();
  if (ec == boost::asio::error::eof) return Eof();
  // ReadInto's io_error is in the generic category, while Beast's parse errors have their own, so
  // malformed input falls through to the text below.
  if (ec.category() == boost::system::generic_category() && stream.last_error()) return stream.last_error();
  return Error::New(std::string(what) + ": " + ec.message());
}

namespace {

bool TokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!TokenChar(c)) return false;
  }
  return true;
}

bool ValidFieldValue(std::string_view value) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// On failure, out still holds the fields appended before the bad one.
Error AppendFields(std::string& out, const Fields& fields) {
  for (const auto& f : fields) {
    std::string_view name = f.name_string(), value = f.value();
    if (!ValidFieldName(name)) return Error::New("net/http: invalid header field name " + std::string(name));
    if (!ValidFieldValue(value)) return Error::New("net/http: invalid header field value for " + std::string(name));
    out.append(name).append(": ").append(value).append("\r\n");
  }
  return {};
}

}  // namespace qv::http::wire
