// The client's built-in settings: there is no configuration file.
//
// clientConfig is the one record of every value an installation would
// otherwise configure. A default-constructed record holds the production
// placeholders (names under .invalid, loopback addresses: nothing outside
// this machine is ever contacted) and the fixed values of the design; only
// ProxyCaCert is left empty there, since it comes from the embedded tree.
// A build profile picks the record a program runs with:
//   ProductionConfig()  the record above with the embedded certs/root.crt;
//   LocalConfig()       every service on 127.0.0.1, ports 28100-28199, where
//                       the test fixtures listen, and the CA and SFTP host
//                       key generated into the build tree.
// Each program's main passes one of them on; the two live in separate
// objects so a program links only the profile it names. Tests build a
// record themselves and change the fields they need.
//
// Local profile ports (127.0.0.1):
//   28101, 28102  control-service fronts (TLS, certificate from the local CA)
//   28103         analytics collection endpoint (TLS)
//   28104         download page (only carried by the sharing QR code)
//   28105         public-IP probe (UDP)
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync.h"
#include "common/utils/crypto/default_keys.h"

namespace qv::quendarvale {

// The client's version: the updater's starting point, the sign-in's login
// version, the usage events and the dashboard's footer.
inline constexpr std::string_view kClientVersion = "2.1.0";
// Names the single-instance file and the usage events.
inline constexpr std::string_view kAppName = "quendarvale-release";

// The fields up to UdpServerAddr are the record of the design in its order;
// the rest are the further built-in values, named in the same style.
struct clientConfig {
  // Listen addresses of the local HTTP and SOCKS5 proxies.
  std::string HttpAddr = "127.0.0.1:19180";
  std::string SocksAddr = "127.0.0.1:19181";
  // The control service's base URL; requests replace its path.
  std::string DirectorCtrlUrl = "https://director.quendarvale.invalid";
  // Fronting entries "front URL,control host", tried in this order.
  std::vector<std::string> DirectorCtrlMeek = {
      "https://front1.quendarvale.invalid/,director.quendarvale.invalid",
      "https://front2.quendarvale.invalid/,director.quendarvale.invalid",
      "https://front3.quendarvale.invalid/,director.quendarvale.invalid",
      "https://front4.quendarvale.invalid/,director.quendarvale.invalid",
      "https://front5.quendarvale.invalid/,director.quendarvale.invalid",
      "https://front6.quendarvale.invalid/,director.quendarvale.invalid",
      "https://front7.quendarvale.invalid/,director.quendarvale.invalid",
      "https://front8.quendarvale.invalid/,director.quendarvale.invalid",
  };
  // Usage-analytics tracking identifier.
  std::string TrackingID = "UA-00000000-1";
  // Latency samples needed before a proxy is judged, and the average (ms)
  // from which it counts as too slow.
  int PingCheckCount = 5;
  int PingHighest = 100;
  // Partner code: stored at every start, sent at sign-in and with payments.
  std::string Partner = "tjt-jk";
  // What the sharing QR code carries when the control service names nothing.
  std::string AppDownloadUrl = "https://download.quendarvale.invalid/";
  // The support-chat widget: its script's address and the service account's
  // key (a UUID), which the pages pass as the script's "key" parameter.
  std::string SupportChatScript = "https://chat.quendarvale.invalid/ekr/snippet.js";
  std::string SupportChatKey = "6c1f0d3e-52a4-4b8e-9f27-3d5a7e1b9c40";
  // The browser download page that the old-browser warning links to.
  std::string BrowserDownloadUrl = "https://browser.quendarvale.invalid/";
  // Public-IP probe service (UDP), "IPv4:port".
  std::string UdpServerAddr = "127.0.0.1:8099";

  // Analytics collection endpoint (Measurement Protocol, path "/collect").
  std::string AnalyticsUrl = "https://analytics.quendarvale.invalid/collect";
  // Hosts that always go direct: the white list's starting set and the
  // routing handler's fall-back; 13 entries, one of them twice, as the
  // design has it (its users keep each host once).
  std::vector<std::string> DirectHosts = {
      "front1.quendarvale.invalid", "front2.quendarvale.invalid", "front3.quendarvale.invalid",
      "front4.quendarvale.invalid", "front5.quendarvale.invalid", "front6.quendarvale.invalid",
      "front7.quendarvale.invalid", "front8.quendarvale.invalid", "pay.quendarvale.invalid",
      "store.quendarvale.invalid",  "cdn.quendarvale.invalid",    "front1.quendarvale.invalid",
      "192.0.2.10",
  };
  // Triple-DES keys, 24 ASCII characters each: the local store's digest and
  // data blocks, the white-list cache and the domain-list cache (the last
  // must match the key with which the service encrypts its domain files).
  std::string StoreDigestKey{crypto::kDefaultStoreDigestKey};
  std::string StoreDataKey{crypto::kDefaultStoreDataKey};
  std::string WhiteListKey{crypto::kDefaultWhiteListKey};
  std::string DomainListKey{crypto::kDefaultDomainListKey};
  // The problem-report upload server's host key in OpenSSH public-key form
  // ("type base64"); any other key fails the connection.
  std::string SftpHostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEqV8MRg4+prImVGGjQZbB4NkzA8Lg74U0V9HdWuz7VP";
  // The proxy CA certificate (PEM), the only root trusted for the proxy
  // servers' TLS.
  std::string ProxyCaCert;
  // Roots (PEM) trusted for the control service's fronts, the analytics
  // endpoint and downloads; empty means the system's trust store.
  std::string ServiceCaCert;
  // How long a control call waits for its response.
  Duration CtrlResponseTimeout = std::chrono::seconds(60);
  // The tunnel connector's pause between two passes over the server list.
  Duration ConnectorPassPause = std::chrono::seconds(1);
};

// The production profile: the defaults above and the embedded proxy CA.
clientConfig ProductionConfig();
// The local profile, for `make run` and the end-to-end tests.
clientConfig LocalConfig();

}  // namespace qv::quendarvale
