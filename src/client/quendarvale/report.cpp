/*
 * Turns a start of the program or an obtained tunnel into one reporter event, whose label carries
 * the stored user name and the system clock's time in whole seconds.
 */
#include "client/quendarvale/report.h"

#include <chrono>

namespace qv::quendarvale {

namespace {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string wrapReportInfo(clientdb::ClientDB& db, std::string_view text, int64_t unix_seconds) {
  std::string user = "unknown";
  if (auto u = db.GetUser()) user = u->Username;
  std::string out(text);
  // The text "launch" with no readable account at second 1700000000 gives
  // "launch_unknown_windows_amd64_1700000000"; the platform part is fixed text, not detected.
  out += "_" + user + "_windows_amd64_" + std::to_string(unix_seconds);
  return out;
}

void reportLaunch(ganalytics::Reporter& reporter, clientdb::ClientDB& db) {
  reporter.Event("client", "launch", wrapReportInfo(db, "launch", UnixNow()), 0);
}

void reportProxyConnection(ganalytics::Reporter& reporter, clientdb::ClientDB& db, std::string_view text,
                           int64_t latency) {
  reporter.Event("client", "conn", wrapReportInfo(db, text, UnixNow()), latency);
}

Result<std::shared_ptr<const net::CertPool>> ServiceRoots(const clientConfig& config) {
  return net::CertPool::SystemWith(config.ServiceCaCert);
}

}  // namespace qv::quendarvale
