/*
 * Turns result codes into ready-made JSON replies in two languages. The message tables are encoded
 * once, on first use; after that a request only picks a prepared table by its language, finds the
 * code and writes the stored bytes. Every table is a function-local static, so concurrent first
 * callers wait for one build, and a prepared table can call for its message table without
 * depending on the order of static initialisation.
 */
#include "common/http/response/response.h"

#include "base/log.h"

namespace qv::response {

const std::map<int64_t, std::string>& ChineseCodeTable() {
  static const std::map<int64_t, std::string> table = {
      {0, "成功"},
      {1000, "没登录"},
      {1001, "大区已关闭"},
      {1002, "权限低"},
      {1003, "密码错误"},
      {1004, "设备登陆超过三个"},
      {1005, "用户不存在"},
      {1006, "用户已存在"},
      {1007, "没有空闲的大区"},
      {1008, "没有合适的版本"},
      {1009, "同一个账户登录超过3个设备"},
      {1010, "用户账号状态异常"},
      {1011, "旧密码错误"},
      {1012, "确认密码输入不正确"},
      {1013, "管理员已存在"},
      {1014, "角色已被占用，删除失败!"},
      {2001, "请求参数不合法"},
      {2002, "服务器名字无效"},
      {2003, "大区ID无效"},
      {2004, "Cookie无效"},
      {2005, "邮箱无效"},
      {2006, "版本号无效"},
      {2007, "链接已失效"},
      {2008, "邀请码无效"},
      {2009, "验证码无效"},
      {2010, "设备无效"},
      {2011, "用户密码无效"},
      {3000, "数据库错误"},
      {3001, "json序列化错误"},
      {3002, "stripe错误"},
      {3003, "获取验证码过于频繁"},
      {3004, "手机号码的区号选择不正确"},
      {3005, "手机号码格式不正确"},
      {3006, "手机号码停机"},
      {4000, "请求频繁"},
      {5000, "数据获取失败!"},
  };
  return table;
}

// Holds no entry for 1011 to 1014 and 5000, which the Chinese table has. The prepared tables take
// their codes from these two, so a code must be entered in both to be answered in both languages.
const std::map<int64_t, std::string>& EnglishCodeTable() {
  static const std::map<int64_t, std::string> table = {
      {0, "success"},
      {1000, "not auth"},
      {1001, "partition closed"},
      {1002, "low permission"},
      {1003, "wrong password"},
      {1004, "num of device over 3"},
      {1005, "user not exist"},
      {1006, "user exist"},
      {1007, "not enough partition"},
      {1008, "not valid version"},
      {1009, "more than three devices logged on to the same account"},
      {1010, "exception account"},
      {2001, "invalid request params"},
      {2002, "invalid server name"},
      {2003, "invalid partition id"},
      {2004, "invalid cookie"},
      {2005, "invalid email"},
      {2006, "invalid version"},
      {2007, "invalid url"},
      {2008, "invalid refee code"},
      {2009, "invalid verify code"},
      {2010, "invalid device"},
      {2011, "invalid user"},
      {3000, "db error"},
      {3001, "json marshal error"},
      {3002, "stripe error"},
      {3003, "request verify code too frequent"},
      {3004, "Invalid Phone Country Number"},
      {3005, "Invalid Phone Number"},
      {3006, "Phone Number is out of sevice"},
      {4000, "frequent request"},
  };
  return table;
}

namespace {

// Encodes each code with empty Data, so 1005 in English becomes {"code":1005,"msg":"user not
// exist","data":null}. No newline is added, unlike in WriteJsonResponse.
std::map<int64_t, std::string> Prepare(const std::map<int64_t, std::string>& codes) {
  std::map<int64_t, std::string> out;
  for (const auto& [code, msg] : codes) {
    auto text = json::Encode(JsonResponse<json::RawValue>{code, msg, std::nullopt});
    // The next line dereferences text, so this relies on Fatal not returning.
    if (!text) log::Fatal("cannot prepare the result-code replies", {{"code", code}, {"err", text.error()}});
    out.emplace(code, std::move(*text));
  }
  return out;
}

}  // namespace

// Built by the first call and never changed afterwards, so the reference stays valid and can be
// read without a lock.
const std::map<int64_t, std::string>& ChinesePrepared() {
  static const auto table = Prepare(ChineseCodeTable());
  return table;
}

const std::map<int64_t, std::string>& EnglishPrepared() {
  static const auto table = Prepare(EnglishCodeTable());
  return table;
}

std::string GetLangFromRequest(const http::ServerRequest& r) { return http::Get(r.header, "Locale"); }

const std::map<int64_t, std::string>& SelectLang(const http::ServerRequest& r) {
  // The match is exact: "en", "en-US" and a missing header all select Chinese.
  return GetLangFromRequest(r) == "en_US" ? EnglishPrepared() : ChinesePrepared();
}

net::IoResult WriteJsonResponseWithCode(const http::ServerRequest& r, http::ResponseWriter& w, int64_t code) {
  // Set before the lookup, so the header stays on w even when the code is unknown and nothing is
  // written.
  w.Header().set("Content-Type", "application/json; charset=utf-8");
  const auto& table = SelectLang(r);
  auto it = table.find(code);
  // The count of 0 tells the caller that no body went out, so it can still write another reply.
  if (it == table.end()) return {0, Error::New("invalid code")};
  return w.Write(it->second);
}

}  // namespace qv::response
