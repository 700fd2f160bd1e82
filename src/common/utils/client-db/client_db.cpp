/*
 * Maps typed client settings and records onto text entries of one AppData. Plain settings are
 * stored as they are, while devices, users and proxy lists pass through JSON in SaveRecord and
 * GetRecord. GetClientDB returns a memory-only instance until InitClientDBByFile has loaded the
 * file store and published its pointer. A store of version "1.0.3" is then rewritten in the
 * current record layouts, which has to happen before anything else saves to it.
 */
#include "common/utils/client-db/client_db.h"

#include <openssl/rand.h>

#include <atomic>
#include <cerrno>

#include "base/log.h"

namespace qv::clientdb {

namespace {

// These strings are the entry names inside the store file; changing one would make values saved
// under the old name unreachable.
constexpr std::string_view kProxyAll = "proxyAll";
constexpr std::string_view kDevice = "device";
constexpr std::string_view kUser = "user";
constexpr std::string_view kPartner = "partner";
constexpr std::string_view kLocale = "locale";
constexpr std::string_view kDevName = "devName";
constexpr std::string_view kUuid = "uuid";
constexpr std::string_view kSystemVersion = "system_version";
constexpr std::string_view kDeviceProxyList = "deviceProxyList";
constexpr std::string_view kUserProxyList = "userProxyList";

constexpr std::string_view kZeroID = "00000000-0000-0000-0000-000000000000";

bool SystemRandom(uint8_t* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

// Writes two digits per byte, high half first, so 0x0A gives "0A" and the length is always 2 * n.
std::string HexUpper(const uint8_t* b, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

}  // namespace

ClientDB::ClientDB(std::unique_ptr<appdata::AppData> engine, RandomSource random)
    : engine_(std::move(engine)), random_(random ? std::move(random) : RandomSource(SystemRandom)) {}

template <class T>
Result<T> ClientDB::GetRecord(std::string_view key) {
  auto text = engine_->Get(key);
  if (!text) return Fail(Error::New("found no value"));
  T record{};
  if (Error e = json::Decode(*text, record)) return Fail(e);
  return record;
}

template <class T>
void ClientDB::SaveRecord(std::string_view key, const T& record) {
  auto text = json::Encode(record);
  // On an encoding failure the earlier value under key stays in place.
  if (!text) return;
  engine_->Put(key, *text);
}

void ClientDB::SaveDevice(const std::optional<path::RegDevice>& device) { SaveRecord(kDevice, device); }
Result<path::RegDevice> ClientDB::GetDeivce() { return GetRecord<path::RegDevice>(kDevice); }
void ClientDB::CleanDevice() { engine_->Del(kDevice); }

void ClientDB::SaveUser(const std::optional<path::RegUser>& user) { SaveRecord(kUser, user); }
Result<path::RegUser> ClientDB::GetUser() { return GetRecord<path::RegUser>(kUser); }
void ClientDB::CleanUser() { engine_->Del(kUser); }

void ClientDB::SaveParnter(std::string_view partner) { engine_->Put(kPartner, partner); }
std::string ClientDB::GetPartner() { return engine_->Get(kPartner).value_or(""); }

void ClientDB::SetLocale(std::string_view locale) { engine_->Put(kLocale, locale); }
std::optional<std::string> ClientDB::GetLocale() { return engine_->Get(kLocale); }

void ClientDB::SetDevName(std::string_view name) { engine_->Put(kDevName, name); }
std::optional<std::string> ClientDB::GetDevName() { return engine_->Get(kDevName); }

void ClientDB::SetProxyAll(bool on) {
  log::Debug("SetProxyAll", {{"proxyAll", on}});
  engine_->Put(kProxyAll, on ? "1" : "0");
}

bool ClientDB::GetProxyAll() {
  // A missing entry is an empty optional, which compares unequal to "1" and so reads as off.
  bool on = engine_->Get(kProxyAll) == "1";
  log::Debug("GetProxyAll", {{"proxyAll", on}});
  return on;
}

void ClientDB::SaveSystemVersion(std::string_view version) { engine_->Put(kSystemVersion, version); }
std::string ClientDB::GetSystemVersion() { return engine_->Get(kSystemVersion).value_or(""); }

void ClientDB::SaveDeviceProxyInfo(const path::ProxyList& list) { SaveRecord(kDeviceProxyList, list); }
void ClientDB::SaveUserProxyInfo(const path::ProxyList& list) { SaveRecord(kUserProxyList, list); }
Result<path::ProxyList> ClientDB::GetDeviceProxyInfo() { return GetRecord<path::ProxyList>(kDeviceProxyList); }
Result<path::ProxyList> ClientDB::GetUserProxyInfo() { return GetRecord<path::ProxyList>(kUserProxyList); }
void ClientDB::CleanDeviceProxyInfo() { engine_->Del(kDeviceProxyList); }
void ClientDB::CleanUserProxyInfo() { engine_->Del(kUserProxyList); }

std::string ClientDB::ClientID() {
  // Held across lookup, draw and Put: the engine locks each call separately, so two first callers
  // could otherwise return different ids.
  std::lock_guard lock(id_mu_);
  if (auto id = engine_->Get(kUuid)) return *id;
  uint8_t b[16];
  // Since the zero id is not stored, the next call draws again.
  if (!random_(b, sizeof b)) return std::string(kZeroID);
  // The groups take 4, 2, 2, 2 and 6 bytes from offsets 0, 4, 6, 8 and 10: 32 digits and 4 dashes.
  std::string id = HexUpper(b, 4) + "-" + HexUpper(b + 4, 2) + "-" + HexUpper(b + 6, 2) + "-" + HexUpper(b + 8, 2) +
                   "-" + HexUpper(b + 10, 6);
  engine_->Put(kUuid, id);
  return id;
}

void ClientDB::Clean() { engine_->Clean(); }
Error ClientDB::Reload() { return engine_->Reload(); }

// The old layouts sit under the same keys as the current ones, so only the store's version tells
// which getter fits.
Result<V103RegDevice> ClientDB::GetV103Device() { return GetRecord<V103RegDevice>(kDevice); }
Result<V103RegUser> ClientDB::GetV103User() { return GetRecord<V103RegUser>(kUser); }

void ClientDB::VersionPatch() {
  // The version must be read before any setter runs, because every save to the file sets it to the
  // current one. For the same reason a migrated store does not match here at the next start.
  if (engine_->GetVersion() == "1.0.3") Version103Patch();
}

// Carries over what identifies the device and the account; the service's
// records fill the rest at the next sign-in.
void ClientDB::Version103Patch() {
  if (auto old = GetV103Device()) {
    path::RegDevice dev;
    dev.DevId = old->DeviceId;
    // The old layout held a whole cookie object; the current record takes only its value.
    dev.CtrlCookie = old->CtrlCookie.Value;
    dev.ProxyCookie = old->ProxyCookie.Value;
    dev.DevName = old->DevName;
    // Overwrites the entry that was just read, so everything needed from the old record is copied
    // first.
    SaveDevice(dev);
  } else {
    log::Error("get v103 device error.", {{"err", old.error()}});
  }
  auto old_user = GetV103User();
  // A failed device read does not stop the user's migration; a missing or unreadable user record
  // ends it without a log entry.
  if (!old_user) return;
  path::RegUser user;
  user.DevId = old_user->DeviceId;
  user.CtrlCookie = old_user->CtrlCookie.Value;
  user.ProxyCookie = old_user->ProxyCookie.Value;
  user.Refcode = old_user->RefCode;
  SaveUser(user);
}

namespace {

// Points to the static instance inside InitClientDBByFile and owns nothing; null means the memory
// store is in use.
std::atomic<ClientDB*> g_file_db{nullptr};
std::once_flag g_init_once;

ClientDB& MemoryDB() {
  static ClientDB db(appdata::NewMemAppData());
  return db;
}

}  // namespace

ClientDB& GetClientDB() {
  // Pairs with the release store in InitClientDBByFile, so a task that sees the pointer also sees
  // the loaded data.
  ClientDB* db = g_file_db.load(std::memory_order_acquire);
  // A reference taken before the switch keeps pointing at the memory store, whose entries are not
  // carried over to the file store.
  return db ? *db : MemoryDB();
}

ClientDB& InitClientDBByFile(const std::string& folder, const appdata::Keys& keys) {
  // Concurrent callers wait here until the first one has finished loading and migrating.
  std::call_once(g_init_once, [&] {
    // Kept for the life of the process: tasks may use it until the end.
    static ClientDB db(appdata::NewFileAppData(folder, keys));
    // A first start has no file yet; anything else leaves the defaults in
    // use and must be seen.
    if (Error e = db.Reload(); e && !(e.As<SysError>() && e.As<SysError>()->code() == ENOENT))
      log::Error("cannot load the client store", {{"err", e}});
    g_file_db.store(&db, std::memory_order_release);
    // Must follow Reload, since the version it tests comes from the file; after a failed load that
    // version is "" and nothing is migrated.
    db.VersionPatch();
  });
  return GetClientDB();
}

}  // namespace qv::clientdb
