// Choice of the stream cipher by name.
//
// Known names (matched after upper-casing): "AEAD_AES_128_GCM",
// "AEAD_AES_192_GCM", "AEAD_AES_256_GCM", "AEAD_CHACHA20_POLY1305", their
// aliases "AES-128-GCM", "AES-196-GCM", "AES-256-GCM",
// "CHACHA20-IETF-POLY1305", and "DUMMY" for the pass-through cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/conn.h"
#include "base/result.h"
#include "common/shadow/aead/cipher.h"

namespace qv::shadow {

class Cipher {
 public:
  virtual ~Cipher() = default;
  // A connection that encrypts what is written to it and decrypts what is
  // read from it.
  virtual net::ConnPtr StreamConn(net::ConnPtr conn) const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;

// Pass-through: gives the connection unchanged.
class dummy : public Cipher {
 public:
  net::ConnPtr StreamConn(net::ConnPtr conn) const override { return conn; }
};

// The AEAD stream of one cipher.
class aeadCipher : public Cipher {
 public:
  explicit aeadCipher(aead::CipherPtr cipher) : cipher_(std::move(cipher)) {}
  net::ConnPtr StreamConn(net::ConnPtr conn) const override;
  const aead::CipherPtr& cipher() const { return cipher_; }

 private:
  aead::CipherPtr cipher_;
};

// "cipher not supported": the one value every unknown name gives.
Error ErrCipherNotSupported();

// The cipher of name keyed with key, or with kdf(password) when key is
// empty. Unknown names give ErrCipherNotSupported, a key of the wrong length
// aead::KeySizeError with the cipher's key size.
Result<CipherPtr> PickCipher(std::string_view name, std::span<const uint8_t> key, std::string_view password);

// The key part of the MD5 password-to-key derivation (no salt, one
// iteration): MD5 blocks D1 = MD5(password), Di = MD5(Di-1 || password),
// concatenated and cut to key_len bytes.
std::vector<uint8_t> kdf(std::string_view password, size_t key_len);

}  // namespace qv::shadow
