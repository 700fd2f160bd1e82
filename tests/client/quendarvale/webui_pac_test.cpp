// test-labels: peers
// The dashboard's PAC text run by a real JavaScript engine (node's vm) with
// small stand-ins for the PAC helpers, so no browser ever connects to the
// private ranges the table names.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client/quendarvale/webui.h"
#include "fixtures/temp_dir.h"
#include "platform/process.h"

namespace qv::quendarvale {
namespace {

// isInNet records every argument that is not an IPv4 literal: a real
// browser would look that name up.
constexpr char kHarness[] = R"JS(
const vm = require('vm');
const fs = require('fs');
function ip4(s) {
  const p = s.split('.');
  if (p.length !== 4) return null;
  let n = 0;
  for (const x of p) {
    if (!/^[0-9]{1,3}$/.test(x) || +x > 255) return null;
    n = n * 256 + Number(x);
  }
  return n;
}
const lookedUp = [];
const ctx = {
  isPlainHostName: (h) => h.indexOf('.') < 0,
  shExpMatch: (s, p) => new RegExp('^' + p.replace(/[.+^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*').replace(/\?/g, '.') + '$').test(s),
  isInNet: (h, pat, mask) => {
    const a = ip4(h);
    if (a === null) { lookedUp.push(h); return false; }
    const m = ip4(mask);
    return (((a & m) >>> 0) === ((ip4(pat) & m) >>> 0));
  },
  dnsResolve: (h) => { lookedUp.push(h); return null; },
};
vm.createContext(ctx);
vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), ctx);
for (const h of process.argv.slice(3)) console.log(h + '\t' + ctx.FindProxyForURL('http://' + h + '/', h));
console.log('lookups\t' + lookedUp.join(','));
)JS";

TEST(PacText, TruthTable) {
  // The answer for a host that is not local: the proxy first, and a direct connection if the proxy
  // cannot be reached.
  const std::string proxy = "PROXY 127.0.0.1:19180; DIRECT";
  const std::map<std::string, std::string> want = {
      {"localhost", "DIRECT"},
      {"intranet", "DIRECT"},
      {"printer.local", "DIRECT"},
      {"a.b.local", "DIRECT"},
      {"10.1.2.3", "DIRECT"},
      {"10.255.255.255", "DIRECT"},
      {"172.16.0.0", "DIRECT"},
      {"172.31.0.1", "DIRECT"},
      {"192.168.1.1", "DIRECT"},
      {"127.0.0.1", "DIRECT"},
      {"127.0.0.255", "DIRECT"},
      {"127.0.1.1", proxy},
      {"172.32.0.1", proxy},
      {"172.15.255.255", proxy},
      {"192.169.0.1", proxy},
      {"11.0.0.1", proxy},
      {"198.51.100.7", proxy},
      {"example.com", proxy},
      {"www.example.org", proxy},
      {"local.example.com", proxy},
      {"printer.local.example", proxy},
      {"10.example.com", proxy},
      {"192.168.1.1.example", proxy},
  };
  fixtures::TempDir tmp("pac");
  // The harness reads the PAC file from process.argv[2] and the hosts from index 3 on, so the
  // order here is fixed: node, harness, PAC text, hosts.
  std::vector<std::string> argv = {"node", tmp.Write("harness.js", kHarness),
                                   tmp.Write("proxy.pac", PacText("127.0.0.1:19180"))};
  for (const auto& [host, _] : want) argv.push_back(host);
  platform::RunOptions options;
  options.search_path = true;
  options.stderr_to = platform::RunOptions::Stderr::kCapture;
  auto r = platform::Run(argv, options);
  ASSERT_TRUE(r) << r.error().Text();
  // Two failures are kept apart: the check above is for a process that could not be run, this one
  // for a script that ended with a nonzero exit, whose output then explains it.
  ASSERT_FALSE(r->exit) << r->output;
  std::map<std::string, std::string> got;
  std::istringstream in(r->output);
  std::string line;
  while (std::getline(in, line)) {
    // The harness writes host, tab, answer. A line without a tab is not a result and is passed
    // over.
    size_t tab = line.find('\t');
    if (tab != std::string::npos) got[line.substr(0, tab)] = line.substr(tab + 1);
  }
  EXPECT_EQ(got["lookups"], "") << "names reached isInNet";
  // The lookups line is not a host. It has to leave the map before the comparison of whole maps,
  // which also catches a host that is missing or extra.
  got.erase("lookups");
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qv::quendarvale
