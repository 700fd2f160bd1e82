// The client's two usage events: one at every start of the program and one
// for each tunnel obtained from the server list.
//
// Start-up makes the reporter (ganalytics::NewReporter with the store's
// ClientID, the TrackingID setting, kAppName and kClientVersion, the
// AnalyticsUrl setting and the roots ServiceRoots gives), calls reportLaunch
// before the backend starts, and from its PROXY_CHANGED listener calls
//   reportProxyConnection(reporter, db, pxy->Addr + "_" + pxy->Type, latency);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/net/tls.h"
#include "base/result.h"
#include "client/quendarvale/client_config.h"
#include "client/quendarvale/ganalytics/ganalytics.h"
#include "common/utils/client-db/client_db.h"

namespace qv::quendarvale {

// The label of an event: text, the stored account's user name ("unknown"
// when none is stored or it cannot be read), "windows", "amd64" and
// unix_seconds, joined by "_".
std::string wrapReportInfo(clientdb::ClientDB& db, std::string_view text, int64_t unix_seconds);

// Category "client", action "launch", the label of "launch", value 0.
void reportLaunch(ganalytics::Reporter& reporter, clientdb::ClientDB& db);

// Category "client", action "conn", the label of text (the proxy's address
// and type joined by "_"), value the milliseconds the tunnel took.
void reportProxyConnection(ganalytics::Reporter& reporter, clientdb::ClientDB& db, std::string_view text,
                           int64_t latency);

// What the control service's fronts, the analytics endpoint and downloads
// are checked against: the system's roots and the ServiceCaCert setting.
Result<std::shared_ptr<const net::CertPool>> ServiceRoots(const clientConfig& config);

}  // namespace qv::quendarvale
