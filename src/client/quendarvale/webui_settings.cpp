/*
 * Builds the settings page's record and serves the global settings from one timed copy.
 */
#include "client/quendarvale/webui_settings.h"

#include "base/log.h"

namespace qv::quendarvale {

tmpl::Value SettingsValue(const clientSettings& s) {
  return tmpl::Record{{"HttpProxy", s.HttpProxy}, {"SocksProxy", s.SocksProxy}, {"ProxyAll", s.ProxyAll}};
}

GlobalConfigCache::GlobalConfigCache(std::function<int64_t()> now, Fetch fetch, int64_t ttl_seconds)
    : now_(std::move(now)), fetch_(std::move(fetch)), ttl_(ttl_seconds) {}

std::optional<path::RemoteConfigReply> GlobalConfigCache::Get() {
  // Read before taking the lock: if the count has moved once the lock is held, a fetch ended
  // during the wait and its outcome serves this call too.
  const uint64_t seen = attempts_.load();
  std::lock_guard lk(mu_);
  if (reply_ && fetched_at_ && now_() < *fetched_at_ + ttl_) return reply_;
  if (attempts_.load() != seen) return reply_;  // a fetch ended while this call waited
  auto reply = fetch_();
  attempts_.fetch_add(1);
  if (!reply) {
    reply_.reset();
    log::Error("获取服务端配置信息出错", {{"err", reply.error()}});
    return std::nullopt;
  }
  reply_ = std::move(*reply);
  // Taken after the fetch, so its duration does not use up the ttl.
  fetched_at_ = now_();
  return reply_;
}

}  // namespace qv::quendarvale
