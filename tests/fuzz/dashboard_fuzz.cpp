// The dashboard's request bodies on arbitrary bytes, sent to a running
// dashboard in every framing a client may use: a body is accepted exactly
// when it is the page's JSON, anything else gets 400, the stored locale
// stays well formed, and the dashboard keeps answering.
#include <cstdint>
#include <memory>
#include <regex>
#include <string>

#include "base/json/codec.h"
#include "client/quendarvale/webui.h"
#include "client/quendarvale/webui_basic.h"
#include "fixtures/raw_http.h"
#include "fixtures/temp_dir.h"
#include "fuzz/fuzz_input.h"
#include "support/translate/translate.h"

namespace {

namespace qvq = qv::quendarvale;

struct Dashboard {
  qv::fixtures::TempDir tmp{"dashboard-fuzz"};
  std::shared_ptr<qvq::webUI> ui = qvq::webUI::New({.now = [] { return int64_t{1700000000}; }});
  uint16_t port = 0;
  std::string prefix;  // "/<32 characters>/"
  Dashboard() {
    ui->SetQrcodePath(tmp.File("qrcode.png"));
    QV_FUZZ_CHECK(!ui->start("127.0.0.1:19180"));
    const std::string& base = ui->base();  // http://127.0.0.1:PORT/PREFIX/
    size_t colon = base.find(':', 7), slash = base.find('/', colon);
    port = static_cast<uint16_t>(std::stoi(base.substr(colon + 1, slash - colon - 1)));
    prefix = base.substr(slash);
  }
};

std::string Chunked(const std::string& body, uint8_t step) {
  std::string out;
  size_t n = 1 + step % 64;
  for (size_t off = 0; off < body.size(); off += n) {
    std::string piece = body.substr(off, n);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    out += size + piece + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Dashboard* d = new Dashboard();
  qv::fuzz::Input in(data, size);
  uint8_t framing = in.Byte();
  std::string body = in.Rest();
  std::string head = "POST " + d->prefix + "setlang HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(d->port) +
                     "\r\nContent-Type: application/json\r\nConnection: close\r\n";
  std::string request;
  bool honest = true;
  switch (framing % 3) {
    case 0: request = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; break;
    case 1: request = head + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(body, framing / 3); break;
    default:
      // A length shorter than what follows: the rest is a next request.
      request = head + "Content-Length: " + std::to_string(body.size() / 2) + "\r\n\r\n" + body;
      body.resize(body.size() / 2);
      honest = false;
  }
  auto answer = qv::fixtures::Exchange(d->port, request);
  QV_FUZZ_CHECK(answer.status == 200 || answer.status == 400);
  qvq::langData parsed;
  bool valid = !qv::json::Decode(body, parsed);
  if (honest || answer.status == 200) QV_FUZZ_CHECK((answer.status == 200) == valid);
  static const std::regex kLocale("[a-z]{2}(_[A-Z]{2})?");
  QV_FUZZ_CHECK(std::regex_match(qv::translate::CurrentLocale(), kLocale));
  return 0;
}
