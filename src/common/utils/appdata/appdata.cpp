/*
 * Keeps a string map in memory and mirrors it to one encrypted file. Put, Del and Clean change the
 * map and then call SaveLocked under the same lock, which encodes the whole map and replaces the
 * file. Load goes the other way: it reads, decrypts and checks the file, and swaps the map in only
 * when all of that worked. An empty folder turns both directions into no-ops.
 */
#include "common/utils/appdata/appdata.h"

#include "base/fmt.h"
#include "base/json/codec.h"
#include "base/log.h"
#include "base/result.h"
#include "common/utils/crypto/crypto.h"
#include "common/utils/fileutils/fileutils.h"
#include "platform/fs.h"

namespace qv::appdata {

namespace {

using Map = std::map<std::string, std::string, std::less<>>;

// The hash text is 64 characters, a multiple of the 8-byte cipher block, so padding adds a full
// block: 64 + 8 = 72.
constexpr size_t kDigestBlock = 72;

Result<std::string> Encode(const Map& data, const Keys& keys) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : data) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  std::string plain = std::move(w).Take() + "\n";
  auto digest = crypto::TriDESEncrypt(crypto::Sha256(plain), keys.digest);
  if (!digest) return Fail(Error::New("appdata digest encrypt error: " + digest.error().Text()));
  auto body = crypto::TriDESEncrypt(plain, keys.data);
  if (!body) return Fail(Error::New("appdata encrypt error: " + body.error().Text()));
  return *digest + *body;
}

Result<Map> Decode(std::string_view content, const Keys& keys) {
  // Also guards the substr calls below: with 71 bytes, substr(72) would throw.
  if (content.size() < kDigestBlock) return Fail(Error::New(Sprintf("appdata length %d error", content.size())));
  auto digest = crypto::TriDESDecrypt(content.substr(0, kDigestBlock), keys.digest);
  if (!digest) return Fail(Error::New("appdata digest decrypt error: " + digest.error().Text()));
  auto plain = crypto::TriDESDecrypt(content.substr(kDigestBlock), keys.data);
  if (!plain) return Fail(Error::New("appdata decrypt error: " + plain.error().Text()));
  // The hash covers the plaintext with its final newline, so it can be checked only after both
  // blocks are decrypted, and it is checked before any JSON is parsed.
  if (crypto::Sha256(*plain) != *digest) return Fail(Error::New("appdata may be modified."));
  std::map<std::string, std::string> data;
  Error err = json::DecodeFirst(*plain, data);
  // An end-of-input error is tolerated, and whatever was decoded up to then is kept.
  if (err && !IsEof(err)) return Fail(Error::New("appdata decrypt error: " + err.Text()));
  return Map(data.begin(), data.end());
}

}  // namespace

std::string FileName() { return "." + crypto::Sha1("EZNFUQS.NRSWWU.NQTOTKXH.TEMQ"); }

AppData::AppData(std::string folder, Keys keys) : folder_(std::move(folder)), keys_(std::move(keys)) {}

std::string AppData::FilePath() const { return folder_.empty() ? std::string() : folder_ + "/" + FileName(); }

std::optional<std::string> AppData::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

void AppData::Put(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  data_.insert_or_assign(std::string(key), std::string(value));
  SaveLocked();
}

void AppData::Del(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = data_.find(key); it != data_.end()) data_.erase(it);
  // Saves even when the key was absent, which gives an earlier failed write another try.
  SaveLocked();
}

void AppData::Clean() {
  std::lock_guard lock(mu_);
  data_.clear();
  // For a file store this puts "VERSION" back into the map; a memory-only store stays empty.
  SaveLocked();
}

std::string AppData::GetVersion() {
  std::lock_guard lock(mu_);
  auto it = data_.find(kVersionKey);
  return it == data_.end() ? std::string() : it->second;
}

Error AppData::Save() {
  std::lock_guard lock(mu_);
  return SaveLocked();
}

// The caller must hold mu_, which is not recursive: calling Save from a method that already holds
// it would deadlock.
Error AppData::SaveLocked() {
  if (folder_.empty()) return {};
  std::string path = FilePath();
  if (Error e = fileutils::SetFileHidden(path)) log::Error("cannot set appdata file hidden", {{"err", e}});
  // This changes the map in memory too, so after the first save GetVersion no longer tells which
  // version the file was loaded with.
  data_.insert_or_assign(std::string(kVersionKey), std::string(kVersion));
  // Encoded before any file is touched, so a failure leaves the old store.
  auto content = Encode(data_, keys_);
  if (!content) {
    log::Error("appdata serialize error", {{"err", content.error()}});
    return content.error();
  }
  if (Error e = platform::ReplaceFile(path, *content, 0600)) {
    log::Error("appdata write error", {{"err", e}});
    return e;
  }
  return {};
}

Error AppData::Load() {
  if (folder_.empty()) return {};
  std::lock_guard lock(mu_);
  auto content = platform::ReadFile(FilePath(), kMaxFileSize);
  if (!content) return content.error();
  auto data = Decode(*content, keys_);
  if (!data) return data.error();
  auto it = data->find(kVersionKey);
  std::string file_version = it == data->end() ? std::string() : it->second;
  // A different version is only logged; the data is still taken with its old "VERSION", which lets
  // a caller detect and migrate it.
  if (file_version != kVersion) {
    // The file's value is outside text: a field, never part of the message.
    log::Info("version doest not match.", {{"cur version", kVersion}, {"file version", file_version}});
  }
  // Replaces the whole map, so entries that never reached the file are lost.
  data_ = std::move(*data);
  return {};
}

std::unique_ptr<AppData> NewMemAppData() {
  log::Debug("NewMemAppData");
  return std::make_unique<AppData>(std::string(), Keys{});
}

std::unique_ptr<AppData> NewFileAppData(std::string folder, Keys keys) {
  log::Debug("NewFileAppData");
  return std::make_unique<AppData>(std::move(folder), std::move(keys));
}

}  // namespace qv::appdata
