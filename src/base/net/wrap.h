// ConnWrapper: a connection that passes every operation to the one it
// wraps; a layer derives from it and overrides what it changes.
#pragma once

#include <memory>

#include "base/net/conn.h"

namespace qv::net {

class ConnWrapper : public Conn {
 public:
  explicit ConnWrapper(ConnPtr inner) : inner_(std::move(inner)) {}

  IoResult Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  IoResult Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
  Error Close() override { return inner_->Close(); }
  Error Abort() override { return inner_->Abort(); }
  Addr LocalAddr() const override { return inner_->LocalAddr(); }
  Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetDeadline(Deadline d) override { return inner_->SetDeadline(d); }
  Error SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override { return inner_->SetWriteDeadline(d); }

  const ConnPtr& Inner() const { return inner_; }

 protected:
  ConnPtr inner_;
};

}  // namespace qv::net
