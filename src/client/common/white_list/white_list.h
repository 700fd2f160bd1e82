// WhiteList: the hosts whose connections always go direct.
//
// It starts from the built-in direct hosts, is refreshed once per run from
// the control service's white list, and keeps the last list the service
// sent in an encrypted cache file, so the next start begins from it:
//
//   file = TriDESEncrypt(hex(SHA-256(T)) + T, key)
//   T    = "VERSION:<n>\n" then one "<host>\n" per host, in no order
//
// Reading also takes CR LF line ends, white space round lines, blank lines
// and a header of any name before its ":". The file is replaced in one step
// (a new file beside it, renamed over it; folder 0755, file 0644), so a
// crash never leaves a damaged cache and no other user may rewrite which
// hosts bypass the tunnel.
//
// Matching is exact and case-sensitive on the normalised host (see
// getHostFromUrl). Installed sets are never changed, so a look-up holds the
// lock only for the exchange of a pointer and one hash look-up; look-ups are
// safe from any thread while the refresh runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"

namespace qv::white_list {

using HostSet = std::unordered_set<std::string>;
using HostSetPtr = std::shared_ptr<const HostSet>;

// The host part of a host text or URL, as written (not lower-cased), with
// its port when one is given and without user information: the text is
// trimmed, "http://" is put in front unless it begins with "http://",
// "https://" or "//", and the result is parsed as a URL. An empty text or one
// that does not parse gives the empty host.
std::string getHostFromUrl(std::string_view text);

class WhiteList : public std::enable_shared_from_this<WhiteList> {
 public:
  // path: the cache file; key: the 24-byte triple-DES key of that file.
  WhiteList(std::string path, std::string key);
  WhiteList(const WhiteList&) = delete;
  WhiteList& operator=(const WhiteList&) = delete;

  // Normalises every host into both the built-in and the current set (an
  // empty result included). Runs before the list is shared.
  void Init(const std::vector<std::string>& hosts);

  // The normalised host is in the current set.
  bool IsInWhiteList(std::string_view host) const;

  // The one refresh of a run: the cache file, then up to maxTry calls of the
  // control service, back to back; a newer list (plus the built-in hosts)
  // is installed and saved. Every failure is logged and leaves a usable
  // list.
  void Update();

  // Installs the cache file's hosts (exactly them) and returns its version.
  Result<int64_t> load();
  // Writes hosts with version as the cache file.
  Error save(const HostSet& hosts, int64_t version);
  void swap(HostSetPtr set);
  void appendOriginHost(HostSet& set) const;

  // The current set.
  HostSetPtr Hosts() const;

 private:
  HostSet originHosts;
  HostSetPtr whiteHosts;  // under lock
  const std::string whiteListFilePath;
  const int maxTry = 3;
  mutable std::mutex lock;
  const std::string key_;
};

// The process-wide list. The first call creates it (Init with hosts), starts
// its Update in a task of its own and returns it; later calls return it and
// ignore their arguments.
std::shared_ptr<WhiteList> NewWhiteList(const std::vector<std::string>& hosts, std::string path, std::string key);
// The process-wide list; null before NewWhiteList.
std::shared_ptr<WhiteList> GetWhiteList();

}  // namespace qv::white_list
