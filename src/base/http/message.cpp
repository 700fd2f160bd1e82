/*
 * Provides the message helpers: field look-up, name and scheme casing, a body held in memory, and
 * the building of a request from URL text.
 */
#include "base/http/message.h"

#include <boost/url/parse.hpp>

#include <cctype>

#include "base/http/wire.h"

namespace qv::http {

std::string SchemeOf(const Url& url) {
  std::string s(url.scheme());
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A field that is present with an empty value looks the same as an absent one; of repeated fields,
// the first is returned.
std::string Get(const Fields& fields, std::string_view name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : std::string(it->value());
}

std::string CanonicalHeaderKey(std::string_view name) {
  if (!wire::ValidFieldName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Set after each character, so the one following a hyphen is raised: "x-REQUEST-id" becomes
    // "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

namespace {

class MemoryBody : public Body {
 public:
  explicit MemoryBody(std::string bytes) : bytes_(std::move(bytes)) {}
  IoResult Read(std::span<uint8_t> buf) override {
    // Tested before the end, so a closed body gives ErrClosed even when all its bytes were read.
    if (closed_) return {0, ErrClosed()};
    if (at_ == bytes_.size()) return {0, Eof()};
    // An empty buf yields 0 bytes without an error while data remains, and Eof once it is used up.
    size_t n = std::min(buf.size(), bytes_.size() - at_);
    std::copy_n(bytes_.data() + at_, n, buf.data());
    at_ += n;
    return {n, {}};
  }
  Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string bytes_;
  size_t at_ = 0;
  bool closed_ = false;
};

}  // namespace

BodyPtr StringBody(std::string bytes) { return std::make_shared<MemoryBody>(std::move(bytes)); }

Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return Fail(Error::New("parse \"" + std::string(url) + "\": " + u.error().message()));
  Request req;
  req.method = std::string(method);
  // The parse result only views the caller's text; the assignment copies it, so the request does
  // not depend on url staying alive.
  req.url = *u;
  req.body = std::move(body);
  return req;
}

}  // namespace qv::http
