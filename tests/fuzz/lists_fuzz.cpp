// The routing lists' cache files on arbitrary text: the domain list (its
// parser, and the cache file decrypted and checked) and the white list. What
// a list accepts is well formed, and a list written back from what was read
// reads back the same.
#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "client/common/filter_network/filter_network.h"
#include "client/common/white_list/white_list.h"
#include "common/utils/crypto/crypto.h"
#include "fixtures/temp_dir.h"
#include "fuzz/fuzz_input.h"

namespace {

namespace fn = qv::filter_network;
namespace wl = qv::white_list;

// Triple DES takes a 24-byte key, hence 24 characters. CacheFile and the lists that load its
// output must use the same one.
constexpr char kKey[] = "0123456789abcdefghijklmn";

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// list opens it; trunc drops a longer file left by an earlier input.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Arbitrary bytes would hardly ever decrypt to a matching digest, so sealing the text here lets it
// reach the parser; raw leaves the bytes as they are to try the refusals.
std::string CacheFile(const std::string& text, bool raw) {
  if (raw) return text;
  auto cipher = qv::crypto::TriDESEncrypt(qv::crypto::Sha256(text) + text, kKey);
  QV_FUZZ_CHECK(cipher.has_value());
  return *cipher;
}

void DomainList(const std::string& text, bool digest, const std::string& dir) {
  std::vector<std::string> entries;
  auto version = fn::parse_filter_file(digest ? qv::crypto::Sha256(text) + text : text, digest,
                                       [&](std::string_view e) { entries.emplace_back(e); });
  // The cache file of the same text.
  const std::string path = dir + "/domains.dat";
  WriteFile(path, CacheFile(text, false));
  auto filter = std::make_shared<fn::DomainFilter>(path, fn::DomainFilterOptions{.Key = kKey, .Download = {}});
  qv::Error load_err = filter->LoadByDomainFile();
  // Only with digest did the parser see the same plaintext as the cache file holds, so only then
  // must the load fail too.
  if (!version) {
    QV_FUZZ_CHECK(!digest || load_err);
    return;
  }
  QV_FUZZ_CHECK(*version >= 1);
  // Version 7 with entries a and b becomes "list:7\na\nb\n"; the vectors are compared below, so
  // order and duplicates must survive as well.
  std::string again = "list:" + std::to_string(*version) + "\n";
  for (const auto& e : entries) {
    QV_FUZZ_CHECK(!e.empty() && e[0] != '#' && e.find('\n') == std::string::npos);
    again += e + "\n";
  }
  std::vector<std::string> reread;
  auto version2 = fn::parse_filter_file(again, false, [&](std::string_view e) { reread.emplace_back(e); });
  QV_FUZZ_CHECK(version2.has_value() && *version2 == *version && reread == entries);
  if (digest) {
    // A version line without entries parses, yet loading such a file must fail.
    QV_FUZZ_CHECK(!load_err == !entries.empty());
    if (!load_err) {
      QV_FUZZ_CHECK(filter->Version() == *version);
      QV_FUZZ_CHECK(*filter->GetDomains() == fn::DomainSet(entries.begin(), entries.end()));
    }
  }
}

void WhiteList(const std::string& text, bool raw, const std::string& dir) {
  const std::string path = dir + "/white.dat";
  WriteFile(path, CacheFile(text, raw));
  auto list = std::make_shared<wl::WhiteList>(path, kKey);
  auto version = list->load();
  if (!version) return;
  QV_FUZZ_CHECK(*version >= 1);
  // A copy, taken before save, to compare with what a fresh object reads from the file.
  wl::HostSet hosts = *list->Hosts();
  for (const auto& h : hosts) QV_FUZZ_CHECK(!h.empty());
  QV_FUZZ_CHECK(!list->save(hosts, *version));
  auto again = std::make_shared<wl::WhiteList>(path, kKey);
  auto version2 = again->load();
  QV_FUZZ_CHECK(version2.has_value() && *version2 == *version);
  QV_FUZZ_CHECK(*again->Hosts() == hosts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static qv::fixtures::TempDir dir("lists-fuzz");
  qv::fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  std::string text = in.Rest();
  // Bit 0 picks the list, bit 1 its variant: 3 is a raw white list, 2 a domain list with digest,
  // and an empty input gives 0.
  if (mode & 1) {
    WhiteList(text, mode & 2, dir.path().string());
  } else {
    DomainList(text, mode & 2, dir.path().string());
  }
  return 0;
}
