// One authenticated cipher (AES-GCM or ChaCha20-Poly1305) keyed once.
//
// Every Seal and Open takes the nonce of that operation, so one object serves
// a whole direction of a stream and its key schedule is computed once. Both
// work in place (out equal to the input) or into a separate, non-overlapping
// area. Open writes the plaintext into out before the tag is checked: callers
// must not use out when Open fails.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace qv::aead {

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;

using Nonce = std::span<const uint8_t, kNonceSize>;

// A chunk whose tag does not match: wrong key, corrupted or reordered data.
class AuthenticationError : public ErrorBase {
 public:
  std::string Message() const override { return "message authentication failed"; }
};
Error ErrAuthentication();

class AEAD {
 public:
  // cipher is an EVP AEAD with a 12-byte nonce and a 16-byte tag; key has
  // its key length.
  static Result<std::unique_ptr<AEAD>> New(const EVP_CIPHER* cipher, std::span<const uint8_t> key);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // Encrypts plaintext into out and puts the tag right after it
  // (out needs plaintext.size() + kTagSize bytes).
  Error Seal(Nonce nonce, std::span<const uint8_t> plaintext, uint8_t* out);
  // Decrypts sealed (ciphertext followed by its tag) into out
  // (sealed.size() - kTagSize bytes); ErrAuthentication when the tag is wrong.
  Error Open(Nonce nonce, std::span<const uint8_t> sealed, uint8_t* out);

 private:
  explicit AEAD(EVP_CIPHER_CTX* ctx) : ctx_(ctx) {}
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace qv::aead
