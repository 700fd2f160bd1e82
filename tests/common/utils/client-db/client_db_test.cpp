/*
 * Exercises the typed client records kept on top of the encrypted key and value store. Records are
 * encoded as JSON and saved as text entries, so a value passes through two layers of encoding
 * before it is encrypted. Tests save through one instance and read through a newly opened one,
 * which proves that the data went through the file. Others write a store file directly to feed in
 * damaged or older contents. The last test covers the shared instance, which is bound to a folder
 * by its first initialisation.
 */
#include "common/utils/client-db/client_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "fixtures/log_capture.h"
#include "fixtures/store_file.h"
#include "fixtures/files.h"
#include "fixtures/test_ca.h"

namespace qv::clientdb {
namespace {

namespace fs = std::filesystem;

class ClientDBTest : public ::testing::Test {
 protected:
  // Each call builds a new instance over the same folder and loads what is on disk. The result of
  // Reload is dropped because a missing file is normal here: the instance then starts empty.
  std::unique_ptr<ClientDB> Open(ClientDB::RandomSource random = {}) {
    auto db = std::make_unique<ClientDB>(appdata::NewFileAppData(dir_.string(), keys_), std::move(random));
    (void)db->Reload();
    return db;
  }
  std::string FilePath() const { return (dir_ / appdata::FileName()).string(); }
  void WriteStore(const std::string& plain) { fixtures::WriteBytes(FilePath(), fixtures::MakeStoreFile(plain, keys_)); }
  std::string StoredPlain() { return fixtures::StorePlain(fixtures::ReadBytes(FilePath()), keys_); }
  bool Logged(std::string_view text) { return log_.Contains(text); }

