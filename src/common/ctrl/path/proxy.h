// Proxy-server records: the service's server list and the white list.
// ProxyInfo's arguments hold the server's key: it cannot be made into a log
// field.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/codec.h"
#include "base/log.h"

namespace qv::path {

struct ProxyInfo {
  std::string Addr;  // host:port
  std::string Args;  // JSON text of ProxyShadowsocksArg or ProxyMeekArg, by Type
  std::string Type;  // "shadowsocks" or "meek"
  int8_t Status = 0;
  std::string Name;  // also the TLS server name
  std::string Location;
  std::string Icon;

  // "ProxyInfo{addr:%s arg:%s type:%s name:%s loc:%s icon:%s}".
  std::string String() const;
};

// Keys are the field names of these records.
struct ProxyShadowsocksArg {
  std::string Key;  // URL-safe base64 with padding
  std::string Cipher;
};

struct ProxyMeekArg {
  std::string Front;
};

struct ProxyList {
  std::optional<std::vector<ProxyInfo>> Proxies;
  int64_t At = 0;
};

// Servers to leave out of the reply, name -> address; null until filled.
struct ServerListRequest {
  std::optional<std::map<std::string, std::string>> Servers;
};

struct ServerListReply {
  std::optional<std::vector<ProxyInfo>> Servers;
};

// The tunnel connector's order: every server whose Type is not "meek" comes
// before every "meek" one; each group keeps its order.
void SortDirectorServer(std::vector<ProxyInfo>& servers);

struct WhiteListReq {
  int64_t Version = 0;
};

struct WhiteListReply {
  bool NeedUpdate = false;
  int64_t Version = 0;
  std::optional<std::vector<std::string>> Hosts;
};

}  // namespace qv::path

template <>
inline constexpr bool qv::log::kNeverLogged<qv::path::ProxyInfo> = true;

namespace qv {
template <>
struct json::Fields<path::ProxyInfo> {
  using T = path::ProxyInfo;
  static constexpr auto kFields =
      std::make_tuple(F("addr", &T::Addr), F("args", &T::Args), F("type", &T::Type), F("status", &T::Status),
                      F("name", &T::Name), F("location", &T::Location), F("icon", &T::Icon));
};
template <>
struct json::Fields<path::ProxyShadowsocksArg> {
  using T = path::ProxyShadowsocksArg;
  static constexpr auto kFields = std::make_tuple(F("Key", &T::Key), F("Cipher", &T::Cipher));
};
template <>
struct json::Fields<path::ProxyMeekArg> {
  static constexpr auto kFields = std::make_tuple(F("Front", &path::ProxyMeekArg::Front));
};
template <>
struct json::Fields<path::ProxyList> {
  using T = path::ProxyList;
  static constexpr auto kFields = std::make_tuple(F("Proxies", &T::Proxies), F("At", &T::At));
};
template <>
struct json::Fields<path::ServerListRequest> {
  static constexpr auto kFields = std::make_tuple(F("Servers", &path::ServerListRequest::Servers));
};
template <>
struct json::Fields<path::ServerListReply> {
  static constexpr auto kFields = std::make_tuple(F("Servers", &path::ServerListReply::Servers));
};
template <>
struct json::Fields<path::WhiteListReq> {
  static constexpr auto kFields = std::make_tuple(F("version", &path::WhiteListReq::Version));
};
template <>
struct json::Fields<path::WhiteListReply> {
  using T = path::WhiteListReply;
  static constexpr auto kFields =
      std::make_tuple(F("need_update", &T::NeedUpdate), F("version", &T::Version), F("hosts", &T::Hosts));
};
}  // namespace qv
