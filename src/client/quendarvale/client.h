// The client object: the one owner of every service of the process (the
// dashboard, the tray, the updater, the control-service arguments, the usage
// and problem reporters, the Backend and its arguments, the single-instance
// guard), its start-up in order, its reactions to the backend's state, the
// operations the dashboard and the tray call, and the exit with its queue of
// exit functions.
//
// Tray mode (without "cmd") runs the tray library's loop on the main thread
// and the main routine in a task of its own; the tray's quit is the first
// exit function. Command-line mode has no tray and runs the main routine on
// the main thread.
//
// The process ends only through doMain: after an exit has handed its error
// over and every exit function already taken has returned, the log is
// flushed and the process ends with quick_exit (process-wide objects with
// destructors are left alone; tasks may still use them), with status 1 when
// an error (the dashboard's server failing) caused the exit, else 0. In
// tray mode the main thread, once the tray's loop has returned, leaves the
// end to it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/message.h"
#include "base/net/tls.h"
#include "base/sync.h"
#include "client/common/device/device.h"
#include "client/common/problem_report/problem_report.h"
#include "client/common/state/state.h"
#include "client/quendarvale/backend.h"
#include "client/quendarvale/client_config.h"
#include "client/quendarvale/ganalytics/ganalytics.h"
#include "client/quendarvale/singleapp.h"
#include "client/quendarvale/tray/tray.h"
#include "client/quendarvale/update/update.h"
#include "client/quendarvale/webui.h"
#include "client/quendarvale/webui_settings.h"
#include "common/ctrl/base/base.h"
#include "common/event/event.h"

namespace qv::quendarvale {

struct clientOptions {
  bool debug = false;
  // Run without the tray.
  bool cmd = false;
};

// The fronting round trippers of the entries "front URL,host", in order; an
// entry that does not split into exactly two parts at ",", or whose front is
// not an absolute URL, is skipped. roots: trusted for the fronts (the
// system's when null).
std::vector<http::RoundTripperPtr> parseMeekRoundTripperList(const std::vector<std::string>& entries,
                                                             std::shared_ptr<const net::CertPool> roots = nullptr);

// The usage text of the command line.
std::string usageText(std::string_view program);
// Reads the command line into options: 0 to go on, else the status to end
// with after the usage text went to standard error (2 for an unknown
// option, 0 for -h).
int parseOptions(int argc, char** argv, clientOptions& options);

class qvClient : public BackendClient,
                 public DashboardClient,
                 public device::ClientReconnect,
                 public std::enable_shared_from_this<qvClient> {
 public:
  qvClient(clientConfig config, std::optional<SingleApp> app);
  ~qvClient() override;

  clientOptions options;
  std::shared_ptr<webUI> web;
  std::shared_ptr<update::Updater> updater;
  std::shared_ptr<const ctrl::CtrlArgs> ctrlArgs;
  std::shared_ptr<ganalytics::Reporter> reporter;
  std::shared_ptr<problem_report::ProblemReporter> problemReporter;
  std::shared_ptr<Backend> backend;  // under mu_ once doMain made it
  BackendArgs backendArgs;
  std::optional<SingleApp> app;
  std::atomic<bool> isShowPacTip{false};

  // Start-up in order; the first failing step's error.
  Error init();
  Error initCDB();
  Error initI18N();
  Error initCtrlArgs();
  Error initBackendArgs();
  Error initDomains();
  Error initWebUI();
  Error initUpdater();
  Error initReporter();
  // Only without "cmd".
  Error initTrayGUI();

  // The main routine; ends the process.
  [[noreturn]] void doMain();

  void addExitFunc(std::function<void()> fn);
  // Runs the queued exit functions (each taken, so run, once, however many
  // exits run at once) and hands err to the main routine; never blocks on a
  // second exit.
  void exit(Error err);
  // The first exit's error, once every exit function taken so far has
  // returned.
  Error waitForExit();
  // The tray library's exit callback.
  void onTrayExit();
  // SIGINT, SIGTERM and SIGQUIT exit (each time one comes: a later exit
  // runs nothing twice); SIGHUP is ignored.
  void handleSignals();

  // Reactions, taking effect one after the other in the order of the
  // changes.
  void backendStateChange(state::State o, state::State n);
  void backendProxyConnReport(std::shared_ptr<const path::ProxyInfo> pxy, int64_t latency);

  // The tray's clicks (also called by the dashboard).
  void traySettings();
  void trayQuit();
  void trayConnect() override;
  void trayDisconnect() override;

  // For the dashboard.
  bool isUser() override;
  ctrl::UserFlows getExpiration() override;
  clientSettings getSettings() override;
  // The tray's titles and tooltip again, from the current language.
  void ReloadTitle() override;
  bool showPacTip() override { return isShowPacTip.load(); }
  void stopBackend() override;
  void setOptionProxyAll(int option) override;
  std::shared_ptr<Backend> Backend_() const;
  // None in command-line mode and until initTrayGUI made it.
  std::shared_ptr<tray::TrayGUI> Tray_() const;

  // ClientReconnect: nothing to do.
  void Reconnect() override {}
  void ReconnectIfNeed() override {}
  // BackendClient and DashboardClient.
  void ClearPacTip() override { isShowPacTip.store(false); }
  void ClearCurrProxy() override;

  const clientConfig& config() const { return config_; }

 private:
  const clientConfig config_;
  std::shared_ptr<const net::CertPool> serviceRoots_;
  mutable std::mutex mu_;
  std::shared_ptr<tray::TrayGUI> tray_;  // under mu_
  std::shared_ptr<event::OrderedWorker> reactions_;

  Chan<Error> exitCh{1};
  Chan<std::function<void()>> chExitFuncs{10};
  std::mutex exit_mu_;
  std::condition_variable exit_cv_;
  int exits_running_ = 0;  // under exit_mu_
};

// The exit of the tray library's loop ("exit from systray"): the normal end
// of tray mode, not a failure.
const Error& ErrExitFromSystray();

// The program's entry routine for a build profile.
int clientMain(int argc, char** argv, clientConfig config);

}  // namespace qv::quendarvale
