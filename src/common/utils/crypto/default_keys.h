// Built-in triple-DES keys of the client's own files, the same on every
// installation: a file written by one installation reads on another. They
// are the defaults of the settings record; components take the keys as
// arguments and never read these directly.
#pragma once

#include <string_view>

namespace qv::crypto {

// The local store file: the digest block and the data block.
inline constexpr std::string_view kDefaultStoreDigestKey = "l1NRFxL940W0%KCsLf%=_3pZ";
inline constexpr std::string_view kDefaultStoreDataKey = "@hsjvhRht75OqqW=+sh~NOom";
// The white-list cache file.
inline constexpr std::string_view kDefaultWhiteListKey = "TOeeRaAKC3:?z%RWx&B^8.~=";
// The domain-list file.
inline constexpr std::string_view kDefaultDomainListKey = "f~oB-KrAUE2ixCFN5yTVn+5X";

static_assert(kDefaultStoreDigestKey.size() == 24 && kDefaultStoreDataKey.size() == 24 &&
              kDefaultWhiteListKey.size() == 24 && kDefaultDomainListKey.size() == 24);

}  // namespace qv::crypto
