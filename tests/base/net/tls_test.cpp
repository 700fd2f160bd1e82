// test-labels: unit tsan
#include "base/net/tls.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "base/net/tcp.h"
#include "fixtures/tcp_pair.h"
#include "fixtures/temp_dir.h"
#include "fixtures/test_ca.h"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using fixtures::SharedTestCa;
using fixtures::TestCa;

// Outcome of one handshake, both sides. client stays null when TlsConn::Client refuses to make a
// session, so look at client_err before using the pointer.
struct TlsPair {
  std::shared_ptr<TlsConn> client, server;
  Error client_err, server_err;
};

// Runs both handshakes over a fresh TCP pair, each bounded by a deadline.
TlsPair Handshake(std::shared_ptr<TlsContext> client_ctx, std::shared_ptr<TlsContext> server_ctx,
                  std::string_view name) {
  auto tcp = fixtures::MakeTcpPair();
  TlsPair p;
  p.server = *TlsConn::Server(tcp.server, server_ctx);
  (void)p.server->SetDeadline(After(5s));
  // Each side blocks until the other answers, so the server needs a thread of its own. It works on
  // p by reference while this thread fills in p.client and p.client_err, which are separate
  // members.
  auto server_done = std::async(std::launch::async, [&] { return p.server->Handshake(); });
  auto client = TlsConn::Client(tcp.client, client_ctx, name);
  // The client can fail before it has sent a byte, as with an empty name. Closing the bare TCP end
  // then lets the server's handshake fail at once instead of sitting out its 5 s deadline.
  if (!client) {
    p.client_err = client.error();
    (void)tcp.client->Close();
  } else {
    p.client = *client;
    (void)p.client->SetDeadline(After(5s));
    p.client_err = p.client->Handshake();
    // A client that refused the certificate closes here, so the server is not left waiting for the
    // rest of the handshake.
    if (p.client_err) (void)p.client->Close();
  }
  // get() also waits for the thread to finish, which must happen before p, still referenced by it,
  // leaves this function.
  p.server_err = server_done.get();
  return p;
}

struct VerifyCase {
  const char* label;
  std::vector<std::string> cert_names;
  // The name the client is told to expect, checked against cert_names in the server's certificate.
  const char* expect_name;
  // When true the client trusts a CA that did not issue the server's certificate.
  bool other_ca;
  const char* want;  // empty: success; else a part of the client's error
};

// gtest finds this overload by argument-dependent lookup and prints the label instead of the bytes
// of the struct.
void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.label; }

class TlsVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(TlsVerify, Handshake) {
  const auto& c = GetParam();
  // Static, so the cases run in one process share this CA instead of making one each.
  static const fixtures::TestCa other("other CA");
  auto client_ctx = c.other_ca ? other.ClientContext() : SharedTestCa().ClientContext();
  auto p = Handshake(client_ctx, SharedTestCa().ServerContext(c.cert_names), c.expect_name);
  if (std::string(c.want).empty()) {
    ASSERT_FALSE(p.client_err) << p.client_err.Text();
    ASSERT_FALSE(p.server_err) << p.server_err.Text();
    EXPECT_EQ(p.client->Version(), "TLSv1.3");
    // Data has to pass as well: this shows that the two sides hold matching keys, not just that
    // neither reported an error.
    ASSERT_FALSE(WriteAll(*p.client, AsBytes("ping")));
    uint8_t buf[4];
    ASSERT_FALSE(ReadFull(*p.server, buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");
  } else {
    ASSERT_TRUE(p.client_err);
    // This holds for a failure before the handshake too: with EmptyName the error comes from
    // TlsConn::Client, yet it must still be a TlsError.
    EXPECT_TRUE(p.client_err.Is<TlsError>()) << p.client_err.Text();
    EXPECT_NE(p.client_err.Text().find(c.want), std::string::npos) << p.client_err.Text();
    // The server learns of the refusal too.
    EXPECT_TRUE(p.server_err);
  }
}

// The asterisk stands for exactly one label: "*.fixture.test" covers "a.fixture.test" but not
// "a.b.fixture.test". "[::1]" must match a certificate for "::1", so the brackets are no part of
// the comparison. Labels become test names, which gtest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsVerify,
    ::testing::Values(VerifyCase{"RightCaAndName", {"fixture.test"}, "fixture.test", false, ""},
                      VerifyCase{"WrongCa", {"fixture.test"}, "fixture.test", true, "unable to get local issuer"},
                      VerifyCase{"WrongName", {"fixture.test"}, "other.test", false, "hostname mismatch"},
                      VerifyCase{"WildcardCoversOneLabel", {"*.fixture.test"}, "a.fixture.test", false, ""},
                      VerifyCase{"WildcardNotTwoLabels", {"*.fixture.test"}, "a.b.fixture.test", false, "mismatch"},
                      VerifyCase{"IpLiteral", {"127.0.0.1"}, "127.0.0.1", false, ""},
                      VerifyCase{"IpCheckedAsIpNotAsName", {"fixture.test"}, "127.0.0.1", false, "IP address mismatch"},
                      VerifyCase{"BracketedIpv6", {"::1"}, "[::1]", false, ""},
                      VerifyCase{"EmptyName", {"fixture.test"}, "", false, "no server name"}),
    [](const auto& info) { return std::string(info.param.label); });

// A server that follows the client's preference (OpenSSL's default) takes
// the client's first suite: one of the two faster record ciphers, never
// AES-256-GCM. A server that takes a single suite still finds it offered.
TEST(Tls, ClientSuiteOrder) {
  const std::string aes128 = "TLS_AES_128_GCM_SHA256", chacha = "TLS_CHACHA20_POLY1305_SHA256",
                    aes256 = "TLS_AES_256_GCM_SHA384";
  struct Case {
    std::string server_suites;  // empty: the server's default, all three
    std::vector<std::string> want;
  } cases[] = {
      {"", {aes128, chacha}},
      {aes128, {aes128}},
      {chacha, {chacha}},
      {aes256, {aes256}},
      {aes256 + ":" + aes128 + ":" + chacha, {aes128, chacha}},
  };
  std::string first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_suites);
    auto server_ctx = SharedTestCa().ServerContext({"fixture.test"});
    // The list must be on the context before Handshake makes a session from it. OpenSSL returns 1
    // when it accepts the list.
    if (!c.server_suites.empty()) {
      ASSERT_EQ(SSL_CTX_set_ciphersuites(server_ctx->native(), c.server_suites.c_str()), 1);
    }
    auto p = Handshake(SharedTestCa().ClientContext(), server_ctx, "fixture.test");
    ASSERT_FALSE(p.client_err) << p.client_err.Text();
    ASSERT_FALSE(p.server_err) << p.server_err.Text();
    const std::string got = p.client->CipherSuite();
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), got), c.want.end()) << got;
    // The measured order is the process's: every session prefers the same.
    if (c.want.size() > 1) {
      // Only the first and last rows leave a choice. If the first yields ChaCha20, the last must
      // too, although its server lists AES-256 first. Rows with a single suite are skipped because
      // their answer is forced.
      if (first.empty()) first = got;
      EXPECT_EQ(got, first);
    }
    ASSERT_FALSE(WriteAll(*p.client, AsBytes("ping")));
    uint8_t buf[4];
    ASSERT_FALSE(ReadFull(*p.server, buf));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "ping");
  }
}

