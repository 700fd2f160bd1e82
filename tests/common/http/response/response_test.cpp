/*
 * Checks how result codes become JSON answers in Chinese or English. The request's Locale header
 * picks a table of ready-made bodies, and a code without a row there gives an error and an empty
 * body. A recording writer stands in for the connection, so the tests can compare status, headers
 * and body as exact text.
 */
#include "common/http/response/response.h"

#include <gtest/gtest.h>

namespace qv::response {
namespace {

// Keeps what a handler answers.
struct RecordingWriter : http::ResponseWriter {
  http::Fields header;
  int status = 0;
  std::string body;
  http::Fields& Header() override { return header; }
  void WriteHeader(int s) override {
    // The first status wins and later ones are ignored, so Write() can call this without
    // overriding one set earlier. A body written without a status thus counts as 200.
    if (status == 0) status = s;
  }
  net::IoResult Write(std::span<const uint8_t> b) override {
    WriteHeader(200);
    body.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {b.size(), {}};
  }
  Result<Hijacked> Hijack() override { return Fail(Error::New("not here")); }
};

http::ServerRequest WithLocale(const char* locale) {
  http::ServerRequest r;
  // A null locale leaves the header out altogether, which is how the default language is reached.
  if (locale) r.header.set("Locale", locale);
  return r;
}

TEST(ResultCodes, TablesHoldTheirRows) {
  EXPECT_EQ(ChineseCodeTable().size(), 36u);
  EXPECT_EQ(EnglishCodeTable().size(), 31u);
  // These five codes are the whole difference between 36 Chinese and 31 English rows.
  for (int64_t code : {1011, 1012, 1013, 1014, 5000}) {
    EXPECT_TRUE(ChineseCodeTable().contains(code));
    EXPECT_FALSE(EnglishCodeTable().contains(code));
  }
  EXPECT_EQ(ChinesePrepared().at(2004), "{\"code\":2004,\"msg\":\"Cookie无效\",\"data\":null}");
  EXPECT_EQ(EnglishPrepared().at(0), "{\"code\":0,\"msg\":\"success\",\"data\":null}");
}

TEST(ResultCodes, WriteJsonResponseWithCode) {
  struct Case {
    const char* locale;
    int64_t code;
    const char* body;
    const char* err;
  } cases[] = {
      {nullptr, 1003, "{\"code\":1003,\"msg\":\"密码错误\",\"data\":null}", ""},
      {"en_US", 1003, "{\"code\":1003,\"msg\":\"wrong password\",\"data\":null}", ""},
      {"en-US", 1003, "{\"code\":1003,\"msg\":\"密码错误\",\"data\":null}", ""},
      {"zh_CN", 5000, "{\"code\":5000,\"msg\":\"数据获取失败!\",\"data\":null}", ""},
      {"en_US", 1011, "", "invalid code"},
      {nullptr, 9999, "", "invalid code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    RecordingWriter w;
    auto r = WriteJsonResponseWithCode(WithLocale(c.locale), w, c.code);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(r.err.Text(), c.err);
    EXPECT_EQ(r.n, w.body.size());
    // The header is set even when the code is unknown and nothing is written.
    EXPECT_EQ(http::Get(w.header, "Content-Type"), "application/json; charset=utf-8");
  }
  EXPECT_EQ(GetLangFromRequest(WithLocale(nullptr)), "");
  // Compares addresses: the shared table itself is returned, not a copy.
  EXPECT_EQ(&SelectLang(WithLocale("en_US")), &EnglishPrepared());
}

TEST(ResultCodes, WriteJsonResponseEscapesAndEndsWithNewline) {
  RecordingWriter w;
  JsonResponse<json::RawValue> env{7, "a<b>&c", json::RawValue{"{\"k\":[1,2]}"}};
  EXPECT_FALSE(WriteJsonResponse(WithLocale(nullptr), w, env));
  // Encoded answers escape <, > and & and end in a newline, unlike the prepared bodies above. The
  // raw data is passed through as it stands.
  EXPECT_EQ(w.body, "{\"code\":7,\"msg\":\"a\\u003cb\\u003e\\u0026c\",\"data\":{\"k\":[1,2]}}\n");
  EXPECT_EQ(w.status, 200);
}

}  // namespace
}  // namespace qv::response
