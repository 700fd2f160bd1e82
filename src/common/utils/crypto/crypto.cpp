/*
 * Encrypts and decrypts byte strings and turns digests into hex text through OpenSSL's EVP calls.
 * Encryption pads the input and then makes one cipher pass; decryption checks the lengths, makes
 * the same pass in reverse and strips the pad last. Each call works on its own context and
 * buffers, so calls share no state.
 */
#include "common/utils/crypto/crypto.h"

#include <openssl/evp.h>

#include <memory>

#include "base/fmt.h"

namespace qv::crypto {

namespace {

Error KeySizeError(size_t n) { return Error::New(Sprintf("crypto/des: invalid key size %d", n)); }

// One CBC pass over whole blocks, the library's padding switched off.
Result<std::string> Cbc(std::string_view in, std::string_view key, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  // The key pointer is passed twice because the IV is the key's first 8 bytes. OpenSSL reads 24
  // bytes from it without knowing its length, so callers must check the key size first.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, k, k, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Fail(Error::New("crypto/des: cipher unavailable"));
  }
  // An update may write up to a block more than it is given, hence the spare block: 16 bytes in
  // get 24 bytes of room, and the resize below cuts the result back to 16.
  std::string out(in.size() + kTriDESBlockSize, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) {
    return Fail(Error::New("crypto/des: cipher failed"));
  }
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

std::string Hex(const unsigned char* d, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0xF];
  }
  return out;
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, md, nullptr);
  return Hex(d, n);
}

}  // namespace

std::string PKCSPadding(std::string_view data, size_t block) {
  // With block 8, 5 bytes gain three bytes of value 3, and 8 bytes gain eight of value 8.
  size_t n = block - data.size() % block;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

std::string PKCSUnPadding(std::string_view data) {
  if (data.empty()) return {};
  // Read as unsigned, so that a last byte of 0x80 or more counts as 128 to 255 and not as a
  // negative number.
  auto v = static_cast<unsigned char>(data.back());
  if (v > data.size()) return {};
  return std::string(data.substr(0, data.size() - v));
}

Result<std::string> TriDESEncrypt(std::string_view plain, std::string_view key) {
  if (key.size() != kTriDESKeySize) return Fail(KeySizeError(key.size()));
  return Cbc(PKCSPadding(plain, kTriDESBlockSize), key, true);
}

Result<std::string> TriDESDecrypt(std::string_view cipher, std::string_view key) {
  if (key.size() != kTriDESKeySize) return Fail(KeySizeError(key.size()));
  // Encryption never produces this, since even an empty plain text becomes one block of padding.
  if (cipher.empty()) return std::string();
  if (cipher.size() % kTriDESBlockSize != 0) return Fail(Error::New("decrypt error input not full blocks"));
  auto plain = Cbc(cipher, key, false);
  if (!plain) return Fail(Error::New("decrypt error " + plain.error().Text()));
  return PKCSUnPadding(*plain);
}

std::string Md5(std::string_view data) { return Digest(EVP_md5(), data); }
std::string Sha1(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string Sha256(std::string_view data) { return Digest(EVP_sha256(), data); }

}  // namespace qv::crypto
