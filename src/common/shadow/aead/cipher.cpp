/*
 * Turns a pre-shared key into AEAD objects, one per salt. AESGCM and Chacha20Poly1305 check the
 * key length, then build a metaCipher from a copy of the key and a factory for the algorithm.
 * Subkeyed derives a key from the salt and passes it to that factory, leaving the metaCipher
 * unchanged.
 */
#include "common/shadow/aead/cipher.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include "base/log.h"
#include "base/net/conn.h"

namespace qv::aead {

namespace {

const EVP_CIPHER* AesGcmFor(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

}  // namespace

void HkdfSha1(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::span<const uint8_t> info,
              std::span<uint8_t> out) {
  // Fetched once, on the first call, and reused afterwards; the context is made anew per call, so
  // concurrent derivations don't share one.
  static EVP_KDF* const hkdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr);
  EVP_KDF_CTX* ctx = hkdf ? EVP_KDF_CTX_new(hkdf) : nullptr;
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  bool ok = ctx && EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  // Only a broken crypto library fails here: the lengths are always valid.
  if (!ok) log::Fatal("HKDF-SHA1 failed", {{"length", out.size()}});
}

Result<std::unique_ptr<AEAD>> metaCipher::Subkeyed(std::span<const uint8_t> salt) const {
  // As long as the psk, because the AES factory picks the variant from the key's length: a 24-byte
  // psk gives a 24-byte subkey and so AES-192.
  std::vector<uint8_t> subkey(psk_.size());
  HkdfSha1(psk_, salt, net::AsBytes("ss-subkey"), subkey);
  return makeAEAD_(subkey);
}

Result<CipherPtr> AESGCM(std::span<const uint8_t> psk) {
  // Checked up front so that the factory below, which gets subkeys of this same length, never
  // passes a null cipher to AEAD::New.
  if (!AesGcmFor(psk.size())) return Fail(AesKeySizeError(static_cast<int>(psk.size())));
  return std::make_shared<const metaCipher>(std::vector<uint8_t>(psk.begin(), psk.end()),
                                            [](std::span<const uint8_t> key) {
                                              return AEAD::New(AesGcmFor(key.size()), key);
                                            });
}

Result<CipherPtr> Chacha20Poly1305(std::span<const uint8_t> psk) {
  if (psk.size() != 32) return Fail(KeySizeError(32));
  return std::make_shared<const metaCipher>(
      std::vector<uint8_t>(psk.begin(), psk.end()),
      [](std::span<const uint8_t> key) { return AEAD::New(EVP_chacha20_poly1305(), key); });
}

}  // namespace qv::aead
