/*
 * Keeps a set of hosts and answers whether a given host text is in it. The built-in hosts fill the
 * set first; the update task then installs the cached hosts and, when the service has a newer
 * list, that list merged with the built-in hosts, which it also saves. Once the list is shared, an
 * install only exchanges a pointer under the lock, so readers keep the set they hold.
 */
#include "client/common/white_list/white_list.h"

#include <boost/url/parse.hpp>

#include <filesystem>

#include "base/log.h"
#include "base/sync.h"
#include "common/ctrl/proxy/proxy.h"
#include "common/utils/crypto/crypto.h"
#include "common/utils/fileutils/fileutils.h"
#include "common/utils/listfile/listfile.h"
#include "platform/fs.h"

namespace qv::white_list {

namespace {

// Held through the whole of NewWhiteList, so two first calls at once cannot create two lists or
// start two updates.
std::mutex instance_mu;
std::shared_ptr<WhiteList> instance;  // under instance_mu

}  // namespace

std::string getHostFromUrl(std::string_view text) {
  std::string s(listfile::TrimSpace(text));
  if (s.empty()) return "";
  // Without the prefix a bare host with a port is misread: in "example.com:443" the parser would
  // take "example.com" as the scheme.
  if (!s.starts_with("http://") && !s.starts_with("https://") && !s.starts_with("//")) s = "http://" + s;
  auto u = boost::urls::parse_uri_reference(s);
  if (!u) return "";
  return std::string(u->encoded_host_and_port());
}

WhiteList::WhiteList(std::string path, std::string key)
    : whiteHosts(std::make_shared<HostSet>()), whiteListFilePath(std::move(path)), key_(std::move(key)) {}

void WhiteList::Init(const std::vector<std::string>& hosts) {
  auto set = std::make_shared<HostSet>();
  for (const auto& h : hosts) {
    std::string host = getHostFromUrl(h);
    originHosts.insert(host);
    set->insert(std::move(host));
  }
  whiteHosts = std::move(set);
}

bool WhiteList::IsInWhiteList(std::string_view host) const {
  // Normalised before locking, so parsing never holds up a swap.
  std::string h = getHostFromUrl(host);
  std::lock_guard lk(lock);
  return whiteHosts->contains(h);
}

HostSetPtr WhiteList::Hosts() const {
  std::lock_guard lk(lock);
  return whiteHosts;
}

void WhiteList::swap(HostSetPtr set) {
  std::lock_guard lk(lock);
  whiteHosts = std::move(set);
}

void WhiteList::appendOriginHost(HostSet& set) const { set.insert(originHosts.begin(), originHosts.end()); }

// Builds the new set aside and installs it as the last step, so a failure on the way leaves the
// current set in use.
Result<int64_t> WhiteList::load() {
  auto cipher = platform::ReadFile(whiteListFilePath);
  if (!cipher) {
    log::Error("load whitelist error", {{"err", cipher.error()}});
    return Fail(cipher.error());
  }
  auto plain = crypto::TriDESDecrypt(*cipher, key_);
  if (!plain) {
    log::Error("decript whitelist error", {{"err", plain.error()}});
    return Fail(plain.error());
  }
  auto text = listfile::CheckDigest(*plain);
  if (!text) return Fail(text.error());

  std::optional<int64_t> version;
  Error err;
  auto set = std::make_shared<HostSet>();
  listfile::ScanLines(*text, [&](std::string_view raw) {
    std::string_view line = listfile::TrimSpace(raw);
    if (line.empty()) return true;
    // The first non-blank line is the header; a set version marks it as read, and err carries a
    // bad header's error out of the lambda.
    if (!version) {
      auto v = listfile::HeaderVersion(line, INT64_MIN, INT64_MAX);
      if (!v) {
        err = v.error();
        return false;
      }
      version = *v;
      return true;
    }
    if (std::string host = getHostFromUrl(line); !host.empty()) set->insert(std::move(host));
    return true;
  });
  if (err) return Fail(err);
  // A text without a header line ends here too, as version is then unset.
  if (!version || *version < 1) return Fail(Error::New("error version"));
  swap(std::move(set));
  return *version;
}

Error WhiteList::save(const HostSet& hosts, int64_t version) {
  std::string text = "VERSION:" + std::to_string(version) + "\n";
  for (const auto& h : hosts) text += h + "\n";
  // The digest covers the header as well as the hosts, so it also vouches for the version.
  auto cipher = crypto::TriDESEncrypt(crypto::Sha256(text) + text, key_);
  if (!cipher) {
    log::Error("crypt error", {{"err", cipher.error()}});
    return cipher.error();
  }
  std::string dir = std::filesystem::path(whiteListFilePath).parent_path().string();
  if (!dir.empty()) {
    if (Error e = fileutils::MkdirAll(dir, 0755)) {
      log::Error("create directory error", {{"path", dir}});
      return e;
    }
  }
  if (Error e = platform::ReplaceFile(whiteListFilePath, *cipher, 0644)) {
    log::Error("write file error", {{"outfile", whiteListFilePath}, {"err", e}});
    return e;
  }
  return {};
}

void WhiteList::Update() {
  // Stays 0 when no cache loads; load refuses versions below 1, so 0 cannot be a cached one.
  int64_t version = 0;
  if (auto v = load()) {
    version = *v;
  } else {
    log::Error("cannot get whitelist", {{"err", v.error()}});
  }
  // Only a failed call leads to another try; either kind of reply ends the update.
  for (int i = 0; i < maxTry; ++i) {
    auto reply = ctrl::DirectorWhiteList(version);
    if (!reply) {
      log::Error("get white list from network", {{"err", reply.error()}});
      continue;
    }
    if (!reply->NeedUpdate) {
      log::Debug("current white list is newest");
      return;
    }
    auto set = std::make_shared<HostSet>();
    for (const auto& h : reply->Hosts.value_or(std::vector<std::string>{})) set->insert(getHostFromUrl(h));
    // Must precede swap, since readers share an installed set. The same set is saved, so the cache
    // includes the built-in hosts, which load does not add itself.
    appendOriginHost(*set);
    swap(set);
    // The new set stays installed even if each save fails.
    for (int j = 0; j < maxTry; ++j) {
      Error e = save(*set, reply->Version);
      if (!e) break;
      log::Error("cannot save whitelist", {{"err", e}});
    }
    return;
  }
}

std::shared_ptr<WhiteList> NewWhiteList(const std::vector<std::string>& hosts, std::string path, std::string key) {
  std::lock_guard lk(instance_mu);
  if (instance) return instance;
  auto w = std::make_shared<WhiteList>(std::move(path), std::move(key));
  w->Init(hosts);
  instance = w;
  // The task's own pointer keeps the list alive until Update returns.
  Spawn("whitelist", [w] { w->Update(); });
  return w;
}

std::shared_ptr<WhiteList> GetWhiteList() {
  std::lock_guard lk(instance_mu);
  return instance;
}

}  // namespace qv::white_list
