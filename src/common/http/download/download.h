// A plain HTTP GET of a file: no fronting, no redirects, no pool. Every
// wait is bounded: the dial and TLS handshake by a connect time-out, each
// later read or write by an idle time-out, and the body by a size cap, so a
// server that stalls or streams without end cannot hold the caller or its
// memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/net/tls.h"
#include "base/result.h"

namespace qv::download {

struct Options {
  Duration ConnectTimeout = std::chrono::seconds(30);
  Duration IdleTimeout = std::chrono::seconds(60);
  size_t MaxSize = size_t{16} << 20;
  // Trusted for "https" URLs; the system's roots when null.
  std::shared_ptr<const net::CertPool> Roots;
};

// The body of url's reply. A status other than 200 fails ("unexpected
// status 404"); a body larger than MaxSize, cut short or stalled fails with
// its error.
Result<std::string> Get(std::string_view url, const Options& options = {});

}  // namespace qv::download