// The system's roots follow SSL_CERT_FILE, read again when it changes.
TEST(Tls, SystemRootsHonourCertFile) {
  fixtures::TempDir dir("tls-roots");
  std::string ca_file = dir.File("ca.pem"), empty_file = dir.File("none.pem");
  fixtures::WriteBytes(ca_file, SharedTestCa().cert_pem());
  fixtures::WriteBytes(empty_file, "");
  const char* old = getenv("SSL_CERT_FILE");
  // Copied because setenv may invalidate the pointer getenv returned. Afterwards old serves only
  // to tell whether the variable was set at all.
  std::string saved = old ? old : "";
  auto server_ctx = SharedTestCa().ServerContext({"fixture.test"});

  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  // A client context made without a pool relies on the system's roots. Each step makes a new one
  // after changing the variable.
  auto p = Handshake(*TlsContext::NewClient(), server_ctx, "fixture.test");
  // EXPECT rather than ASSERT, so a failure here still reaches the code that restores the
  // environment.
  EXPECT_FALSE(p.client_err) << p.client_err.Text();

  // A file without certificates leaves nothing to vouch for the server. The refusal also shows
  // that the roots from the first step were not simply kept.
  setenv("SSL_CERT_FILE", empty_file.c_str(), 1);
  p = Handshake(*TlsContext::NewClient(), server_ctx, "fixture.test");
  EXPECT_TRUE(p.client_err);

  // Unset and empty are different states, so a variable that was absent is removed again rather
  // than set to "".
  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

// Extra roots come on top of the system's, which still count.
TEST(Tls, SystemRootsWithExtraCertificates) {
  fixtures::TempDir dir("tls-roots");
  // Plays the system's CA through SSL_CERT_FILE, while the shared test CA serves as the extra one.
  TestCa system_ca("system CA");
  std::string ca_file = dir.File("ca.pem");
  fixtures::WriteBytes(ca_file, system_ca.cert_pem());
  const char* old = getenv("SSL_CERT_FILE");
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);

  // Comes after setenv, since the system half of the pool depends on the variable.
  auto both = CertPool::SystemWith(SharedTestCa().cert_pem());
  ASSERT_TRUE(both) << both.error().Text();
  // The same pool must accept a server from either CA, so the extra certificate neither replaces
  // nor hides the system's.
  for (const TestCa* ca : std::vector<const TestCa*>{&system_ca, &SharedTestCa()}) {
    auto p = Handshake(*TlsContext::NewClient(*both), ca->ServerContext({"fixture.test"}), "fixture.test");
    EXPECT_FALSE(p.client_err) << p.client_err.Text();
  }
  // The counter-check: without the extra certificate the shared CA is refused, so its success
  // above came from the PEM text. Empty text is allowed and adds nothing, whereas text that holds
  // no certificate is an error.
  auto plain = CertPool::SystemWith("");
  ASSERT_TRUE(plain);
  auto p = Handshake(*TlsContext::NewClient(*plain), SharedTestCa().ServerContext({"fixture.test"}), "fixture.test");
  EXPECT_TRUE(p.client_err);
  EXPECT_FALSE(CertPool::SystemWith("not PEM").has_value());

  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

TEST(Tls, CertPoolSkipsOtherBlocksAndNeedsOneCertificate) {
  auto key = SharedTestCa().Issue({"x.test"}).key_pem;
  // The private key block comes first and is passed over. With the key alone no certificate
  // remains, and the pool is refused.
  EXPECT_TRUE(CertPool::FromPem(key + SharedTestCa().cert_pem()).has_value());
  EXPECT_FALSE(CertPool::FromPem(key).has_value());
  EXPECT_FALSE(CertPool::FromPem("not PEM").has_value());
}

// Both ends of tcp as sessions, their handshakes run within limit.
TlsPair SessionsOver(const fixtures::TcpPair& tcp, Duration limit) {
  // The caller keeps the TCP pair, so it can size the buffers beforehand or write beneath the TLS
  // layer later. The deadlines are not cleared here and go on bounding the caller's reads and
  // writes until it sets others.
  TlsPair p;
  p.server = *TlsConn::Server(tcp.server, SharedTestCa().ServerContext({"fixture.test"}));
  p.client = *TlsConn::Client(tcp.client, SharedTestCa().ClientContext(), "fixture.test");
  (void)p.server->SetDeadline(After(limit));
  (void)p.client->SetDeadline(After(limit));
  auto hs = std::async(std::launch::async, [&] { return p.server->Handshake(); });
  p.client_err = p.client->Handshake();
  p.server_err = hs.get();
  return p;
}

// Clears the handshake deadlines, so that later reads and writes end only for the reasons a test
// sets up. The checks are EXPECT because gtest's ASSERT macros need a function returning void.
TlsPair GoodPair() {
  auto p = Handshake(SharedTestCa().ClientContext(), SharedTestCa().ServerContext({"fixture.test"}), "fixture.test");
  EXPECT_FALSE(p.client_err) << p.client_err.Text();
  EXPECT_FALSE(p.server_err) << p.server_err.Text();
  (void)p.client->SetDeadline(std::nullopt);
  (void)p.server->SetDeadline(std::nullopt);
  return p;
}

TEST(Tls, ReadTimeoutKeepsSession) {
  auto p = GoodPair();
  (void)p.server->SetReadDeadline(After(20ms));
  uint8_t buf[16];
  // Nothing has been sent yet, so only the 20 ms deadline can end this read.
  auto r = p.server->Read(buf);
  EXPECT_TRUE(r.err.Timeout()) << r.err.Text();
  (void)p.server->SetReadDeadline(After(5s));
  ASSERT_FALSE(WriteAll(*p.client, AsBytes("after")));
  // Limited to the 5 bytes of "after", as ReadFull on all 16 would wait for data that never comes.
  ASSERT_FALSE(ReadFull(*p.server, std::span<uint8_t>(buf, 5)));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "after");
}

