#include "client/common/report/report_ping.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "base/json/rfc3339_time.h"
#include "base/log.h"
#include "client/common/backevent/backevent.h"
#include "common/ctrl/report/report.h"
#include "common/event/event.h"
#include "common/utils/err/net_error.h"
#include "common/utils/host/host.h"

namespace qv::report {

namespace {

constexpr int32_t kUnreachable = -1;

// What one ping gives when it yields a sample.
struct PingResult {
  bool unreachable = false;
  int64_t elapsed_ns = 0;
};

PingOptions WithDefaults(PingOptions o) {
  o.env = Env::Or(std::move(o.env));
  if (!o.client_ip) o.client_ip = [] { return host::ClientIP(); };
  if (!o.report) o.report = [](const path::PingReportRequest& req) { return ctrl::DirectorPingReport(req); };
  return o;
}

std::string ValuesJson(const std::vector<int32_t>& values) {
  std::string s = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) s += ",";
    s += std::to_string(values[i]);
  }
  return s + "]";
}

struct Judgement {
  bool too_high = false;
  int32_t average = 0;
};

}  // namespace

struct reportPing::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(PingOptions o) : options(WithDefaults(std::move(o))) {}

  // One ping; none for a failure that is no sample, or once stopped.
  std::optional<PingResult> Ping(const std::string& address, std::stop_token stop) {
    Env& env = *options.env;
    TimePoint t1 = env.Now();
    log::Debug("start ping timestamp", {{"t1", json::Rfc3339Time::Now().Format()}});
    auto conn = env.DialTcp(address, t1 + options.dial_timeout, stop);
    if (stop.stop_requested()) {
      if (conn) (void)(*conn)->Close();
      return std::nullopt;
    }
    if (!conn) {
      if (err::IsCaredNetError(conn.error())) return PingResult{.unreachable = true};
      log::Error("ping error", {{"err", conn.error()}});
      return std::nullopt;
    }
    (void)(*conn)->Close();  // only the time to connect counts
    auto dt = std::chrono::duration_cast<std::chrono::nanoseconds>(env.Now() - t1);
    log::Debug("end ping timestamp", {{"t2", json::Rfc3339Time::Now().Format()}, {"dt", dt}});
    return PingResult{.elapsed_ns = dt.count()};
  }

  // Sums are 64-bit: the list has no bound.
  Judgement Judge() const {
    std::lock_guard lk(data_mu);
    int64_t sum = 0, successes = 0;
    for (int32_t v : values) {
      if (v == kUnreachable) continue;
      sum += v;
      ++successes;
    }
    Judgement j;
    if (successes > 0) j.average = static_cast<int32_t>(sum / successes);
    j.too_high = std::cmp_greater_equal(values.size(), check_count) && (successes == 0 || j.average >= highest);
    log::Debug("ping server DelayTooHigh", {log::Field::Raw("pingValues", ValuesJson(values)),
                                            {"pingCheckCount", check_count},
                                            {"averageDelay", j.average},
                                            {"pingHighest", highest}});
    return j;
  }

  void Sample(const path::ProxyInfo& proxy, std::stop_token stop) {
    std::optional<PingResult> ret = Ping(proxy.Addr, stop);
    if (!ret) return;
    int64_t ping_ret = kUnreachable;
    int32_t value = kUnreachable;
    if (!ret->unreachable) {
      ping_ret = ret->elapsed_ns;
      value = static_cast<int32_t>(std::min<int64_t>(ping_ret / 1'000'000, std::numeric_limits<int32_t>::max()));
      log::Debug("ping server", {{"server", proxy.Addr}, {"pingRet", ping_ret}});
    }
    int32_t limit;
    {
      std::lock_guard lk(data_mu);
      values.push_back(value);
      limit = highest;
    }
    log::Debug("ping server", {{"server", proxy.Addr}, {"pingRet", ping_ret}, {"value", value}, {"pingHighest", limit}});
    Judgement j = Judge();
    if (!j.too_high) return;
    log::Debug("needReport", {{"proxy_name", proxy.Name}});
    path::PingReportRequest req{proxy.Addr, proxy.Name, static_cast<uint32_t>(j.average), options.client_ip()};
    auto reply = options.report(req);
    if (!reply) {
      // The samples stay, so the next one judges and reports again.
      log::Error("report ping error", {{"err", reply.error()}});
      return;
    }
    std::lock_guard lk(data_mu);
    values.clear();
  }

  // The ping task. Only this task appends samples while it runs.
  void RunPing(std::shared_ptr<const path::ProxyInfo> proxy, std::stop_token stop, std::shared_ptr<Latch> stop_ok) {
    while (options.env->SleepFor(options.interval, stop)) Sample(*proxy, stop);
    log::Debug("report ping stop", {{"proxy_name", proxy->Name}});
    // Cleared before stop_ok closes, so a stopper that sets it again after
    // its wait cannot be overtaken.
    running = false;
    stop_ok->Close();
  }

  // Under mu.
  void StopPingLocked() {
    if (!running) return;
    stop.request_stop();
    stop_ok->Wait();
    stop = std::stop_source();
    stop_ok = std::make_shared<Latch>();
    std::string name;
    {
      std::lock_guard lk(data_mu);
      values.clear();
      name = proxy_ ? proxy_->Name : "";
    }
    log::Debug("stop ping thread", {{"proxy_name", name}});
  }

  void OnStateChange(state::State n) {
    if (n != state::StateStopped) return;
    std::lock_guard lk(mu);
    StopPingLocked();
  }

  void OnProxyChanged(std::shared_ptr<const path::ProxyInfo> proxy) {
    if (!proxy) return;
    std::lock_guard lk(mu);
    if (closed) return;
    if (running) {
      std::lock_guard dl(data_mu);
      if (proxy_->Addr == proxy->Addr) return;
    }
    log::Debug("start report ping", {{"addr", proxy->Addr}, {"proxy_name", proxy->Name}});
    StopPingLocked();
    {
      // One step, so the tunnel connector never sees the new proxy judged
      // by the old one's samples.
      std::lock_guard dl(data_mu);
      proxy_ = proxy;
      values.clear();
    }
    running = true;
    options.env->Spawn("report-ping", [self = shared_from_this(), proxy, s = stop.get_token(), ok = stop_ok] {
      self->RunPing(proxy, s, ok);
    });
  }

  void Close() {
    std::lock_guard lk(mu);
    closed = true;
    StopPingLocked();
  }

  const PingOptions options;
  std::once_flag once;
  // Serialises the reactions; held while a stop waits for the ping task,
  // which never takes it.
  std::mutex mu;
  bool closed = false;                         // under mu
  std::stop_source stop;                                       // under mu
  std::shared_ptr<Latch> stop_ok = std::make_shared<Latch>();  // under mu
  std::atomic<bool> running{false};
  // Guards what the ping task, the reactions and the tunnel connector share,
  // held only for one reading or change.
  mutable std::mutex data_mu;
  std::vector<int32_t> values;
  std::shared_ptr<const path::ProxyInfo> proxy_;
  int check_count = 0;
  int32_t highest = 0;
};

