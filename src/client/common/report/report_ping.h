// The latency monitor: how long a TCP connection to the current tunnel's
// proxy server takes to open, sampled every interval (120 s), and a report
// to the control service when that server is slow or unreachable.
//
// It learns the current proxy from PROXY_CHANGED and stops sampling when the
// backend reports the state stopped; it never reconnects anything itself.
// The tunnel connector asks DelayTooHigh and Proxy to leave a slow server
// out of its next server list.
//
// Samples, oldest first, with no bound: a success's time in whole
// milliseconds (0 for one under a millisecond, still a fast success), or -1
// for a failure that means the server cannot be reached (IsCaredNetError).
// Other failures are only logged. The samples cover the time since pinging
// this proxy started or since the last report the service answered.
//
// The judgement holds once at least pingCheckCount samples exist and either
// none of them is a success or the successes average pingHighest ms or more.
//
// At most one ping task exists; ending it also ends a ping under way. A PROXY_CHANGED naming the address being
// pinged changes nothing; any other starts pinging the new proxy after the
// old task has ended (its samples are dropped). After a stop the same
// server is pinged again once it is reported again. The reactions to the
// two events take effect in the order of the events.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/result.h"
#include "base/sync.h"
#include "client/common/state/state.h"
#include "common/ctrl/path/proxy.h"
#include "common/ctrl/path/report.h"

namespace qv::report {

struct PingOptions {
  // From one ping to the next; the first comes one interval after the start.
  Duration interval = std::chrono::seconds(120);
  // Limit of one connection attempt.
  Duration dial_timeout = std::chrono::seconds(2);
  // The clock that measures a ping and paces the pings, the TCP dial of a
  // ping (closed at once) and the ping task. Empty: Env::Default().
  std::shared_ptr<Env> env;
  // The public IP sent with a report ("" when unknown). Empty: host::ClientIP.
  std::function<std::string()> client_ip;
  // Files a report; any reply counts as delivered. Empty: the control
  // service's "/director/report/ping" call.
  std::function<Result<path::PingReportReply>(const path::PingReportRequest&)> report;
};

class reportPing {
 public:
  explicit reportPing(PingOptions options = {});
  // Stops the ping task and waits for it.
  ~reportPing();
  reportPing(const reportPing&) = delete;
  reportPing& operator=(const reportPing&) = delete;

  // The first call sets the limits and starts listening to STATE_CHANGE
  // and PROXY_CHANGED on the backend loop; later calls do nothing.
  void InitReportPing(int pingCheckCount, int pingHighest);

  // The judgement above; safe from any task.
  bool DelayTooHigh() const;
  // The monitored proxy: none until the first PROXY_CHANGED, kept after a
  // stop.
  std::shared_ptr<const path::ProxyInfo> Proxy() const;

  // The two reactions, as the backend loop's listeners call them. A change
  // to StateStopped ends pinging and drops the samples; other states do
  // nothing. Each returns once any ping task it ended has ended.
  void onStateChange(state::State o, state::State n);
  void onProxyConnResult(std::shared_ptr<const path::ProxyInfo> proxy, int64_t latency);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide monitor, with the default options.
reportPing& ReportPing();

}  // namespace qv::report
