// The AEAD construction of a pre-shared key: per-direction subkeys.
//
// Each direction of a stream starts with a random salt; its subkey is
// HKDF-SHA1(key = psk, salt, info = "ss-subkey") with the length of psk, and
// keys a fresh AEAD for that direction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "common/shadow/aead/aead.h"

namespace qv::aead {

// A wrong key length; the value is the required size in bytes.
class KeySizeError : public ErrorBase {
 public:
  explicit KeySizeError(int size) : size_(size) {}
  int size() const { return size_; }
  std::string Message() const override { return "key size error: need " + std::to_string(size_) + " bytes"; }

 private:
  int size_;
};

// A key of neither 16, 24 nor 32 bytes given for AES; the value is its length.
class AesKeySizeError : public ErrorBase {
 public:
  explicit AesKeySizeError(int size) : size_(size) {}
  int size() const { return size_; }
  std::string Message() const override { return "aes: invalid key size " + std::to_string(size_); }

 private:
  int size_;
};

class Cipher {
 public:
  virtual ~Cipher() = default;
  // The AEAD of the incoming direction whose peer sent salt.
  virtual Result<std::unique_ptr<AEAD>> Decrypter(std::span<const uint8_t> salt) const = 0;
  // The AEAD of the outgoing direction that begins with salt.
  virtual Result<std::unique_ptr<AEAD>> Encrypter(std::span<const uint8_t> salt) const = 0;
  virtual size_t KeySize() const = 0;
  virtual size_t SaltSize() const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;
using MakeAEAD = std::function<Result<std::unique_ptr<AEAD>>(std::span<const uint8_t> key)>;

class metaCipher : public Cipher {
 public:
  metaCipher(std::vector<uint8_t> psk, MakeAEAD makeAEAD) : psk_(std::move(psk)), makeAEAD_(std::move(makeAEAD)) {}

  Result<std::unique_ptr<AEAD>> Decrypter(std::span<const uint8_t> salt) const override { return Subkeyed(salt); }
  Result<std::unique_ptr<AEAD>> Encrypter(std::span<const uint8_t> salt) const override { return Subkeyed(salt); }
  size_t KeySize() const override { return psk_.size(); }
  // As long as the key, but never under 16 bytes.
  size_t SaltSize() const override { return psk_.size() > 16 ? psk_.size() : 16; }

 private:
  Result<std::unique_ptr<AEAD>> Subkeyed(std::span<const uint8_t> salt) const;

  std::vector<uint8_t> psk_;
  MakeAEAD makeAEAD_;
};

// AES in GCM mode; psk of 16, 24 or 32 bytes, else AesKeySizeError.
Result<CipherPtr> AESGCM(std::span<const uint8_t> psk);
// ChaCha20-Poly1305 (IETF form); psk of 32 bytes, else KeySizeError 32.
Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk);

// HKDF-SHA1 of the subkey; fills out (at most 255 * 20 bytes).
void HkdfSha1(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::span<const uint8_t> info,
              std::span<uint8_t> out);

}  // namespace qv::aead
