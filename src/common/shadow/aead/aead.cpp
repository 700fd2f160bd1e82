/*
 * Wraps one OpenSSL cipher context as an AEAD object. New keys the context, and each Seal or Open
 * then restarts it with a fresh nonce while the key stays in place. Both operations change that
 * shared context, so calls on one object must not overlap.
 */
#include "common/shadow/aead/aead.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

namespace qv::aead {

namespace {

Error CryptoError(const char* what) { return Error::New(std::string("aead: ") + what + " failed"); }

}  // namespace

Error ErrAuthentication() {
  static const Error e = AuthenticationError();
  return e;
}

Result<std::unique_ptr<AEAD>> AEAD::New(const EVP_CIPHER* cipher, std::span<const uint8_t> key) {
  if (static_cast<size_t>(EVP_CIPHER_get_key_length(cipher)) != key.size()) return Fail(CryptoError("key length"));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return Fail(CryptoError("context allocation"));
  // The object owns ctx from here on, so a failed key set-up below frees it through the
  // destructor.
  std::unique_ptr<AEAD> a(new AEAD(ctx));
  // No nonce yet: it comes with each operation. Keying for encryption also serves Open, since GCM
  // and ChaCha20 run the cipher forward in both directions.
  if (EVP_CipherInit_ex2(ctx, cipher, key.data(), nullptr, 1, nullptr) != 1) return Fail(CryptoError("key set-up"));
  return a;
}

AEAD::~AEAD() { EVP_CIPHER_CTX_free(ctx_); }

Error AEAD::Seal(Nonce nonce, std::span<const uint8_t> plaintext, uint8_t* out) {
  int len = 0;
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) return CryptoError("seal");
  // An empty plaintext skips the update, but the final step still yields a tag, so the output is
  // just those 16 bytes.
  if (!plaintext.empty() &&
      EVP_CipherUpdate(ctx_, out, &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
    return CryptoError("seal");
  }
  if (EVP_CipherFinal_ex(ctx_, out + plaintext.size(), &len) != 1) return CryptoError("seal");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, out + plaintext.size(), kTagSize),
      OSSL_PARAM_construct_end(),
  };
  // The tag exists only after the final step, so it can't be fetched earlier.
  if (EVP_CIPHER_CTX_get_params(ctx_, params) != 1) return CryptoError("seal");
  return {};
}

Error AEAD::Open(Nonce nonce, std::span<const uint8_t> sealed, uint8_t* out) {
  if (sealed.size() < kTagSize) return ErrAuthentication();
  size_t n = sealed.size() - kTagSize;
  // The library takes the expected tag through a writable pointer.
  uint8_t tag[kTagSize];
  std::copy(sealed.begin() + n, sealed.end(), tag);
  int len = 0;
  // The tag goes in with the nonce: one parameter pass instead of two.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, kTagSize),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_CipherInit_ex2(ctx_, nullptr, nullptr, nonce.data(), 0, params) != 1) return CryptoError("open");
  if (n > 0 && EVP_CipherUpdate(ctx_, out, &len, sealed.data(), static_cast<int>(n)) != 1) return CryptoError("open");
  // The tag is compared here, which is why this failure alone is reported as an authentication
  // error and not as a library one.
  if (EVP_CipherFinal_ex(ctx_, out + n, &len) != 1) return ErrAuthentication();
  return {};
}

}  // namespace qv::aead
