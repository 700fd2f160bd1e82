#include "client/quendarvale/view.h"

#include <string>

#include "platform/open.h"

namespace qv::quendarvale {

namespace {

bool IsTokenChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// "http://localhost:PORT/<32 token characters>/", PORT 1 to 65535 without
// a leading zero.
bool IsDashboardBase(std::string_view u) {
  constexpr std::string_view kHead = "http://localhost:";
  if (!u.starts_with(kHead)) return false;
  u.remove_prefix(kHead.size());
  size_t digits = 0;
  unsigned port = 0;
  while (digits < u.size() && u[digits] >= '0' && u[digits] <= '9' && digits < 5) {
    port = port * 10 + static_cast<unsigned>(u[digits] - '0');
    ++digits;
  }
  if (digits == 0 || u[0] == '0' || port > 65535) return false;
  u.remove_prefix(digits);
  if (u.size() != 1 + 32 + 1 || u.front() != '/' || u.back() != '/') return false;
  for (char c : u.substr(1, 32)) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

}  // namespace

Error OpenView(std::string_view url) { return platform::OpenURL(url); }

Error CallAppView(std::string_view base_url) {
  // The instance file is outside input: whatever it holds must not choose
  // what the opener runs or where it goes.
  if (!IsDashboardBase(base_url)) return Error::New("not a dashboard address");
  return OpenView(std::string(base_url) + "connect");
}

}  // namespace qv::quendarvale
