/*
 * Pins the texts of three kinds of error and checks that each can be recovered from the general
 * Error that wraps it. As<T>() gives a pointer to the wrapped kind, or null when the error is of
 * another kind, so callers must test it before use. The texts matter because other code and tests
 * compare them literally.
 */
#include "common/err/err.h"

#include <gtest/gtest.h>

namespace qv::err {
namespace {

TEST(ErrorStatus, TextsFromTheTableElseTheNumber) {
  struct Case {
    int64_t status;
    const char* text;
  } cases[] = {
      {460, "Invalid Cookie"},   {461, "Expired Cookie"},       {470, "Invalid Device"},
      {471, "Expired Device"},   {480, "I_ERR_USER_EXIST"},     {481, "I_ERR_WRONG_USER_PWD"},
      {499, "status: 499"},      {500, "status: 500"},          {-1, "status: -1"},
  };
  for (const auto& c : cases) {
    // A status found in the table gives its text; others give the number, so 499 becomes "status:
    // 499" and even -1 is accepted.
    Error e = ErrorStatus(c.status);
    EXPECT_EQ(e.Text(), c.text) << c.status;
    ASSERT_NE(e.As<ErrorStatus>(), nullptr);
    EXPECT_EQ(e.As<ErrorStatus>()->status(), c.status);
    EXPECT_TRUE(e.As<ErrorStatus>()->Recoverable());
  }
}

TEST(LocalError, MessageByLanguage) {
  struct Case {
    const char* key;
    const char* lang;
    const char* text;
  } cases[] = {
      {"I_ERR_NEED_LOGIN", "zh_CN", "请登录后操作"},
      {"I_ERR_NEED_LOGIN", "zh_cn", "need login"},  // exact match only
      {"I_ERR_NEED_LOGIN", "", "need login"},
      {"I_ERR_INVAILD_DEV_COOKIE", "en_US", "invaild device cookie"},
      {"I_ERR_REP_FAILED", "zh_CN", "服务器返回错误数据"},
      {"I_ERR_UNKNOWN", "zh_CN", "出错了:("},
      {"I_ERR_UNKNOWN", "en_US", "Something wrong :("},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalError(c.key).Message(c.lang), c.text) << c.key << " " << c.lang;
  }
  Error e = LocalError("I_ERR_REQ_FAILED");
  // The error's text is the key itself, whatever the language; translation happens only in
  // Message().
  EXPECT_EQ(e.Text(), "I_ERR_REQ_FAILED");
  EXPECT_EQ(e.As<LocalError>()->key(), "I_ERR_REQ_FAILED");
}

TEST(ServerRespError, TextIsTheMessage) {
  Error e = NewServerRespError(1010, "account disabled");
  EXPECT_EQ(e.Text(), "account disabled");
  ASSERT_NE(e.As<ServerRespError>(), nullptr);
  EXPECT_EQ(e.As<ServerRespError>()->Code, 1010);
  EXPECT_EQ(e.As<ServerRespError>()->Msg, "account disabled");
  // Kinds stay apart.
  EXPECT_EQ(e.As<ErrorStatus>(), nullptr);
  EXPECT_EQ(e.As<LocalError>(), nullptr);
}

}  // namespace
}  // namespace qv::err
