// What the dashboard needs from the client object, the data of the settings
// page, and the dashboard's copy of the service's global client settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.h"
#include "common/ctrl/path/config.h"
#include "common/ctrl/user/session.h"
#include "template/value.h"

namespace qv::quendarvale {

// The settings page's data; the template reads the fields by these names.
struct clientSettings {
  std::string HttpProxy;   // the local HTTP proxy's address
  std::string SocksProxy;  // the local SOCKS5 proxy's address
  bool ProxyAll = false;   // the stored proxy-all flag
};

// The record a template sees for the settings page.
tmpl::Value SettingsValue(const clientSettings& s);

// The client object's operations that the pages call. The client core
// implements it and hands it to the dashboard before start; the calls come
// from the dashboard's request tasks, any number at once.
class DashboardClient {
 public:
  virtual ~DashboardClient() = default;
  // A user record is stored. Without one it signs the device's anonymous
  // user in first and still answers false.
  virtual bool isUser() = 0;
  // Free traffic left in bytes and paid seconds left (negative once past)
  // of the stored account; (0, 0) when they cannot be had.
  virtual ctrl::UserFlows getExpiration() = 0;
  virtual clientSettings getSettings() = 0;
  // The language changed: the tray menu takes the current texts. Nothing
  // when the client runs without a tray.
  virtual void ReloadTitle() = 0;
  // Whether the pages should tell that the system proxy's PAC check failed
  // (isShowPacTip). A client without a backend never has that failure.
  virtual bool showPacTip() { return false; }
  // Stops the backend (Backend::Stop, which acts only while connected).
  // Nothing to stop before the backend exists.
  virtual void stopBackend() {}
  // Starts the backend (the tray's connect); its outcome shows in the
  // backend's state. Nothing until the backend exists.
  virtual void trayConnect() = 0;
  // Stops a connected backend (the tray's disconnect).
  virtual void trayDisconnect() = 0;
  // 0 or 1: stores the proxy-all flag and hands it to the running backend;
  // any other value is ignored.
  virtual void setOptionProxyAll(int option) = 0;
  // The user closed the tip that the system proxy could not be set.
  virtual void ClearPacTip() = 0;
};

// The service's global client settings as the dashboard serves them: a
// reply is served from memory while the current Unix second is below its
// fetch's second plus ttl; a failed fetch leaves nothing behind, so the next
// call asks again. The lock is held across the request, so callers that
// come while a fetch runs wait for it and share its reply.
class GlobalConfigCache {
 public:
  using Fetch = std::function<Result<path::RemoteConfigReply>()>;
  static constexpr int64_t kTtlSeconds = 10;

  // now: the current time in whole Unix seconds.
  GlobalConfigCache(std::function<int64_t()> now, Fetch fetch, int64_t ttl_seconds = kTtlSeconds);

  // The cached or freshly fetched reply; none when the fetch failed
  // (logged). Callers that queued behind a fetch take its outcome, failure
  // included, instead of each fetching again in turn: with the service
  // unreachable a burst of page renders would otherwise wait one control
  // time-out per render.
  std::optional<path::RemoteConfigReply> Get();

 private:
  std::function<int64_t()> now_;
  Fetch fetch_;
  int64_t ttl_;
  std::mutex mu_;
  std::optional<path::RemoteConfigReply> reply_;
  std::optional<int64_t> fetched_at_;
  std::atomic<uint64_t> attempts_{0};  // fetches finished, written under mu_
};

}  // namespace qv::quendarvale
