// Symmetric encryption and digests for the client's own files.
//
// Triple-DES (EDE) in CBC mode with a 24-byte key whose first 8 bytes are
// also the initialisation vector, so the same plain text under the same key
// always gives the same cipher text; PKCS padding to 8-byte blocks. Byte
// strings are std::string; inputs are never changed.
//
// Decryption removes the padding leniently (see PKCSUnPadding): a wrong key
// or damaged data does not fail here, so callers check their own digests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::crypto {

inline constexpr size_t kTriDESKeySize = 24;
inline constexpr size_t kTriDESBlockSize = 8;

// data followed by n bytes of value n, n = block - len % block (a whole block
// when the length is already a multiple). block must be 1 to 255.
std::string PKCSPadding(std::string_view data, size_t block);

// data without its last v bytes, v being the last byte's value; empty when v
// exceeds the length (and for empty data). Nothing else is checked: v = 0
// drops nothing and the pad bytes are not compared.
std::string PKCSUnPadding(std::string_view data);

// Fails with "crypto/des: invalid key size N" for a key not of 24 bytes.
Result<std::string> TriDESEncrypt(std::string_view plain, std::string_view key);
// Fails on a bad key size as above, and with "decrypt error ..." for a cipher
// text that is not whole blocks. Empty in, empty out.
Result<std::string> TriDESDecrypt(std::string_view cipher, std::string_view key);

// Lower-case hexadecimal digests: 32, 40 and 64 characters.
std::string Md5(std::string_view data);
std::string Sha1(std::string_view data);
std::string Sha256(std::string_view data);

}  // namespace qv::crypto