TEST(Tls, CloseSendsCloseNotifyAndWakesReader) {
  auto p = GoodPair();
  // A clean close reads as end of stream on the other side.
  (void)p.client->Close();
  uint8_t buf[8];
  (void)p.server->SetReadDeadline(After(5s));
  auto r = p.server->Read(buf);
  EXPECT_TRUE(IsEof(r.err)) << r.err.Text();

  auto q = GoodPair();
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    (void)q.server->Close();
  });
  auto start = Clock::now();
  // GoodPair left no deadline, so only the other thread's Close can end this read. Closing one's
  // own side reads as closed, whereas the peer's close above reads as end of stream.
  r = q.server->Read(buf);
  t.join();
  EXPECT_TRUE(IsClosed(r.err)) << r.err.Text();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(IsClosed(q.server->Write(AsBytes("x")).err));
}

TEST(Tls, InnerEndWithoutCloseNotify) {
  auto p = GoodPair();
  // A record cut in half by the transport.
  auto tcp = fixtures::MakeTcpPair();
  // Built on a TCP pair the test holds itself, because the bytes that follow must reach the server
  // without passing through the client's session.
  auto cut = SessionsOver(tcp, 5s);
  ASSERT_FALSE(cut.client_err) << cut.client_err.Text();
  ASSERT_FALSE(cut.server_err) << cut.server_err.Text();
  // Half a record straight onto the TCP stream, then its end.
  ASSERT_FALSE(WriteAll(*tcp.client, AsBytes("\x17\x03\x03\x00\x40partial")));
  (void)tcp.client->Close();
  uint8_t buf[8];
  // The stream ends partway through a record, which must be told apart from a clean end, or
  // truncated data would pass for complete.
  auto r = cut.server->Read(buf);
  EXPECT_TRUE(IsUnexpectedEof(r.err)) << r.err.Text();

  // The transport ends at a record boundary: plain end of stream.
  (void)p.client->inner()->Close();
  (void)p.server->SetReadDeadline(After(5s));
  // Closing the inner connection skips the session's own Close, so no close_notify is sent. With
  // no record begun, the end still counts as a normal one.
  r = p.server->Read(buf);
  EXPECT_TRUE(IsEof(r.err)) << r.err.Text();
}

