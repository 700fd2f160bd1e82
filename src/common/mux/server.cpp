/*
 * Forwards to one Session started in the server role; its tasks hold their own references to it,
 * so the destructor must close it explicitly.
 */
#include "common/mux/server.h"

#include "common/mux/session.h"

namespace qv::mux {

Server::~Server() { (void)s_->cloze(); }

Result<StreamPtr> Server::Accept(Deadline deadline) { return s_->Accept(deadline); }

void Server::SetIdleTime(Duration d) { s_->SetIdleTime(d); }

Error Server::Close() { return s_->cloze(); }

std::shared_ptr<Server> NewServer(net::ConnPtr conn, const Options& opts) {
  return std::make_shared<Server>(Session::Start(std::move(conn), false, opts));
}

}  // namespace qv::mux
