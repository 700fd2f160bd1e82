/*
 * Holds a set of domains for exact look-up and refreshes its file copy in the background. Raw text
 * goes through one parser into a fresh set, which is swapped in whole under a lock, so a failed
 * parse leaves the list in use untouched. Start-up tries the cache file, then the embedded text;
 * the update task runs the same decrypt and parse on a download, but only to decide whether it may
 * replace the cache file.
 */
#include "client/common/filter_network/filter_network.h"

#include <filesystem>
#include <optional>

#include "base/log.h"
#include "base/sync.h"
#include "common/ctrl/update/update.h"
#include "common/utils/crypto/crypto.h"
#include "common/utils/fileutils/fileutils.h"
#include "common/utils/listfile/listfile.h"
#include "platform/fs.h"

namespace qv::filter_network {

namespace {

std::mutex instance_mu;
std::shared_ptr<DomainFilter> instance;  // under instance_mu

// A parsed list that is not installed yet, which lets Update test a download without touching the
// running filter.
struct Parsed {
  DomainSetPtr set;
  int32_t version;
};

// A list text into a set; a parse error (not an empty list) is logged.
Result<Parsed> ParseList(std::string_view data, bool digest) {
  // A set keeps repeated entries once and loses their order.
  auto set = std::make_shared<DomainSet>();
  auto v = parse_filter_file(data, digest, [&](std::string_view e) { set->emplace(e); });
  if (!v) {
    log::Error("解析domain file出错");
    return Fail(v.error());
  }
  if (set->empty()) return Fail(Error::New("domains too little"));
  return Parsed{std::move(set), *v};
}

}  // namespace

Result<int32_t> parse_filter_file(std::string_view data, bool digest,
                                  const std::function<void(std::string_view entry)>& each) {
  std::string_view text = data;
  if (digest) {
    auto t = listfile::CheckDigest(data);
    if (!t) return Fail(t.error());
    text = *t;
  }
  // Stays empty until the header has been read, so it also marks which part of the text the scan
  // is in.
  std::optional<int64_t> version;
  Error err;
  listfile::ScanLines(text, [&](std::string_view raw) {
    std::string_view line = listfile::TrimSpaceCrLf(raw);
    if (!version) {
      // Only blank lines may come before the header; a line starting with "#" there is parsed as
      // the header and not skipped.
      if (line.empty()) return true;
      auto v = listfile::HeaderVersion(line, INT32_MIN, INT32_MAX);
      if (!v) {
        // Kept outside the lambda, whose bool result cannot carry the reason.
        err = v.error();
        return false;
      }
      version = *v;
      return true;
    }
    if (!line.empty() && !line.starts_with('#')) each(line);
    return true;
  });
  if (err) return Fail(err);
  // Catches a text without a header as well as version 0 or below. The check comes after the scan,
  // so each may already have received entries of a list that is refused here.
  if (!version || *version < 1) return Fail(Error::New("error version"));
  return static_cast<int32_t>(*version);
}

DomainFilter::DomainFilter(std::string path, DomainFilterOptions options)
    : domain_path(std::move(path)), options_(std::move(options)) {}

Error DomainFilter::LoadByDomainFile() {
  auto cipher = platform::ReadFile(domain_path);
  if (!cipher) return cipher.error();
  // The digest lies inside the encrypted text, so decryption has to come before the check.
  auto plain = crypto::TriDESDecrypt(*cipher, options_.Key);
  if (!plain) return plain.error();
  return LoadByDomainBytes(*plain, true);
}

Error DomainFilter::LoadByDomainBytes(std::string_view data, bool digest) {
  auto p = ParseList(data, digest);
  if (!p) return p.error();
  SwapDomains(std::move(p->set), p->version);
  return {};
}

void DomainFilter::Load(const EmbeddedFunc& embedded) {
  auto exists = fileutils::PathExists(domain_path);
  // A failed existence check is treated like a missing file and leads to the embedded list.
  if (exists && *exists) {
    // A file that cannot be read or used falls back to the embedded list.
    Error e = LoadByDomainFile();
    if (!e) return;
    log::Error(e.Is<SysError>() ? "加载domain失败!" : "domain解析失败!", {{"err", e}});
  }
  auto bytes = embedded ? embedded() : Result<std::string>(Fail(Error::New("no embedded list")));
  if (!bytes) {
    log::Error("cannot get domain bytes", {{"err", bytes.error()}});
    return;
  }
  // The embedded text carries no digest, hence false.
  if (Error e = LoadByDomainBytes(*bytes, false)) log::Error("embedded domain list unusable", {{"err", e}});
}

// Replaces the pointer and never edits the old set, so a caller still holding one from GetDomains
// can go on reading it.
void DomainFilter::SwapDomains(DomainSetPtr set, int32_t v) {
  std::lock_guard lk(lock);
  domains = std::move(set);
  version = v;
}

bool DomainFilter::IsDomainFilter(std::string_view domain) const {
  std::lock_guard lk(lock);
  // Heterogeneous look-up would need a transparent hash; the set holds
  // std::string keys.
  return domains && domains->contains(std::string(domain));
}

DomainSetPtr DomainFilter::GetDomains() const {
  std::lock_guard lk(lock);
  return domains;
}

int32_t DomainFilter::Version() const {
  std::lock_guard lk(lock);
  return version;
}

void DomainFilter::Update() {
  const int32_t cur = Version();
  auto check = ctrl::CheckPacDomainUpdate(cur);
  if (check.err) {
    log::Error("domain content update error", {{"err", check.err}});
    log::Debug("domain update info", {{"url", check.url}, {"cur_version", cur}});
    return;
  }
  if (!check.update) {
    log::Debug("domain data is newest");
    return;
  }
  auto body = download::Get(check.url, options_.Download);
  if (!body) {
    log::Error("download domain content error", {{"err", body.error()}});
    return;
  }
  // The cache is replaced only by a list that the next start can use.
  Error bad;
  if (auto plain = crypto::TriDESDecrypt(*body, options_.Key); !plain) {
    bad = plain.error();
  } else if (auto p = ParseList(*plain, true); !p) {
    bad = p.error();
  }
  if (bad) {
    log::Error("download domain content error", {{"err", bad}});
    return;
  }
  std::string dir = std::filesystem::path(domain_path).parent_path().string();
  // A folder that cannot be made fails the write below, which logs it.
  if (!dir.empty()) (void)fileutils::MkdirAll(dir, 0755);
  if (Error e = platform::ReplaceFile(domain_path, *body, 0644)) {
    log::Error("create domain file error", {{"err", e}});
    log::Debug("create domain file info", {{"domain_path", domain_path}});
  }
}

std::shared_ptr<DomainFilter> NewDomainFilter(std::string path, const EmbeddedFunc& embedded,
                                              DomainFilterOptions options) {
  auto f = std::make_shared<DomainFilter>(std::move(path), std::move(options));
  {
    std::lock_guard lk(instance_mu);
    // Published before the list is loaded: until Load installs one, another thread can get this
    // filter and IsDomainFilter answers false.
    instance = f;
  }
  f->Load(embedded);
  // The captured pointer keeps the filter alive until Update ends, even if a later call replaces
  // the instance.
  Spawn("domainfilter", [f] { f->Update(); });
  return f;
}

std::shared_ptr<DomainFilter> GetDomainFilter() {
  std::lock_guard lk(instance_mu);
  return instance;
}

}  // namespace qv::filter_network
