/*
 * Forwards each call to one Session started in the client role; Close and the destructor may both
 * run, since only the first cloze closes the connection.
 */
#include "common/mux/client.h"

#include "base/log.h"
#include "common/mux/session.h"

namespace qv::mux {

Client::~Client() { (void)s_->cloze(); }

Result<StreamPtr> Client::OpenStream() { return s_->OpenStream(); }

void Client::SetIdleTime(Duration d) { s_->SetIdleTime(d); }

Error Client::Close() {
  log::Debug("Client Close");
  return s_->cloze();
}

std::shared_ptr<Client> NewClient(net::ConnPtr conn, const Options& opts) {
  return std::make_shared<Client>(Session::Start(std::move(conn), true, opts));
}

}  // namespace qv::mux
