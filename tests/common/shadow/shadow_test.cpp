/*
 * Checks that choosing a cipher by name yields one whose stream output a directly built AEAD can
 * read back, whether the key is given or derived from a password. SpeaksLike is the shared probe:
 * it writes through the cipher under test into one scripted connection, then feeds the captured
 * bytes to a reader with the expected algorithm and key. The last test compares the derivation
 * itself with fixed hex keys.
 */
#include "common/shadow/shadow.h"

#include <gtest/gtest.h>

#include "common/shadow/aead/stream.h"
#include "fixtures/scripted_conn.h"

namespace qv::shadow {
namespace {

using fixtures::ScriptedConn;
using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "3858" becomes 0x38, 0x58. The i + 1 bound drops an odd last
// digit and gives an empty result for empty input.
Bytes Hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Successive bytes from 0x40, so Key(3) is 40 41 42 and Key(0) is empty.
Bytes Key(size_t n) {
  Bytes k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(0x40 + i);
  return k;
}

// True when what c writes over a connection is read back by a stream of want.
bool SpeaksLike(const Cipher& c, const aead::CipherPtr& want) {
  auto out = std::make_shared<ScriptedConn>();
  if (c.StreamConn(out)->Write(net::AsBytes("probe")).err) return false;
  // The write has to come first, since what it produced is the script this second connection plays
  // back.
  auto in = std::make_shared<ScriptedConn>(out->written());
  // Larger than the five bytes of "probe", because a single Read has to return the whole text for
  // the comparison to hold.
  uint8_t buf[16];
  auto r = aead::NewConn(in, want)->Read(buf);
  return !r.err && std::string(buf, buf + r.n) == "probe";
}

TEST(PickCipher, NamesAliasesAndKeys) {
  enum Kind { kAes, kChacha, kDummy, kUnknown, kKeySize };
  struct Case {
    const char* name;
    size_t key;
    Kind kind;
    int need = 0;  // the key size a KeySizeError asks for
  };
  Case cases[] = {
      {"AEAD_AES_128_GCM", 16, kAes},
      {"AEAD_AES_192_GCM", 24, kAes},
      {"AEAD_AES_256_GCM", 32, kAes},
      {"AEAD_CHACHA20_POLY1305", 32, kChacha},
      {"aead_chacha20_poly1305", 32, kChacha},
      {"aes-128-gcm", 16, kAes},
      {"AES-196-GCM", 24, kAes},
      {"aes-256-gcm", 32, kAes},
      {"Chacha20-IETF-Poly1305", 32, kChacha},
      {"dummy", 0, kDummy},
      {"DUMMY", 7, kDummy},
      {"DuMmY", 32, kDummy},
      {"aes-192-gcm", 24, kUnknown},
      {"AES-128-CFB", 16, kUnknown},
      {"chacha20", 32, kUnknown},
      {"", 16, kUnknown},
      {" AES-128-GCM", 16, kUnknown},
      {"AEAD_AES_128_GCM", 15, kKeySize, 16},
      {"AEAD_AES_128_GCM", 32, kKeySize, 16},
      {"AES-196-GCM", 32, kKeySize, 24},
      {"aes-256-gcm", 16, kKeySize, 32},
      {"AEAD_CHACHA20_POLY1305", 31, kKeySize, 32},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(c.key) + " key bytes");
    Bytes key = Key(c.key);
    auto got = PickCipher(c.name, key, "unused");
    switch (c.kind) {
      case kUnknown:
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().SameAs(ErrCipherNotSupported()));
        EXPECT_EQ(got.error().Text(), "cipher not supported");
        break;
      case kKeySize: {
        ASSERT_FALSE(got.has_value());
        // As gives null for an error of another type, so the assertion below must stop the test
        // before e is dereferenced.
        auto* e = got.error().As<aead::KeySizeError>();
        ASSERT_NE(e, nullptr) << got.error().Text();
        EXPECT_EQ(e->size(), c.need);
        EXPECT_EQ(got.error().Text(), "key size error: need " + std::to_string(c.need) + " bytes");
        break;
      }
      case kDummy: {
        ASSERT_TRUE(got.has_value());
        auto conn = std::make_shared<ScriptedConn>();
        // The same pointer coming back means no wrapping at all. The rows with 0, 7 and 32 key
        // bytes show that no key length is refused here.
        EXPECT_EQ((*got)->StreamConn(conn), conn);
        break;
      }
      case kAes:
      case kChacha: {
        ASSERT_TRUE(got.has_value()) << got.error().Text();
        auto aes = *aead::AESGCM(key);
        // Only a 32-byte key suits both algorithms, so chacha stays null for 16 and 24 bytes. A
        // kChacha row must therefore have a 32-byte key.
        auto chacha = c.key == 32 ? *aead::Chacha20Poly1305(key) : nullptr;
        EXPECT_TRUE(SpeaksLike(**got, c.kind == kAes ? aes : chacha));
        if (chacha) {
          // With 32 bytes either algorithm accepts the key, so this negative check is what catches
          // a name mapped to the wrong one.
          EXPECT_FALSE(SpeaksLike(**got, c.kind == kAes ? chacha : aes));
        }
        break;
      }
    }
  }
}

TEST(PickCipher, EmptyKeyComesFromThePassword) {
  struct Case {
    const char* name;
    const char* password;
    const char* key;
    bool chacha;
  };
  Case cases[] = {
      {"AEAD_AES_128_GCM", "", "d41d8cd98f00b204e9800998ecf8427e", false},
      {"aes-256-gcm", "", "d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f", false},
      {"AES-196-GCM", "secret password", "a5d5e011ab8be0a53f6742ab63751039c014db6ffe439a09", false},
      {"AEAD_CHACHA20_POLY1305", "foobar", "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty key is what makes the password count. The expected key's length also checks the
    // size chosen by name: 48 hex digits, or 24 bytes, for "AES-196-GCM".
    auto got = PickCipher(c.name, {}, c.password);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    Bytes key = Hex(c.key);
    EXPECT_TRUE(SpeaksLike(**got, c.chacha ? *aead::Chacha20Poly1305(key) : *aead::AESGCM(key)));
  }
}

// The key part of the MD5 password-to-key derivation, as `openssl enc -md md5
// -nosalt -P` prints it.
TEST(Kdf, KnownKeys) {
  struct Case {
    const char* password;
    size_t len;
    const char* key;
  };
  Case cases[] = {
      {"", 0, ""},
      {"", 16, "d41d8cd98f00b204e9800998ecf8427e"},
      {"", 32, "d41d8cd98f00b204e9800998ecf8427e59adb24ef3cdbe0297f05b395827453f"},
      {"foobar", 32, "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf"},
      {"foobar", 5, "3858f62230"},
      {"secret password", 24, "a5d5e011ab8be0a53f6742ab63751039c014db6ffe439a09"},
  };
  // A shorter request yields a prefix of a longer one: "foobar" at 5 gives the first five bytes of
  // its 32-byte key. Length 0 gives no bytes.
  for (auto& c : cases) EXPECT_EQ(kdf(c.password, c.len), Hex(c.key)) << c.password << "/" << c.len;
}

}  // namespace
}  // namespace qv::shadow
