// Usage events, sent to an analytics collection endpoint that speaks the
// Measurement Protocol (version 1) as URL-encoded form posts.
//
// Reporting never holds up the caller: Event puts the event into a queue of
// ten, one task takes the queue and starts a task per report, so a collector
// that stalls or cannot be reached costs one error entry per event and
// nothing else. Events are queued as records, so no character of a label can
// move its fields. A failed report is logged and lost; nothing retries it.
//
// The reporter connects straight to the collector (never through the
// client's own proxies) over HTTPS checked against the roots given, and
// gives each report a time limit for the whole exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/net/tls.h"
#include "base/sync.h"

namespace qv::ganalytics {

struct ReporterOptions {
  // The collection endpoint, "https://host[:port]/collect".
  std::string url;
  // Trusted for the endpoint; the system's roots when null.
  std::shared_ptr<const net::CertPool> roots;
  // Limit of one report, from the dial to the response head.
  Duration timeout = std::chrono::seconds(60);
};

class Reporter {
 public:
  // Stops the reporter: the queue takes no more events, queued ones are
  // dropped and reports under way are cut short. It waits a moment at most
  // for its tasks; one still dialing ends on its own within its limit.
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Queues one event; waits only while ten events are queued (the run task
  // empties the queue at once). After the reporter stopped, does nothing.
  void Event(std::string_view category, std::string_view action, std::string_view label, int64_t value);

 private:
  struct State;
  explicit Reporter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  friend std::unique_ptr<Reporter> NewReporter(std::string clientID, std::string trackingID, std::string appName,
                                               std::string appVersion, ReporterOptions options);
  std::shared_ptr<State> state_;
};

// Makes a reporter for this installation's client id and the analytics
// property's tracking id, naming the application and its version, and
// starts its run task.
std::unique_ptr<Reporter> NewReporter(std::string clientID, std::string trackingID, std::string appName,
                                      std::string appVersion, ReporterOptions options);

}  // namespace qv::ganalytics
