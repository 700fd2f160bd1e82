/*
 * Reports the computer's name and finds the public IP by a UDP probe. The free functions go
 * through one process-wide look-up, whose address must be set before a probe can succeed. One
 * mutex guards the cache, the server address and the probe time, so callers that arrive during a
 * probe wait and then share its outcome.
 */
#include "common/utils/host/host.h"

#include <array>

#include "base/log.h"
#include "base/net/udp.h"
#include "platform/host.h"

namespace qv::host {

namespace {
constexpr std::string_view kProbe = "REMOTE_IP";
constexpr size_t kAnswerMax = 2048;

ClientIPLookup& Process() {
  static ClientIPLookup lookup;
  return lookup;
}
}  // namespace

std::string Hostname() {
  auto name = platform::ComputerName();
  if (!name || name->empty()) return "windows";
  return *name;
}

ClientIPLookup::ClientIPLookup(Options options) : options_(std::move(options)) {
  options_.env = Env::Or(std::move(options_.env));
}

int64_t ClientIPLookup::Now() const { return options_.env->UnixNow(); }

void ClientIPLookup::SetServer(std::string address) {
  // This waits for a probe under way. An address already cached stays, so ClientIP does not ask
  // the new server then.
  std::lock_guard lk(mu_);
  server_ = std::move(address);
}

std::string ClientIPLookup::ClientIP() {
  std::lock_guard lk(mu_);
  if (!cached_.empty()) return cached_;
  // A failed probe or an empty answer leaves the cache empty, and a later call tries again.
  if (auto ip = ProbeLocked()) cached_ = *ip;
  return cached_;
}

Result<std::string> ClientIPLookup::get_client_ip() {
  // The answer is returned without being stored, but the probe still starts the interval that
  // ClientIP must respect.
  std::lock_guard lk(mu_);
  return ProbeLocked();
}

Result<std::string> ClientIPLookup::ProbeLocked() {
  int64_t now = Now();
  // With a probe at 1000 and an interval of 10, a call at 1009 is turned away and one at 1010 goes
  // out.
  if (now < last_probe_ + options_.min_interval) return Fail(Error::New("too frequent get client ip"));
  if (server_.empty()) return Fail(Error::New("have not set udp server"));
  // Set before dialling, so a failed attempt also delays the next; the two early returns above
  // leave it unchanged.
  last_probe_ = now;

  auto conn = net::DialUdp(server_);
  if (!conn) {
    log::Error("dial udp error", {{"err", conn.error()}});
    return Fail(conn.error());
  }
  auto& c = **conn;
  (void)c.SetWriteDeadline(After(options_.io_timeout));
  if (auto w = c.Write(net::AsBytes(kProbe)); w.err) {
    log::Error("write error", {{"err", w.err}});
    (void)c.Close();
    return Fail(w.err);
  }
  (void)c.SetReadDeadline(After(options_.io_timeout));
  std::array<uint8_t, kAnswerMax> buf;
  auto r = c.Read(buf);
  (void)c.Close();
  if (r.err) {
    log::Error("读取失败", {{"err", r.err}});
    return Fail(r.err);
  }
  std::string ip(reinterpret_cast<const char*>(buf.data()), r.n);
  log::Debug("远程IP", {{"remote_ip", ip}});
  return ip;
}

void SetClientIPServer(std::string address) { Process().SetServer(std::move(address)); }

std::string ClientIP() { return Process().ClientIP(); }

}  // namespace qv::host
