// DomainFilter: the domain list, whose domains (and the hosts under them) go
// through the tunnel when proxy-all is off.
//
// The list comes from the cache file the service last supplied or, failing
// that, from the list embedded in the client; one background task then asks
// the control service whether a newer list exists and, if so, downloads it
// into the cache file for the next start. The running filter keeps its list.
//
// List text (the embedded file, and the cache file's text once decrypted):
// LF lines (a CR before it dropped, lines over 64 KiB end the reading), each
// trimmed of spaces, CRs and LFs; the first non-empty line is the header
// "NAME:VERSION" (version 1 to 2^31-1); every later line that is neither
// empty nor begins with "#" is one entry, kept exactly as written. At least
// one entry is required.
//
// Cache file: TriDESEncrypt(hex(SHA-256(T)) + T, key), as the service writes
// it; the client stores the service's bytes unchanged and never encrypts the
// file itself. A download replaces the cache (new file beside it, renamed
// over it; folder 0755, file 0644) only once its bytes decrypt, pass the
// digest and parse, so a wrong page or a cut body never replaces a good one.
//
// IsDomainFilter is safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/result.h"
#include "common/http/download/download.h"

namespace qv::filter_network {

using DomainSet = std::unordered_set<std::string>;
using DomainSetPtr = std::shared_ptr<const DomainSet>;
// The embedded list's bytes.
using EmbeddedFunc = std::function<Result<std::string>()>;

struct DomainFilterOptions {
  // The 24-byte triple-DES key of the cache file (the service's).
  std::string Key;
  // The fetch of a newer list.
  download::Options Download;
};

// Parses a list text (behind its digest when digest), calling each once per
// entry in order; the header's version. Errors: "digest is error.", "error
// version format", "error version value", "error version".
Result<int32_t> parse_filter_file(std::string_view data, bool digest,
                                  const std::function<void(std::string_view entry)>& each);

class DomainFilter : public std::enable_shared_from_this<DomainFilter> {
 public:
  DomainFilter(std::string path, DomainFilterOptions options);
  DomainFilter(const DomainFilter&) = delete;
  DomainFilter& operator=(const DomainFilter&) = delete;

  // The cache file, decrypted and checked.
  Error LoadByDomainFile();
  // Parses data into a new list and installs it; a parse error is logged and
  // returned, a list without entries fails with "domains too little".
  Error LoadByDomainBytes(std::string_view data, bool digest);
  // The cache file, else the embedded list; every failure is logged.
  void Load(const EmbeddedFunc& embedded);

  void SwapDomains(DomainSetPtr set, int32_t version);
  // domain is listed exactly (case-sensitive). The caller walks the parent
  // domains.
  bool IsDomainFilter(std::string_view domain) const;
  // The current list; null before one is installed.
  DomainSetPtr GetDomains() const;
  // The installed list's version; 0 before one is installed.
  int32_t Version() const;

  // The one refresh of a run (see above).
  void Update();

 private:
  mutable std::mutex lock;
  DomainSetPtr domains;  // under lock
  const std::string domain_path;
  int32_t version = 0;   // under lock
  const DomainFilterOptions options_;
};

// Makes the process-wide filter (replacing any earlier one), loads its list
// and starts its Update in a task of its own.
std::shared_ptr<DomainFilter> NewDomainFilter(std::string path, const EmbeddedFunc& embedded,
                                              DomainFilterOptions options);
// The process-wide filter; null before NewDomainFilter.
std::shared_ptr<DomainFilter> GetDomainFilter();

}  // namespace qv::filter_network
