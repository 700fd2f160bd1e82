#include "common/utils/err/net_error.h"

#include <cerrno>

#include "base/log.h"

namespace qv::err {

bool IsCaredNetError(const Error& err) {
  // Only the network layer's kinds count; errors keep their kind when a
  // caller wraps them with context, so a wrapped dial failure still does.
  const OpError* op = err.As<OpError>();
  if (!op && !err.Is<DnsError>() && !err.Is<TimeoutError>()) return false;
  if (err.Timeout()) {
    log::Debug("timeout");
    return true;
  }
  if (!op) return false;
  const Error& inner = *op->Cause();
  if (inner.Is<DnsError>()) {
    log::Debug("net.DNSError", {{"value", inner}});
    return true;
  }
  if (const SysError* sys = inner.As<SysError>()) {
    if (sys->code() == ECONNREFUSED) {
      log::Debug("connect refused");
      return true;
    }
    if (sys->code() == ETIMEDOUT) {
      log::Debug("timeout");
      return true;
    }
  }
  return false;
}

}  // namespace qv::err
