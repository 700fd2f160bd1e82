// The local profile lives in an object of its own so that a program built
// for production never links the loopback table or the build tree's CA.
#include "client/quendarvale/client_config.h"
#include "client/quendarvale/local_profile.h"

namespace qv::quendarvale {

clientConfig LocalConfig() {
  clientConfig c;
  c.DirectorCtrlUrl = "https://director.quendarvale.test";
  c.DirectorCtrlMeek = {
      "https://127.0.0.1:28101/,director.quendarvale.test",
      "https://127.0.0.1:28102/,director.quendarvale.test",
  };
  // The fronts' host goes direct, as the production fronts do; the other
  // entries stay the placeholders.
  c.DirectHosts = {
      "127.0.0.1",                  "front2.quendarvale.invalid", "front3.quendarvale.invalid",
      "front4.quendarvale.invalid", "front5.quendarvale.invalid", "front6.quendarvale.invalid",
      "front7.quendarvale.invalid", "front8.quendarvale.invalid", "pay.quendarvale.invalid",
      "store.quendarvale.invalid",  "cdn.quendarvale.invalid",    "127.0.0.1",
      "192.0.2.10",
  };
  c.TrackingID = "UA-00000000-2";
  c.AppDownloadUrl = "https://127.0.0.1:28104/download";
  c.UdpServerAddr = "127.0.0.1:28105";
  c.SupportChatScript = "http://127.0.0.1:28107/ekr/snippet.js";
  c.BrowserDownloadUrl = "http://127.0.0.1:28107/browser";
  c.AnalyticsUrl = "https://127.0.0.1:28103/collect";
  c.SftpHostKey = kLocalSftpHostKey;
  c.ProxyCaCert = kLocalCaCertPem;
  c.ServiceCaCert = kLocalCaCertPem;
  return c;
}

}  // namespace qv::quendarvale
