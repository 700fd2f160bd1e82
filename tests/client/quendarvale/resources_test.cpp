/*
 * Checks GetRes, which looks up an asset by relative path and returns its bytes or a not-found
 * error, and also checks the asset tree itself. The content tests compare the returned bytes with
 * the files on disk, so the source and binary directories must be readable while the tests run.
 * The certificate tests then confirm that the root certificate is a self-signed CA and that no
 * private key is stored with the assets.
 */
#include "client/quendarvale/resources.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

namespace qv::quendarvale {
namespace {

TEST(GetRes, ReadsTheEmbeddedFiles) {
  auto icon = GetRes("icons/connected/24.ico");
  ASSERT_TRUE(icon) << icon.error().Text();
  EXPECT_EQ(GetRes("icons\\connected\\24.ico").value(), *icon);
  // An .ico directory: reserved 0, type 1.
  EXPECT_EQ(icon->substr(0, 4), std::string("\0\0\1\0", 4));
  EXPECT_NE(GetRes("icons/stopped/24.ico").value(), *icon);

  auto domains = GetRes("data/domains.txt");
  ASSERT_TRUE(domains);
  EXPECT_TRUE(domains->starts_with("VERSION:1\r\n"));
  EXPECT_NE(domains->back(), '\n');
}

TEST(GetRes, GivesTheFilesBytesUnchanged) {
  for (const char* path : {"certs/root.crt", "data/domains.txt", "icons/connected/24.ico", "icons/stopped/24.ico"}) {
    // The domain list is made at build time from its source under tools/.
    const bool generated = std::string_view(path) == "data/domains.txt";
    // The domain list is therefore read from QV_BINARY_DIR/generated/assets/data/domains.txt and
    // the others from the source tree. Binary mode keeps the line endings as they are on disk.
    std::ifstream in(std::filesystem::path(generated ? QV_BINARY_DIR "/generated" : QV_SOURCE_DIR) / "assets" / path,
                     std::ios::binary);
    std::string want(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(GetRes(path).value(), want) << path;
  }
}

TEST(GetRes, FoldersAndAbsentFilesAreNotFound) {
  for (const char* path : {"web", "icons", "locale/fr_FR.json", "certs/root.key"}) {
    auto r = GetRes(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().Text(), std::string("Asset ") + path + " not found");
  }
}

TEST(GetRes, TwoReadsAreSeparateCopies) {
  auto a = GetRes("certs/root.crt").value();
  auto b = GetRes("certs/root.crt").value();
  ASSERT_EQ(a, b);
  a[0] = '#';
  EXPECT_NE(a, b);
  EXPECT_EQ(GetRes("certs/root.crt").value(), b);
}

TEST(GetRes, TheProxyCaIsACaCertificateAlone) {
  auto pem = GetRes("certs/root.crt").value();
  EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
  // The BIO reads straight from pem's buffer without copying it, so pem has to outlive bio.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  ASSERT_NE(cert, nullptr);
  // OpenSSL returns other non-zero values for certificates that only partly qualify as a CA, so
  // the test asks for exactly 1.
  EXPECT_EQ(X509_check_ca(cert.get()), 1);
  // Self-signed: its own issuer, its signature checks with its own key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()), EVP_PKEY_free);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
}

TEST(Assets, HoldNoPrivateKey) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(std::filesystem::path(QV_SOURCE_DIR) / "assets")) {
    // The walk also yields directories, which have no content to search.
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string data(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(data.find("PRIVATE KEY"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace qv::quendarvale
