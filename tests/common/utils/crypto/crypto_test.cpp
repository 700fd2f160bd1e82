/*
 * Checks padding, Triple-DES and digests, from the plain helpers up to the cipher that uses them.
 * Encryption always adds padding, while decryption trusts the last byte as the number of bytes to
 * drop and does not compare the rest. Wrong keys of the right size are thus not reliably noticed
 * at this layer; only a bad key size or a partial block is an error.
 */
#include "common/utils/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utils/crypto/default_keys.h"

namespace qv::crypto {
namespace {

const std::string kKey(kDefaultStoreDataKey);

TEST(Padding, PadsToWholeBlocks) {
  struct Case {
    size_t in, block, out;
    char last;
  } cases[] = {{0, 8, 8, 8}, {1, 8, 8, 7}, {7, 8, 8, 1}, {16, 8, 24, 8}, {64, 8, 72, 8}, {5, 16, 16, 11}};
  for (const auto& c : cases) {
    std::string in(c.in, 'x');
    std::string out = PKCSPadding(in, c.block);
    EXPECT_EQ(out.size(), c.out);
    EXPECT_EQ(out.substr(0, c.in), in);
    EXPECT_EQ(out.find_first_not_of(c.last, c.in), std::string::npos) << c.in;
  }
}

TEST(Padding, UnpaddingIsLenient) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc\x01", "abc"},
      {"abcd\x04\x04\x04\x04", "abcd"},
      {std::string("abc\0", 4), std::string("abc\0", 4)},  // 0 drops nothing
      {"abcdefgh\x03", "abcdef"},                          // pad bytes not compared
      {"abcdefghij\x0b", ""},                              // 11 == length: all dropped
      {"abc\x09", ""},                                     // beyond the length
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PKCSUnPadding(c.in), c.want);
}

TEST(TriDES, RoundTripsEveryLength) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string plain;
    // The product is cut to one byte, so the input runs through zero and non-text values; lengths
    // 0 to 40 cover each remainder of the 8-byte block.
    for (size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>(i * 37));
    auto cipher = TriDESEncrypt(plain, kKey);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_EQ(cipher->size(), (n / 8 + 1) * 8);
    EXPECT_EQ(*TriDESEncrypt(plain, kKey), *cipher);  // the IV comes from the key
    auto back = TriDESDecrypt(*cipher, kKey);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, plain);
  }
  EXPECT_EQ(TriDESEncrypt(std::string(64, 'a'), kKey)->size(), 72u);
  EXPECT_EQ(*TriDESDecrypt("", kKey), "");
}

TEST(TriDES, DecryptedPaddingIsNotChecked) {
  // A prefix of a CBC cipher text decrypts to the prefix of the plain text,
  // which lets each case choose the last decrypted byte.
  struct Case {
    char last;
    size_t want;
  } cases[] = {{0, 16}, {12, 4}, {16, 0}, {static_cast<char>(200), 0}};
  for (const auto& c : cases) {
    std::string plain(16, 'p');
    plain.back() = c.last;
    auto cipher = TriDESEncrypt(plain, kKey);
    ASSERT_TRUE(cipher.has_value());
    // The 16 plain bytes encrypt to 24; cutting off the last block removes the real padding, so
    // c.last is read as the pad count. With 12, 16 - 12 = 4 bytes remain; 200 is beyond the length
    // and leaves none.
    auto got = TriDESDecrypt(cipher->substr(0, 16), kKey);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, plain.substr(0, c.want)) << int(c.last);
  }
}

TEST(TriDES, Failures) {
  auto partial = TriDESDecrypt(std::string(12, 'x'), kKey);
  ASSERT_FALSE(partial.has_value());
  EXPECT_EQ(partial.error().Text().rfind("decrypt error ", 0), 0u);
  // Triple-DES here needs a 24-byte key; a 16-byte one is refused in both directions, not
  // stretched.
  std::string short_key(16, 'k');
  EXPECT_EQ(TriDESEncrypt("x", short_key).error().Text(), "crypto/des: invalid key size 16");
  EXPECT_EQ(TriDESDecrypt(std::string(8, 'x'), short_key).error().Text(), "crypto/des: invalid key size 16");
}

TEST(Digest, LowerCaseHex) {
  EXPECT_EQ(Md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Sha1("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(Sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace qv::crypto
