/*
 * Fetches the notices with one POST and turns failures into the client's own error codes. The
 * checks run in a fixed order (request, decoding, reply code, data), so a refusal by the service
 * is reported with its code and message before the data is looked at.
 */
#include "common/ctrl/bulletin/bulletin.h"

#include "base/log.h"
#include "common/ctrl/director/director.h"

namespace qv::ctrl {

Result<std::optional<std::vector<path::Bulletin>>> DirectorBulletinLists() {
  log::Debug("开始 === ctrl::DirectorBulletinLists");
  auto resp = DirectorRequest("/director/bulletin/list", path::BulletinListRequest{}, true);
  if (!resp) {
    log::Error("ctrl::DirectorBulletinLists error", {{"err", resp.error()}});
    return Fail(err::LocalError("I_ERR_REQ_FAILED"));
  }
  auto env = ReadReply<path::BulletinListsReply>(*resp, Reading::kStreaming);
  if (!env) {
    log::Error("解析失败", {{"err", env.error()}});
    return Fail(err::LocalError("I_ERR_REP_FAILED"));
  }
  if (env->Code != 0) {
    log::Debug("结果 === ctrl::DirectorBulletinLists", {{"jsonReply.Code=", env->Code}, {"jsonReply.Msg=", env->Msg}});
    return Fail(err::NewServerRespError(env->Code, env->Msg));
  }
  if (!env->Data) {
    log::Error("reply cannot transform into BulletinListsReply");
    return Fail(err::LocalError("I_ERR_REP_FAILED"));
  }
  auto& bulletins = env->Data->Bulletins;
  log::Debug("结果 === ctrl::DirectorBulletinLists", {log::Field::Raw("reply.Bulletins=", EncodeRequestBody(bulletins))});
  // bulletins refers into env, so the move spares a copy; it has to follow the log line, which
  // still reads the list.
  return std::move(bulletins);
}

}  // namespace qv::ctrl
