/*
 * Selects a cipher by name and readies its key. PickCipher maps the name through the aliases to a
 * table entry, takes the given key or derives one from the password, and wraps the result in an
 * aeadCipher, whose StreamConn layers encryption over a connection.
 */
#include "common/shadow/shadow.h"

#include <openssl/evp.h>

#include <cctype>
#include <map>
#include <string>

#include "base/log.h"
#include "common/shadow/aead/stream.h"

namespace qv::shadow {

namespace {

struct Entry {
  size_t key_size;
  Result<aead::CipherPtr> (*make)(std::span<const uint8_t>);
};

const std::map<std::string, Entry, std::less<>>& Table() {
  static const std::map<std::string, Entry, std::less<>> table = {
      {"AEAD_AES_128_GCM", {16, aead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, aead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, aead::AESGCM}},
      {"AEAD_CHACHA20_POLY1305", {32, aead::Chacha20Poly1305}},
  };
  return table;
}

const std::map<std::string, std::string, std::less<>>& Aliases() {
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-196-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
  };
  return aliases;
}

}  // namespace

net::ConnPtr aeadCipher::StreamConn(net::ConnPtr conn) const { return aead::NewConn(std::move(conn), cipher_); }

Error ErrCipherNotSupported() {
  static const Error e = Error::New("cipher not supported");
  return e;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password) {
  std::string upper(name);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Returns before the key is looked at, so key and password have no effect for this name.
  if (upper == "DUMMY") return std::make_shared<const dummy>();
  if (auto a = Aliases().find(upper); a != Aliases().end()) upper = a->second;
  auto it = Table().find(upper);
  if (it == Table().end()) return Fail(ErrCipherNotSupported());
  const Entry& entry = it->second;
  // Declared outside the if because key may become a view of it and is still read by make below.
  std::vector<uint8_t> derived;
  if (key.empty()) {
    derived = kdf(password, entry.key_size);
    key = derived;
  }
  if (key.size() != entry.key_size) return Fail(aead::KeySizeError(static_cast<int>(entry.key_size)));
  auto c = entry.make(key);
  if (!c) return Fail(c.error());
  return std::make_shared<const aeadCipher>(std::move(*c));
}

// Chains MD5 digests until key_len bytes exist: the first hashes the password alone, each later
// one the previous digest followed by the password. A 32-byte key takes two rounds of 16 bytes; a
// 24-byte key takes two as well and drops the last 8.
std::vector<uint8_t> kdf(std::string_view password, size_t key_len) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> block;
  while (out.size() < key_len) {
    block.insert(block.end(), password.begin(), password.end());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(block.data(), block.size(), digest, &len, EVP_md5(), nullptr) != 1) {
      log::Fatal("MD5 failed");
    }
    out.insert(out.end(), digest, digest + len);
    // Keeps only the newest digest, not all output so far; the next round appends the password to
    // it.
    block.assign(digest, digest + len);
  }
  out.resize(key_len);
  return out;
}

}  // namespace qv::shadow
