// The local store's file reader on arbitrary files and on a sound file with
// bytes changed or cut off: a file is taken whole or not at all. A refused
// file leaves the map as it was; an accepted changed file holds exactly what
// was written.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "common/utils/appdata/appdata.h"
#include "fixtures/temp_dir.h"
#include "fuzz/fuzz_input.h"

namespace {

namespace appdata = qv::appdata;

constexpr char kProbe[] = "probe-not-in-any-file";
const appdata::Keys kKeys{"0123456789abcdefghijklmn", "ABCDEFGHIJKLMNOPQRSTUVWX"};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string Printable(std::string s) {
  for (char& c : s) c = static_cast<char>(' ' + static_cast<uint8_t>(c) % 95);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qv::fixtures::TempDir dir("store-fuzz");
  const std::string folder = dir.path().string();
  const std::string file = folder + "/" + appdata::FileName();
  qv::fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  std::map<std::string, std::string> written;
  std::string bytes;
  if (mode & 1) {
    bytes = in.Rest();
  } else {
    std::filesystem::remove(file);
    appdata::AppData writer(folder, kKeys);
    for (int n = 1 + in.Byte() % 5; n > 0; --n) {
      // Texts the store keeps as they are (it writes bytes that are not
      // UTF-8 as U+FFFD, as its JSON does).
      std::string k = Printable(in.Part(40)), v = Printable(in.Part(200));
      if (k == kProbe) continue;
      writer.Put(k, v);
      written[k] = v;
    }
    written[std::string(appdata::kVersionKey)] = std::string(appdata::kVersion);
    bytes = ReadFile(file);
    QV_FUZZ_CHECK(!bytes.empty());
    for (int changes = in.Byte() % 3; changes > 0; --changes) {
      size_t at = in.U16() % bytes.size();
      uint8_t x = in.Byte();
      bytes[at] = static_cast<char>(bytes[at] ^ (x ? x : 1));
    }
    if (uint16_t cut = in.U16(); cut % 4 == 1) bytes.resize(cut % bytes.size());
  }
  // A store that holds something else already: a refused file must leave it.
  appdata::AppData db(folder, kKeys);
  db.Put(kProbe, "yes");
  WriteFile(file, bytes);
  qv::Error err = db.Load();
  if (err) {
    QV_FUZZ_CHECK(db.Get(kProbe) == "yes");
    for (const auto& [k, v] : written) {
      if (k != appdata::kVersionKey) QV_FUZZ_CHECK(!db.Get(k));
    }
    return 0;
  }
  if (!(mode & 1)) {
    // A sound file read back, or a changed one that still passed its
    // digest: either way exactly what was written.
    QV_FUZZ_CHECK(!db.Get(kProbe));
    for (const auto& [k, v] : written) QV_FUZZ_CHECK(db.Get(k) == v);
  }
  return 0;
}