// One reader and several writers on each side for a few seconds, with key
// updates asked of the peer while data flows both ways.
TEST(Tls, ConcurrentReaderAndWritersWithKeyUpdates) {
  auto p = GoodPair();
  constexpr int kWriters = 4;
  constexpr auto kRun = 3s;
  const auto stop_at = Clock::now() + kRun;
  std::atomic<bool> failed{false};

  // The counters are atomic because the writers of a side add to them in parallel while other
  // threads read them.
  struct Side {
    std::shared_ptr<TlsConn> conn;
    std::atomic<uint64_t> sent{0}, received{0};
    std::atomic<int> updates{0};
  };
  Side a{p.client}, b{p.server};

  auto writer = [&](Side& s, int id) {
    // Size and letter follow from id: writer 0 sends 1000 bytes of 'a' at a time, writer 3 sends
    // 10000 of 'd'.
    std::vector<uint8_t> block(1000 + id * 3000, static_cast<uint8_t>('a' + id));
    for (int round = 1; Clock::now() < stop_at && !failed; ++round) {
      (void)s.conn->SetWriteDeadline(After(10s));
      if (auto e = WriteAll(*s.conn, block)) {
        ADD_FAILURE() << "write: " << e.Text();
        failed = true;
        return;
      }
      // Added only after the whole block was written, since the final check compares this sum with
      // what the other side received.
      s.sent += block.size();
      // Writer 0 alone asks for updates, after every eighth block. The argument true makes the
      // peer renew its keys as well.
      if (id == 0 && round % 8 == 0) {
        if (auto e = s.conn->UpdateKeys(true)) {
          ADD_FAILURE() << "key update: " << e.Text();
          failed = true;
        }
        ++s.updates;
      }
    }
  };
  auto reader = [&](Side& s, std::atomic<uint64_t>& total) {
    std::vector<uint8_t> buf(48 * 1024);
    for (;;) {
      (void)s.conn->SetReadDeadline(After(10s));
      auto r = s.conn->Read(buf);
      // Counted before the error is looked at, so bytes delivered together with an error are not
      // lost from the total.
      total += r.n;
      if (r.err) {
        // End of stream and closed are how the reader is meant to stop, once the main thread
        // closes both sides. Anything else, the 10 s timeout included, fails the test.
        if (!IsEof(r.err) && !IsClosed(r.err)) {
          ADD_FAILURE() << "read: " << r.err.Text();
          failed = true;
        }
        return;
      }
    }
  };

  std::atomic<uint64_t> got_by_a{0}, got_by_b{0};
  std::thread ra([&] { reader(a, got_by_a); });
  std::thread rb([&] { reader(b, got_by_b); });
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, i] { writer(a, i); });
    writers.emplace_back([&, i] { writer(b, i); });
  }
  // Key updates from the outside too, while writers work.
  std::thread updater([&] {
    while (Clock::now() < stop_at && !failed) {
      std::this_thread::sleep_for(20ms);
      if (auto e = b.conn->UpdateKeys(false)) {
        ADD_FAILURE() << "key update: " << e.Text();
        failed = true;
      }
    }
  });
  // Writers and updater finish first, so both sent counters are final before they are compared
  // with the received totals.
  for (auto& t : writers) t.join();
  updater.join();
  // Data may still be on its way when the last writer returns. Closing now could cut it off, so
  // this waits up to 10 s for the totals to agree.
  for (auto until = After(10s); Clock::now() < *until;) {
    if (got_by_a == b.sent && got_by_b == a.sent) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(got_by_b.load(), a.sent.load());
  EXPECT_EQ(got_by_a.load(), b.sent.load());
  (void)a.conn->Close();
  (void)b.conn->Close();
  // The readers loop until a read fails, so they can be joined only after the Close calls above.
  ra.join();
  rb.join();
  EXPECT_FALSE(failed);
  // Guards against a run too slow to reach an eighth round, which would pass without testing
  // updates on that side.
  EXPECT_GT(a.updates.load(), 0);
  EXPECT_GT(b.updates.load(), 0);
}

