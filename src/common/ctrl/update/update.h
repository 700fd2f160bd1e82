// Version, domain-list and sharing-code checks of the control service. All
// three post without cookie headers, read the whole reply body (at most
// kMaxReplyBody) and log it at debug level in the field "body" (it holds
// nothing secret), and accept exactly one JSON value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "common/ctrl/path/update.h"

namespace qv::ctrl {

// The newest version for os and "amd64" ("/director/latest_version"); none
// on any failure (request, undecodable body, a code other than 0, no data),
// which the caller cannot tell apart.
std::optional<path::LatestVersionReply> CheckUpdate(std::string_view os);

struct DomainUpdate {
  bool update = false;  // the service holds a newer list
  std::string url;      // where to fetch it
  Error err;
};

// Whether a domain list newer than version exists
// ("/director/latest_domain_version"). A failed request reads as "no newer
// list" without an error; an undecodable body gives its decoding error; a
// code other than 0 or no data a ServerRespError.
DomainUpdate CheckPacDomainUpdate(int32_t version);

// What the sharing QR code encodes ("/director/latest_qrcode_url", body
// null); pass-through decoding.
Result<std::string> GetLatestQrcodeUrl();

}  // namespace qv::ctrl
