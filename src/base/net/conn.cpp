#include "base/net/conn.h"

namespace qv::net {

std::string Addr::String() const {
  if (network == "pipe" || network == "unix") return host;
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Error ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto res = r.Read(buf.subspan(got));
    got += res.n;
    if (res.err) {
      if (got >= buf.size()) return {};
      if (IsEof(res.err)) return got == 0 ? Eof() : UnexpectedEof();
      return res.err;
    }
  }
  return {};
}

Error WriteAll(Writer& w, std::span<const uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto res = w.Write(buf.subspan(done));
    done += res.n;
    if (res.err) return res.err;
    if (res.n == 0) return Error::New("short write");
  }
  return {};
}

}  // namespace qv::net