// A peer that stops reading while it keeps asking for key updates: their
// answers cannot leave while our writer is blocked, and the read fails
// before they pass the cap by much, waking the writer too.
TEST(Tls, KeyUpdateFloodBehindBlockedWriterFailsRead) {
  auto tcp = fixtures::MakeTcpPair();
  ASSERT_TRUE(tcp.client && tcp.server);
  // Small socket buffers make the writer block after little data. They are set before the
  // handshake, while the connections are still plain TCP.
  ASSERT_FALSE(tcp.client->SetBuffers(16 * 1024, 16 * 1024));
  ASSERT_FALSE(tcp.server->SetBuffers(16 * 1024, 16 * 1024));
  auto p = SessionsOver(tcp, 10s);
  ASSERT_FALSE(p.client_err) << p.client_err.Text();
  ASSERT_FALSE(p.server_err) << p.server_err.Text();
  // The peer: every key update it sends asks for ours in return.
  auto ours = p.server, peer = p.client;

  // Our writer fills the buffers of a peer that never reads, and blocks.
  std::atomic<int> blocks_written{0};
  // Returns the error that ended the writing. Should all 10000 blocks of 16 KiB go out, about 164
  // MB, it returns an error of its own, which the comparison at the end rejects.
  auto writer = std::async(std::launch::async, [&] {
    std::vector<uint8_t> block(16 * 1024, 'w');
    for (int i = 0; i < 10000; ++i) {
      if (auto e = WriteAll(*ours, block)) return e;
      ++blocks_written;
    }
    return Error::New("the writer never blocked");
  });
  const auto settle_by = Clock::now() + 5s;
  // Waits until the writer stands still: four samples in a row, 50 ms apart, without a new block.
  // Samples of 3, 7, 7, 7, 7, 7 take quiet through 0, 0, 1, 2, 3, 4 and end the loop. Starting
  // seen at -1 keeps the first sample from counting as quiet.
  for (int seen = -1, quiet = 0; quiet < 4 && Clock::now() < settle_by;) {
    std::this_thread::sleep_for(50ms);
    int now = blocks_written.load();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }

  // Far more answers than the cap holds, should reading go on.
  constexpr int kUpdates = 4 * TlsConn::kMaxPendingOutput / 27;
  auto flood = std::async(std::launch::async, [&] {
    int sent = 0;
    for (auto until = After(10s); sent < kUpdates && Clock::now() < *until; ++sent) {
      // The data byte after each update gives the reader's Read something to return. A break skips
      // the increment, so sent counts completed rounds only.
      if (peer->UpdateKeys(true) || WriteAll(*peer, AsBytes("k"))) break;
    }
    return sent;
  });

  auto start = Clock::now();
  uint8_t buf[4096];
  IoResult r;
  // Stops at the first error. The 10 s deadline from SessionsOver still applies, so a read that
  // hangs ends in a timeout, which the checks below reject.
  for (int i = 0; i < 2 * kUpdates && !r.err; ++i) r = ours->Read(buf);
  EXPECT_LT(Clock::now() - start, 10s);
  ASSERT_TRUE(r.err.Is<OpError>()) << r.err.Text();
  EXPECT_TRUE(r.err.Is<TlsError>()) << r.err.Text();
  EXPECT_NE(r.err.Text().find("too much output waiting to be sent"), std::string::npos) << r.err.Text();
  // The error stays the session's.
  EXPECT_EQ(ours->Read(buf).err.Text(), r.err.Text());

  // The failed read must also release the writer, blocked in its own call. Checking readiness
  // first keeps get() from hanging the test if it did not.
  ASSERT_EQ(writer.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(writer.get().Text(), r.err.Text());
  ASSERT_EQ(flood.wait_for(10s), std::future_status::ready);
  // Fewer rounds than planned means the failure cut the flood short.
  EXPECT_LT(flood.get(), kUpdates);
  (void)ours->Close();
  (void)peer->Close();
}

}  // namespace
}  // namespace qv::net
