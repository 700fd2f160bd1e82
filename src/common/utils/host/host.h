// The computer's name and its public IP address.
//
// The public IP is learned from a probe service over UDP: one datagram of
// the 9 bytes "REMOTE_IP" out, one datagram back whose bytes (at most 2048)
// are the address as text, taken as they are. A non-empty answer is kept for
// the life of the process and never asked again; until then probes are made
// at most once per 10 seconds, a refused or failed one counting too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/env.h"
#include "base/result.h"
#include "base/sync.h"

namespace qv::host {

// The host name the system reports, or "windows" when it reports none.
std::string Hostname();

// One public-IP cache with its probe state. ClientIP and its callers use
// the process-wide one; tests make their own with a clock and deadlines.
class ClientIPLookup {
 public:
  struct Options {
    // Its clock (whole Unix seconds); Env::Default() when empty.
    std::shared_ptr<Env> env;
    // Limit of the send and, separately, of the wait for the answer.
    Duration io_timeout = std::chrono::seconds(5);
    // Seconds from one probe to the next.
    int64_t min_interval = 10;
  };

  ClientIPLookup() : ClientIPLookup(Options{}) {}
  explicit ClientIPLookup(Options options);

  // The probe service, "host:port".
  void SetServer(std::string address);
  // The cached address, else one probe; empty when it is not known.
  std::string ClientIP();
  // One probe without the cache: "too frequent get client ip" within the
  // interval of the last one, "have not set udp server" without an address,
  // else the socket's error or the answer's text.
  Result<std::string> get_client_ip();

 private:
  Result<std::string> ProbeLocked();
  int64_t Now() const;

  Options options_;
  std::mutex mu_;  // held for a whole look-up, the probe included
  std::string cached_;
  std::string server_;
  int64_t last_probe_ = 0;
};

// The process-wide look-up; its address is set once at start-up.
void SetClientIPServer(std::string address);
std::string ClientIP();

}  // namespace qv::host
