/*
 * Turns usage events into form-encoded POSTs, with a connection of its own for each report. Event
 * queues a record, the run task takes it and spawns a report task, and that task encodes the
 * fields, dials, adds TLS for https and reads the response head. The tasks share one State and
 * keep it alive through shared pointers, so it can outlive the Reporter. Shutdown closes the queue
 * before it cancels the scope.
 */
#include "client/quendarvale/ganalytics/ganalytics.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/http/client_conn.h"
#include "base/http/transport.h"
#include "base/log.h"
#include "base/net/tcp.h"
#include "base/task_scope.h"

namespace qv::ganalytics {

namespace {

struct QueuedEvent {
  std::string category, action, label;
  int64_t value = 0;
};

// Form encoding: letters, digits and "-_.~" stay, a space becomes "+",
// every other byte is %XX.
void AppendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, since a byte above 0x7F held in a signed char would make the shift below a negative
  // index into kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // The high four bits give the first digit, the low four the second: "/" is 0x2F and becomes
      // %2F, so "a b/c" comes out as a+b%2Fc.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// key=value pairs joined by "&", in the order of the keys.
std::string EncodeForm(std::vector<std::pair<std::string_view, std::string_view>> fields) {
  // The pairs hold views, so the strings behind them must live until this function returns. A
  // report's body starts with an, av and cid after the sort.
  std::sort(fields.begin(), fields.end());
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    AppendEscaped(out, k);
    out += '=';
    AppendEscaped(out, v);
  }
  return out;
}

}  // namespace

// NewReporter fills in the settings before it spawns the run task and nothing changes them later,
// so the tasks read them without a lock.
struct Reporter::State {
  std::string trackingID;
  std::string clientID;
  std::string appName;
  std::string appVersion;
  std::string userAgent;
  ReporterOptions options;
  std::shared_ptr<net::TlsContext> tls;  // null when it could not be made
  Error tls_err;
  Chan<QueuedEvent> ch{10};
  TaskScope scope;

  void run(const std::shared_ptr<State>& self);
  void report(const std::string& category, const std::string& action, const std::string& label,
              const std::string& value);
  Error Post(const std::string& body, int& status);
};

void Reporter::State::run(const std::shared_ptr<State>& self) {
  while (auto e = ch.Recv()) {
    // The task keeps the state alive: a report may outlast the reporter.
    scope.Spawn("ga-report", [self, e = std::move(*e)] {
      self->report(e.category, e.action, e.label, std::to_string(e.value));
    });
  }
}

void Reporter::State::report(const std::string& category, const std::string& action, const std::string& label,
                             const std::string& value) {
  log::Debug("report google analytics event",
             {{"categogry", category}, {"action", action}, {"label", label}, {"value", value}});
  std::string body = EncodeForm({{"v", "1"},
                                 {"tid", trackingID},
                                 {"cid", clientID},
                                 {"an", appName},
                                 {"ua", userAgent},
                                 {"av", appVersion},
                                 {"t", "event"},
                                 {"ec", category},
                                 {"ea", action},
                                 {"el", label},
                                 {"ev", value}});
  int status = 0;
  if (Error e = Post(body, status)) {
    log::Error("error to report google analytics event", {{"err", e}});
    return;
  }
  log::Debug("report return:", {{"StatusCode", status}});
}

Error Reporter::State::Post(const std::string& body, int& status) {
  // Fixed before the dial so that connecting uses up part of the same limit: with 60 seconds and a
  // dial of 20, the handshake, request and response head share the remaining 40.
  TimePoint deadline = Clock::now() + options.timeout;
  auto req = http::NewRequest("POST", options.url, body);
  if (!req) return req.error();
  req->header.set("Content-Type", "application/x-www-form-urlencoded");
  std::string scheme = http::SchemeOf(req->url);
  if (scheme != "http" && scheme != "https") return Error::New("unsupported protocol scheme \"" + scheme + "\"");
  if (scheme == "https" && !tls) return tls_err;
  auto tcp = net::DialTcp(http::CanonicalAddr(req->url), options.timeout);
  if (!tcp) return tcp.error();
  // Stopping the reporter closes the connection, which ends the exchange.
  auto reg = scope.Track(*tcp);
  if (!reg) return Error::New("reporter stopped");
  (void)(*tcp)->SetDeadline(deadline);
  net::ConnPtr conn = *tcp;
  if (scheme == "https") {
    auto session = net::TlsConn::Client(conn, tls, req->url.host());
    if (!session) {
      (void)conn->Close();
      return session.error();
    }
    conn = *session;
  }
  http::ClientConn client(conn);
  Error err = client.WriteRequest(*req);
  if (!err) {
    auto resp = client.ReadResponse("POST", false);
    if (resp) {
      // A status that arrives counts as a completed report, even a 500: it is passed back for the
      // debug log and err stays empty.
      status = resp->status;
      (void)resp->body->Close();
    } else {
      err = resp.error();
    }
  }
  (void)conn->Close();
  return err;
}

Reporter::~Reporter() {
  // The run task holds the state too, so without this close it would keep waiting in Recv and the
  // state would never be freed. Cancel then cuts short the reports whose connections are tracked.
  state_->ch.Close();
  state_->scope.Cancel();
  // The run task ends at once; reports end as their connections close.
  state_->scope.Wait(After(std::chrono::seconds(1)));
}

void Reporter::Event(std::string_view category, std::string_view action, std::string_view label, int64_t value) {
  state_->ch.Send({std::string(category), std::string(action), std::string(label), value});
}

std::unique_ptr<Reporter> NewReporter(std::string clientID, std::string trackingID, std::string appName,
                                      std::string appVersion, ReporterOptions options) {
  auto s = std::make_shared<Reporter::State>();
  s->clientID = std::move(clientID);
  s->trackingID = std::move(trackingID);
  s->appName = std::move(appName);
  s->appVersion = std::move(appVersion);
  s->userAgent = "windows_amd64";
  s->options = std::move(options);
  // NewReporter still returns a reporter when this fails: Post gives back the stored error for
  // each https report, while plain http needs no context.
  if (auto ctx = net::TlsContext::NewClient(s->options.roots)) {
    s->tls = *ctx;
  } else {
    s->tls_err = ctx.error();
  }
  // Without its run task nothing would empty the queue: Event then does
  // nothing rather than wait for ever.
  if (!s->scope.Spawn("ga-run", [s] { s->run(s); })) s->ch.Close();
  return std::unique_ptr<Reporter>(new Reporter(s));
}

}  // namespace qv::ganalytics
