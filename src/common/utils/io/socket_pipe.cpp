#include "common/utils/io/socket_pipe.h"

#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/net/tcp.h"
#include "base/sync.h"

namespace qv::io {

namespace {

// The shared listener with the connections its accept task hands over
// (unbuffered; a null connection stands for a temporary accept failure), and
// the count of open pair ends made through it.
struct Loopback {
  std::shared_ptr<net::TcpListener> listener;
  Chan<net::ConnPtr> accepted;
  int ends = 0;

  // Ends the accept task, also while it waits to hand a connection over.
  void Shut() {
    (void)listener->Close();
    accepted.Close();
  }
};

struct State {
  std::mutex mu;
  std::shared_ptr<Loopback> current;
};

State& Global() {
  static State* s = new State;  // outlives every task that may still use it
  return *s;
}

void AcceptLoop(std::shared_ptr<Loopback> lb) {
  log::Debug("SocketPipe: listener starts");
  for (;;) {
    auto c = lb->listener->Accept();
    if (c) {
      log::Debug("SocketPipe: AcceptTCP success");
      if (!lb->accepted.Send(*c)) {
        (void)(*c)->Close();
        break;
      }
      continue;
    }
    log::Error("SocketPipe: AcceptTCP fail", {{"err", c.error()}});
    if (!c.error().Temporary()) break;
    if (!lb->accepted.Send(nullptr)) break;
  }
  // Calls waiting for a partner learn at once that none will come.
  lb->Shut();
  log::Debug("SocketPipe: listener ends");
}

class SocketPipeConn : public net::Conn {
 public:
  SocketPipeConn(int id, net::ConnPtr conn, std::shared_ptr<Loopback> lb)
      : id_(id), conn_(std::move(conn)), lb_(std::move(lb)) {}
  ~SocketPipeConn() override { (void)Close(); }

  net::IoResult Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  net::IoResult Write(std::span<const uint8_t> buf) override { return conn_->Write(buf); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(Deadline d) override { return conn_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return conn_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return conn_->SetWriteDeadline(d); }

  Error Close() override {
    State& st = Global();
    std::lock_guard lk(st.mu);
    if (closed_) return {};
    closed_ = true;
    if (--lb_->ends == 0) {
      lb_->Shut();
      if (st.current == lb_) st.current.reset();
    }
    log::Debug("SocketPipe:", {{"id closed", id_}, {"rest connections:", lb_->ends}});
    return conn_->Close();
  }

 private:
  const int id_;
  bool closed_ = false;  // under the global lock
  net::ConnPtr conn_;
  std::shared_ptr<Loopback> lb_;
};

}  // namespace

std::pair<net::ConnPtr, net::ConnPtr> SocketPipe() {
  State& st = Global();
  std::lock_guard lk(st.mu);
  if (!st.current || st.current->accepted.Closed()) {
    auto ln = net::ListenTcp("127.0.0.1:0");
    if (!ln) {
      log::Error("SocketPipe: ListenTCP fail", {{"err", ln.error()}});
      return {};
    }
    st.current = std::make_shared<Loopback>();
    st.current->listener = *ln;
    Spawn("socketpipe-acc", [lb = st.current] { AcceptLoop(lb); });
  }
  auto lb = st.current;
  // A listener no end uses is not kept for the next call.
  auto give_up = [&] {
    if (lb->ends == 0) {
      lb->Shut();
      st.current.reset();
    }
    return std::pair<net::ConnPtr, net::ConnPtr>{};
  };

  auto dialled = net::DialTcp(lb->listener->LocalAddr().String());
  if (!dialled) {
    log::Error("SocketPipe: DialTCP fail", {{"err", dialled.error()}});
    return give_up();
  }
  log::Debug("SocketPipe: DialTCP success");
  net::ConnPtr partner;
  while (!partner) {
    auto c = lb->accepted.Recv();
    if (!c || !*c) {
      log::Error("SocketPipe: server side error");
      (void)(*dialled)->Close();
      return give_up();
    }
    if ((*c)->RemoteAddr() == (*dialled)->LocalAddr()) {
      partner = *c;
    } else {
      log::Warn("SocketPipe: stray connection closed", {{"addr", (*c)->RemoteAddr()}});
      (void)(*c)->Close();
    }
  }
  int id = lb->ends;
  lb->ends += 2;
  log::Debug("SocketPipe: pipe socket connections", {{"count", lb->ends}});
  return {std::make_shared<SocketPipeConn>(id, *dialled, lb), std::make_shared<SocketPipeConn>(id + 1, partner, lb)};
}

}  // namespace qv::io
