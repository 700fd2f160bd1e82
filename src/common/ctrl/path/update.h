// Version, domain-list and sharing-QR records.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/codec.h"

namespace qv::path {

// Defines the exchanges about the newest client version, the domain list and the sharing QR code.
// Version and domain list pair a request with a reply, while the QR code has only a reply type
// here. Each reply gives a URL and not the content behind it, so a download is a separate step.
struct LatestVersionRequest {
  std::string OS;
  std::string Arch;
};

struct LatestVersionReply {
  bool Force = false;
  std::string OS;
  std::string Arch;
  std::string Version;
  // An MD5 is 16 bytes, so the text has 32 digits. Bring a computed digest to the same form and
  // letter case before comparing the two.
  std::string Hash;  // hex MD5 of the new executable
  std::string Url;
  std::string Info;
};

struct LatestDomainRequest {
  int32_t DomainVersion = 0;
};

struct LatestDomainReply {
  // Starts false, so a reply object that nothing has filled announces no new domain list.
  bool DomainVersionUpdate = false;
  std::string DomainFileUrl;
};

struct LatestQrCodeUrlReply {
  std::string QrCodeUrl;
};

}  // namespace qv::path

namespace qv {
template <>
struct json::Fields<path::LatestVersionRequest> {
  using T = path::LatestVersionRequest;
  static constexpr auto kFields = std::make_tuple(F("os", &T::OS), F("arch", &T::Arch));
};
template <>
struct json::Fields<path::LatestVersionReply> {
  using T = path::LatestVersionReply;
  static constexpr auto kFields =
      std::make_tuple(F("force", &T::Force), F("os", &T::OS), F("arch", &T::Arch), F("version", &T::Version),
                      F("hash", &T::Hash), F("url", &T::Url), F("info", &T::Info));
};
template <>
struct json::Fields<path::LatestDomainRequest> {
  static constexpr auto kFields = std::make_tuple(F("domain_version", &path::LatestDomainRequest::DomainVersion));
};
template <>
struct json::Fields<path::LatestDomainReply> {
  using T = path::LatestDomainReply;
  static constexpr auto kFields = std::make_tuple(F("domain_version_update", &T::DomainVersionUpdate),
                                                  F("domain_file_url", &T::DomainFileUrl));
};
template <>
struct json::Fields<path::LatestQrCodeUrlReply> {
  static constexpr auto kFields = std::make_tuple(F("qr_code_url", &path::LatestQrCodeUrlReply::QrCodeUrl));
};
}  // namespace qv