reportPing::reportPing(PingOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

reportPing::~reportPing() { impl_->Close(); }

void reportPing::InitReportPing(int pingCheckCount, int pingHighest) {
  std::call_once(impl_->once, [&] {
    {
      std::lock_guard lk(impl_->data_mu);
      impl_->check_count = pingCheckCount;
      impl_->highest = pingHighest;
    }
    // One worker keeps the reactions in the order of their events: a stop
    // followed at once by a new tunnel must not end pinging the new one.
    auto worker = std::make_shared<event::OrderedWorker>("report-ping-ev");
    std::weak_ptr<Impl> weak = impl_;
    backevent::ListenInOrder_STATE_CHANGE(worker, [weak](state::State, state::State n) {
      if (auto impl = weak.lock()) impl->OnStateChange(n);
    });
    backevent::ListenInOrder_PROXY_CHANGED(worker, [weak](std::shared_ptr<const path::ProxyInfo> p, int64_t) {
      if (auto impl = weak.lock()) impl->OnProxyChanged(std::move(p));
    });
  });
}

bool reportPing::DelayTooHigh() const { return impl_->Judge().too_high; }

std::shared_ptr<const path::ProxyInfo> reportPing::Proxy() const {
  std::lock_guard lk(impl_->data_mu);
  return impl_->proxy_;
}

void reportPing::onStateChange(state::State, state::State n) { impl_->OnStateChange(n); }

void reportPing::onProxyConnResult(std::shared_ptr<const path::ProxyInfo> proxy, int64_t) {
  impl_->OnProxyChanged(std::move(proxy));
}

reportPing& ReportPing() {
  // Never destroyed: its tasks may run while the process ends.
  static reportPing* monitor = new reportPing();
  return *monitor;
}

}  // namespace qv::report
