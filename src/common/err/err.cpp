/*
 * Turns status numbers and message keys into display text by searching small constant tables from
 * the top, with a fall-back for whatever they lack.
 */
#include "common/err/err.h"

#include <array>
#include <utility>

#include "base/fmt.h"

namespace qv::err {

namespace {

// The size is written out: raising it without adding a row leaves an empty one that matches status
// 0 and gives an empty text.
constexpr std::array<std::pair<int64_t, std::string_view>, 6> kStatusTexts{{
    {460, "Invalid Cookie"},
    {461, "Expired Cookie"},
    {470, "Invalid Device"},
    {471, "Expired Device"},
    {480, "I_ERR_USER_EXIST"},
    {481, "I_ERR_WRONG_USER_PWD"},
}};

struct MessageText {
  std::string_view key, zh, en;
};

// Keys are compared byte for byte, so a spelling such as I_ERR_INVAILD_DEV_COOKIE must stay the
// same here and where the error is made.
constexpr std::array<MessageText, 6> kMessages{{
    {"I_ERR_INVAILD_DEV_COOKIE", "无效的设备参数", "invaild device cookie"},
    {"I_ERR_REQ_FAILED", "请求发送失败", "request failed"},
    {"I_ERR_REP_FAILED", "服务器返回错误数据", "server response data error"},
    {"I_ERR_INVAILD_EMAIL", "无效的邮箱", "invaild email"},
    {"I_ERR_PASSWORD_MISMATCH", "密码不匹配", "password mismatch"},
    {"I_ERR_NEED_LOGIN", "请登录后操作", "need login"},
}};

constexpr std::string_view kZhFallback = "出错了:(";
constexpr std::string_view kEnFallback = "Something wrong :(";

}  // namespace

std::string ErrorStatus::Message() const {
  for (const auto& [status, text] : kStatusTexts) {
    if (status == status_) return std::string(text);
  }
  return Sprintf("status: %d", status_);
}

// The language must match exactly: zh_TW gets the English text.
std::string LocalError::Message(std::string_view lang) const {
  const bool zh = lang == "zh_CN";
  for (const auto& m : kMessages) {
    if (m.key == key_) return std::string(zh ? m.zh : m.en);
  }
  return std::string(zh ? kZhFallback : kEnFallback);
}

}  // namespace qv::err
