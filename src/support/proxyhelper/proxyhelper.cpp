/*
 * Runs a carried command-line helper to change and read the system's proxy setting.
 * EnsureHelperToolPresent must succeed first: it picks a build, has it written to disk and stores
 * the result in shared state. On and Off run the helper with a command and then call Verify, which
 * runs it again with "show" and passes the text to CheckShowOutput. One mutex keeps those writing
 * calls apart, while a second guards just the helper pointer.
 */
#include "support/proxyhelper/proxyhelper.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/log.h"
#include "base/printf.h"
#include "platform/appdata.h"
#include "support/exectool/exectool.h"
#include "support/plainlog/plainlog.h"

namespace qv::proxyhelper {

namespace {

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The package lock serialises writing the helper and changing the setting;
// the helper reference has its own small lock, since Verify reads it while
// an "on" or "off" runs under the package lock.
struct State {
  std::mutex package_mu;
  std::mutex helper_mu;
  // Replaced as a whole, never edited: a caller that copied the pointer keeps its Exec alive even
  // when EnsureHelperToolPresent swaps or clears it meanwhile.
  std::shared_ptr<const exectool::Exec> helper;

  std::shared_ptr<const exectool::Exec> Helper() {
    std::lock_guard lk(helper_mu);
    return helper;
  }
  void SetHelper(std::shared_ptr<const exectool::Exec> h) {
    std::lock_guard lk(helper_mu);
    helper = std::move(h);
  }
};

State& S() {
  static auto* s = new State;  // used by exit-time tasks: never destroyed
  return *s;
}

Error NoHelper() { return Error::New("call EnsureHelperToolPresent() first"); }

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

Error RunHelper(const exectool::Exec& helper, std::string_view command, std::string_view url) {
  platform::Command cmd = helper.Command(command, url);
  auto r = cmd.CombinedOutput();
  // The error carries the helper's output along. A run without an error only has its output
  // logged, since Verify judges whether the setting took effect.
  if (r.err) return Error::New(Printf("Unable to execute %v: %s\n%s", helper.Filename, r.err.Text(), r.output));
  log::Debug("Command output", {{"path", helper.Filename}, {"args", JoinArgs(cmd.Args())}, {"out", r.output}});
  plainlog::Printf("Command %v output %v", helper.Filename, r.output);
  return {};
}

}  // namespace

std::string_view SelectBuild(std::string_view architecture, std::string_view architew6432) {
  if (EqualFoldAscii(architecture, "amd64") || EqualFoldAscii(architew6432, "amd64")) return "pac_amd64.exe";
  return "pac_386.exe";
}

Error EnsureHelperToolPresent(std::string_view name) {
  std::lock_guard lk(S().package_mu);
  platform::ProcessorArchitecture arch = platform::GetProcessorArchitecture();
  std::string_view build = SelectBuild(arch.architecture, arch.architew6432);
  auto bytes = CarriedBuilds().Read(build);
  if (!bytes) {
    // With the helper cleared, On, Off and Verify return the NoHelper error instead of running a
    // build from an earlier call.
    S().SetHelper(nullptr);
    return Error::New(Printf("Unable to access pac asset: %v", bytes.error().Text()));
  }
  auto exec = exectool::New(*bytes, name);
  if (!exec) {
    S().SetHelper(nullptr);
    return Error::New(Printf("Unable to extract helper tool: %v", exec.error().Text()));
  }
  S().SetHelper(std::make_shared<const exectool::Exec>(std::move(*exec)));
  return {};
}

Error On(std::string_view url) {
  std::lock_guard lk(S().package_mu);
  auto helper = S().Helper();
  if (!helper) return NoHelper();
  if (Error err = RunHelper(*helper, "on", url)) return err;
  // Still under package_mu, so no other On or Off in this process changes the setting between the
  // run and its check. Verify must not lock that mutex itself, as std::mutex is not recursive.
  return Verify(url);
}

Error Off(std::string_view url) {
  std::lock_guard lk(S().package_mu);
  auto helper = S().Helper();
  if (!helper) return NoHelper();
  if (Error err = RunHelper(*helper, "off", url)) return err;
  return Verify("");
}

Error Verify(std::string_view url) {
  auto helper = S().Helper();
  if (!helper) return NoHelper();
  auto out = helper->Command("show").Output();
  if (!out) return out.error();
  log::Debug("Verify Output", {{"output", *out}});
  return CheckShowOutput(*out, url, Printf("Command %v output %v", helper->Filename, *out));
}

Error CheckShowOutput(std::string_view output, std::string_view url, std::string_view description) {
  auto unexpected = [&] { return Error::New(Printf("Unexpected output %s outstr:%s", output, description)); };
  // Nothing is trimmed in this case, so even a lone line break counts as unexpected.
  if (url.empty()) return output.empty() ? Error() : unexpected();
  size_t at = 0;
  for (;;) {
    size_t nl = output.find('\n', at);
    // The output "abc\r\n" matches "abc", because the piece before the line break is trimmed. One
    // matching line is enough, whatever the others hold; url itself is compared untrimmed.
    if (Trim(output.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at)) == url) return {};
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return unexpected();
}

}  // namespace qv::proxyhelper
