/*
 * Checks the two built-in client configurations, production and local, against fixed values,
 * against each other and against files on disk. The helpers first turn URL and host:port strings
 * into host and port pairs, and ServiceAddresses gathers these so that a test can loop over the
 * endpoints of a configuration. A URL that does not parse is recorded as a failure inside the
 * helper, and the test goes on with an empty host. The last test reads certificate and key files
 * and runs ssh-keygen, so it needs both the files and that program.
 */
#include "client/quendarvale/client_config.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "client/quendarvale/local_profile.h"
#include "client/quendarvale/resources.h"

namespace qv::quendarvale {
namespace {

using namespace std::chrono_literals;

struct HostPort {
  std::string host;
  int port = 0;
};

HostPort UrlHost(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  EXPECT_TRUE(u) << url;
  if (!u) return {};
  return {std::string(u->host()), u->has_port() ? static_cast<int>(u->port_number()) : 0};
}

HostPort SplitAddr(const std::string& addr) {
  auto colon = addr.rfind(':');
  EXPECT_NE(colon, std::string::npos) << addr;
  if (colon == std::string::npos) return {};
  return {addr.substr(0, colon), std::stoi(addr.substr(colon + 1))};
}

struct Meek {
  std::string front, host;
};

std::vector<Meek> SplitMeek(const clientConfig& c) {
  std::vector<Meek> out;
  for (const auto& e : c.DirectorCtrlMeek) {
    auto comma = e.find(',');
    EXPECT_TRUE(comma != std::string::npos && e.find(',', comma + 1) == std::string::npos) << e;
    if (comma == std::string::npos) continue;
    out.push_back({e.substr(0, comma), e.substr(comma + 1)});
  }
  return out;
}

// The service addresses a profile makes the client contact, as host:port
// pairs (port 0 where the URL names none).
std::vector<std::pair<std::string, HostPort>> ServiceAddresses(const clientConfig& c) {
  std::vector<std::pair<std::string, HostPort>> out{
      {c.DirectorCtrlUrl, UrlHost(c.DirectorCtrlUrl)},
      {c.AppDownloadUrl, UrlHost(c.AppDownloadUrl)},
      {c.AnalyticsUrl, UrlHost(c.AnalyticsUrl)},
      {c.UdpServerAddr, SplitAddr(c.UdpServerAddr)},
  };
  for (const auto& m : SplitMeek(c)) out.push_back({m.front, UrlHost(m.front)});
  return out;
}

// A file that cannot be opened reads as an empty string, so it shows up as a failed comparison in
// the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ClientConfig, HoldsTheFixedValues) {
  for (const clientConfig& c : {ProductionConfig(), LocalConfig()}) {
    EXPECT_EQ(c.HttpAddr, "127.0.0.1:19180");
    EXPECT_EQ(c.SocksAddr, "127.0.0.1:19181");
    EXPECT_EQ(c.PingCheckCount, 5);
    EXPECT_EQ(c.PingHighest, 100);
    EXPECT_EQ(c.Partner, "tjt-jk");
    EXPECT_EQ(c.CtrlResponseTimeout, 60s);
    EXPECT_EQ(c.ConnectorPassPause, 1s);
    EXPECT_TRUE(c.AnalyticsUrl.ends_with("/collect"));
    EXPECT_EQ(c.DirectHosts.size(), 13u);
    // 13 entries but 12 distinct ones: exactly one host stands in the list twice, and dropping the
    // repeat breaks the size check above.
    EXPECT_EQ(std::set<std::string>(c.DirectHosts.begin(), c.DirectHosts.end()).size(), 12u);
    std::set<std::string> keys;
    for (const auto* key : {&c.StoreDigestKey, &c.StoreDataKey, &c.WhiteListKey, &c.DomainListKey}) {
      EXPECT_EQ(key->size(), 24u);
      for (char ch : *key) EXPECT_TRUE(ch > ' ' && ch < 0x7f) << *key;
      keys.insert(*key);
    }
    EXPECT_EQ(keys.size(), 4u);
    EXPECT_TRUE(c.SftpHostKey.starts_with("ssh-ed25519 AAAA")) << c.SftpHostKey;
    // The search starts at index 12, just past the space that ends "ssh-ed25519 ", so neither a
    // trailing comment nor a newline may follow the key. The comparison with ssh-keygen's output
    // relies on this form.
    EXPECT_EQ(c.SftpHostKey.find_first_of(" \n", 12), std::string::npos);
  }
  // Every front of a profile goes direct.
  for (const clientConfig& c : {ProductionConfig(), LocalConfig()}) {
    for (const auto& entry : c.DirectorCtrlMeek) {
      auto host = boost::urls::parse_uri(entry.substr(0, entry.find(','))).value().host();
      EXPECT_NE(std::find(c.DirectHosts.begin(), c.DirectHosts.end(), host), c.DirectHosts.end()) << entry;
    }
  }
  EXPECT_EQ(kClientVersion, "2.1.0");
  EXPECT_EQ(kAppName, "quendarvale-release");
}

TEST(ClientConfig, ProductionContactsNothingOutsideThisMachine) {
  clientConfig c = ProductionConfig();
  EXPECT_EQ(c.DirectorCtrlMeek.size(), 8u);
  for (const auto& m : SplitMeek(c)) EXPECT_TRUE(m.host.ends_with(".invalid")) << m.host;
  for (const auto& [text, hp] : ServiceAddresses(c)) {
    EXPECT_TRUE(hp.host.ends_with(".invalid") || hp.host.starts_with("127.")) << text;
  }
  EXPECT_EQ(SplitAddr(c.UdpServerAddr).port, 8099);
  EXPECT_TRUE(c.ServiceCaCert.empty());
  // The default record differs from the profile only by the embedded CA.
  EXPECT_EQ(c.ProxyCaCert, GetRes("certs/root.crt").value());
  EXPECT_TRUE(clientConfig{}.ProxyCaCert.empty());
}

TEST(ClientConfig, LocalServicesAreTheFixturePorts) {
  clientConfig c = LocalConfig();
  std::set<int> ports;
  for (const auto& [text, hp] : ServiceAddresses(c)) {
    if (text == c.DirectorCtrlUrl) continue;  // the fronts carry every control call
    EXPECT_EQ(hp.host, "127.0.0.1") << text;
    EXPECT_GE(hp.port, 28100) << text;
    EXPECT_LE(hp.port, 28199) << text;
    ports.insert(hp.port);
  }
  // The set merges repeats, so fronts may share a port, but each of these five must occur and no
  // other may.
  EXPECT_EQ(ports, (std::set<int>{28101, 28102, 28103, 28104, 28105}));
  for (const auto& m : SplitMeek(c)) EXPECT_EQ(m.host, UrlHost(c.DirectorCtrlUrl).host);
}

TEST(ClientConfig, LocalTrustMaterialMatchesItsKeys) {
  clientConfig c = LocalConfig();
  EXPECT_EQ(c.ProxyCaCert, ReadFile(kLocalCaCertFile));
  EXPECT_EQ(c.ServiceCaCert, c.ProxyCaCert);
  EXPECT_NE(c.ProxyCaCert, ProductionConfig().ProxyCaCert);

  // unique_ptr does not call its deleter on null, so a failed fopen reaches the ASSERT below
  // without an fclose.
  std::unique_ptr<FILE, decltype(&fclose)> cf(fopen(kLocalCaCertFile, "r"), fclose);
  std::unique_ptr<FILE, decltype(&fclose)> kf(fopen(kLocalCaKeyFile, "r"), fclose);
  ASSERT_TRUE(cf && kf);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(cf.get(), nullptr, nullptr, nullptr), X509_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_PrivateKey(kf.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  // X509_check_ca has other non-zero results for weaker kinds of CA evidence; 1 means an X.509 v3
  // certificate whose basic constraints say CA.
  EXPECT_EQ(X509_check_ca(cert.get()), 1);

  // The host key the client expects is the public half of the fixture's key.
  std::string cmd = std::string("ssh-keygen -y -f '") + kLocalSftpHostKeyFile + "'";
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(p);
  char line[512] = {};
  ASSERT_NE(fgets(line, sizeof line, p.get()), nullptr);
  std::string pub(line);
  // Keeps the key type and the key itself: the inner find locates the first space, the outer one
  // the next space or newline, so "ssh-ed25519 AAAA... name" loses its name.
  EXPECT_EQ(pub.substr(0, pub.find_first_of(" \n", pub.find(' ') + 1)), c.SftpHostKey);
}

}  // namespace
}  // namespace qv::quendarvale
