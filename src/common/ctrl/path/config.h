// The service-wide settings for clients.
#pragma once

#include <cstdint>
#include <string>

#include "base/json/codec.h"

namespace qv::path {

// Gives the settings reply of the control service a C++ shape, and the log upload account a second
// one. The account travels as text within the reply: the string member LogSftpUserConfig holds a
// JSON document of its own, so a reader decodes twice, first the reply and then that string into
// the struct of the same name. The tables at the end tie each JSON key to its member.
struct RemoteConfigReply {
  int32_t FreeFlow = 0;
  int32_t GiftFlow = 0;
  int32_t GiftTime = 0;
  int32_t RenewInterval = 0;
  std::string QuestionnaireLink;
  std::string FeedbackEmail;
  std::string MobileDownloadUrl;
  std::string CommonProblemUrl;
  // Arrives under "proxy_rate_limit", and ProRate under "proxy_rate_pro", so a search for the
  // member name does not find the key.
  int32_t FreeRate = 0;
  int32_t ProRate = 0;
  std::string TutorialLink;
  std::string LogSftpUserConfig;  // JSON text of LogSftpUserConfig
  std::string NetworkVerySlowLink;
  // The key has the words the other way round, "device_limit".
  int32_t LimitDevices = 0;
  int32_t BindDialogTime = 0;
};

// The problem-report upload account. Credentials issued by the service:
// never logged or stored, so it has no text form.
struct LogSftpUserConfig {
  std::string Username;
  std::string Password;
  std::string Addr;  // host:port
  std::string Dir;
};

}  // namespace qv::path

namespace qv {
template <>
struct json::Fields<path::RemoteConfigReply> {
  using T = path::RemoteConfigReply;
  static constexpr auto kFields = std::make_tuple(
      F("free_flow", &T::FreeFlow), F("gift_flow", &T::GiftFlow), F("gift_time", &T::GiftTime),
      F("renew_interval", &T::RenewInterval), F("questionnaire_link", &T::QuestionnaireLink),
      F("feedback_email", &T::FeedbackEmail), F("mobile_download_url", &T::MobileDownloadUrl),
      F("common_problem_url", &T::CommonProblemUrl), F("proxy_rate_limit", &T::FreeRate),
      F("proxy_rate_pro", &T::ProRate), F("tutorial_link", &T::TutorialLink),
      F("log_sftp_user_config", &T::LogSftpUserConfig), F("network_very_slow_link", &T::NetworkVerySlowLink),
      F("device_limit", &T::LimitDevices), F("bind_dialog_time", &T::BindDialogTime));
};
template <>
struct json::Fields<path::LogSftpUserConfig> {
  using T = path::LogSftpUserConfig;
  static constexpr auto kFields =
      std::make_tuple(F("user", &T::Username), F("password", &T::Password), F("addr", &T::Addr), F("dir", &T::Dir));
};
}  // namespace qv