  // keys_ and dir_ are read by the helpers above, and dir_ takes its path from tmp_, so tmp_ must
  // stay declared before it.
  appdata::Keys keys_ = fixtures::DefaultStoreKeys();
  fixtures::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  fixtures::LogCapture log_;
};

TEST_F(ClientDBTest, ProxyAllIsOnlyTheTextOne) {
  auto db = Open();
  EXPECT_FALSE(db->GetProxyAll());
  // The ClientDB below takes ownership, while the plain pointer is kept to set and read raw
  // entries behind its back. It is valid only as long as raw lives.
  auto* engine = new appdata::AppData(dir_.string(), keys_);
  ClientDB raw{std::unique_ptr<appdata::AppData>(engine)};
  struct Case {
    const char* stored;
    bool want;
  } cases[] = {{"0", false}, {"1", true}, {"true", false}, {"11", false}};
  for (const auto& c : cases) {
    engine->Put("proxyAll", c.stored);
    EXPECT_EQ(raw.GetProxyAll(), c.want) << c.stored;
  }
  raw.SetProxyAll(true);
  EXPECT_EQ(engine->Get("proxyAll"), "1");
  raw.SetProxyAll(false);
  EXPECT_EQ(engine->Get("proxyAll"), "0");
}

TEST_F(ClientDBTest, RecordGetters) {
  auto db = Open();
  EXPECT_EQ(db->GetUser().error().Text(), "found no value");
  EXPECT_EQ(db->GetDeivce().error().Text(), "found no value");
  EXPECT_EQ(db->GetUserProxyInfo().error().Text(), "found no value");

  // Saving nullopt stores a default record instead of removing the entry, so the getter now finds
  // a value where it reported none before.
  db->SaveUser(std::nullopt);
  auto empty = db->GetUser();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(json::Encode(*empty).value(), json::Encode(path::RegUser{}).value());

  path::RegDevice dev;
  dev.DevId = "d<1>";
  dev.CtrlCookie = "c1";
  dev.Status = 1;
  db->SaveDevice(dev);
  auto again = Open();
  auto got = again->GetDeivce();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->DevId, "d<1>");
  EXPECT_EQ(got->Status, 1);
  // The "<" is escaped when the record is encoded, and the backslash and quotes are escaped again
  // when that text becomes a string in the store, hence the doubled backslashes.
  EXPECT_NE(StoredPlain().find(R"("device":"{\"dev_id\":\"d\\u003c1\\u003e\")"), std::string::npos);

  path::ProxyList list;
  list.Proxies = std::vector<path::ProxyInfo>{path::ProxyInfo{"1.2.3.4:1", "{}", "meek", 0, "n", "", ""}};
  list.At = 5;
  // The user and device lists are separate entries: cleaning the user's list below leaves the
  // device's list in place.
  again->SaveUserProxyInfo(list);
  again->SaveDeviceProxyInfo(list);
  EXPECT_EQ(again->GetUserProxyInfo()->Proxies->at(0).Addr, "1.2.3.4:1");
  again->CleanUserProxyInfo();
  again->CleanDevice();
  EXPECT_FALSE(again->GetUserProxyInfo().has_value());
  EXPECT_EQ(again->GetDeviceProxyInfo()->At, 5);
  EXPECT_FALSE(again->GetDeivce().has_value());

  // Both entries are valid texts for the store, so it loads; the damage appears only when a getter
  // decodes the record, here a number where a text belongs and something that is not JSON.
  WriteStore(R"({"user":"{\"username\":5}","device":"not json"})" "\n");
  auto damaged = Open();
  EXPECT_TRUE(damaged->GetUser().error().Is<json::DecodeError>());
  EXPECT_FALSE(damaged->GetDeivce().has_value());
}

TEST_F(ClientDBTest, TextEntries) {
  auto db = Open();
  EXPECT_EQ(db->GetPartner(), "");
  EXPECT_FALSE(db->GetLocale().has_value());
  EXPECT_FALSE(db->GetDevName().has_value());
  EXPECT_EQ(db->GetSystemVersion(), "");
  db->SaveParnter("p1");
  // An empty locale counts as stored and comes back as an empty text, unlike an absent one, which
  // gives nullopt.
  db->SetLocale("");
  db->SetDevName("pc");
  db->SaveSystemVersion("10");
  auto again = Open();
  EXPECT_EQ(again->GetPartner(), "p1");
  EXPECT_EQ(again->GetLocale(), "");  // stored, even empty
  EXPECT_EQ(again->GetDevName(), "pc");
  EXPECT_EQ(again->GetSystemVersion(), "10");
  again->Clean();
  EXPECT_EQ(StoredPlain(), "{\"VERSION\":\"1.0.4\"}\n");
}

TEST_F(ClientDBTest, ClientIDIsDrawnOnceAndKept) {
  auto db = Open();
  std::string id = db->ClientID();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << id;
  EXPECT_EQ(db->ClientID(), id);
  EXPECT_EQ(Open()->ClientID(), id);

  // Removing the file makes the next Open start without a stored ID, so it has to ask its random
  // source.
  fs::remove(FilePath());
  int calls = 0;
  auto failing = Open([&](uint8_t*, size_t) {
    ++calls;
    return false;
  });
  // When the random source fails, the caller gets the all-zero ID, but it is not stored: keeping
  // it would fix that ID for good.
  EXPECT_EQ(failing->ClientID(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(failing->ClientID(), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(calls, 2);  // nothing stored, so each call tries again
  EXPECT_FALSE(fs::exists(FilePath()));

  auto fixed = Open([](uint8_t* out, size_t n) {
    // The factor 17 gives 0x00, 0x11, up to 0xFF for byte 15, so the ID shows each byte in its
    // place. No version bits are set: the third group stays 6677.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 17);
    return true;
  });
  EXPECT_EQ(fixed->ClientID(), "00112233-4455-6677-8899-AABBCCDDEEFF");
}

TEST_F(ClientDBTest, MigratesVersion103Stores) {
  const std::string old_device =
      R"({"DeviceId":"d1","RegTime":5,"CtrlCookie":{"Type":"device_c","Value":"c1"},)"
      R"("ProxyCookie":{"Type":"device_c","Value":"p1"},"Region":"r","ExpTime":6,"DevName":"pc","Status":1})";
  const std::string old_user =
      R"({"username":"someone","DEVICEID":"d1","RefCode":"r","CtrlCookie":{"type":"user_c","value":"uc"},)"
      R"("ProxyCookie":{"Value":"up"},"Category":1,"Confirm":1,"ExpireAt":"2030-01-01T00:00:00Z"})";
  // The writer escapes the two records, because the store holds them as text values and not as
  // nested objects.
  json::Writer w;
  w.BeginObject();
  w.Key("VERSION");
  w.String("1.0.3");
  w.Key("device");
  w.String(old_device);
  w.Key("user");
  w.String(old_user);
  w.EndObject();
  WriteStore(std::move(w).Take() + "\n");

  auto db = Open();
  // Loading alone does not convert anything; this call decodes the old records and saves them in
  // the new form.
  db->VersionPatch();
  auto dev = db->GetDeivce().value();
  // The ID, the cookie values and the device name carry over. The old status 1 becomes 0, and the
  // registration time is reset to the zero time instead of being converted.
  EXPECT_EQ(json::Encode(dev).value(),
            R"({"dev_id":"d1","user_id":0,"ctrl_cookie":"c1","proxy_cookie":"p1","dev_name":"pc","status":0,)"
            R"("register_at":"0001-01-01T00:00:00Z","auth_at":"0001-01-01T00:00:00Z"})");
  auto user = db->GetUser().value();
  // The old name "someone" and the expiry date are not taken over, while the device ID, the
  // cookies and the reference code are.
  EXPECT_EQ(user.Username, "");
  EXPECT_EQ(user.DevId, "d1");
  EXPECT_EQ(user.CtrlCookie, "uc");
  EXPECT_EQ(user.ProxyCookie, "up");
  EXPECT_EQ(user.Refcode, "r");
  EXPECT_TRUE(user.ExpireAt.IsZero());
  EXPECT_NE(StoredPlain().find(R"("VERSION":"1.0.4")"), std::string::npos);
}

// The device entry is an array where an object is expected. The file must stay as it was, version
// 1.0.3 included, since a raised version would mark the unconverted records as current.
TEST_F(ClientDBTest, UndecodableVersion103StoreIsLeftForTheNextStart) {
  const std::string plain = "{\"VERSION\":\"1.0.3\",\"device\":\"[]\"}\n";
  WriteStore(plain);
  auto db = Open();
  db->VersionPatch();
  EXPECT_TRUE(Logged("get v103 device error."));
  EXPECT_EQ(StoredPlain(), plain);
}

TEST_F(ClientDBTest, ProcessWideInstance) {
  // The shared instance works before it is given a file, but what is saved then is gone after
  // initialisation, as the empty partner below shows.
  GetClientDB().SaveParnter("lost");
  path::RegUser user;
  user.Username = "u";
  {
    auto seed = Open();
    seed->SaveUser(user);
  }
  ClientDB& db = InitClientDBByFile(dir_.string(), keys_);
  EXPECT_EQ(&db, &GetClientDB());
  EXPECT_EQ(db.GetPartner(), "");
  EXPECT_EQ(db.GetUser()->Username, "u");
  fs::path other = dir_ / "other";
  fs::create_directories(other);
  // A second initialisation with another folder is ignored and returns the same instance; the save
  // that follows leaves the other folder empty.
  EXPECT_EQ(&InitClientDBByFile(other.string(), keys_), &db);
  db.SaveParnter("p");
  EXPECT_TRUE(fs::is_empty(other));
}

}  // namespace
}  // namespace qv::clientdb
