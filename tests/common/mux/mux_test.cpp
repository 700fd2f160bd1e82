// test-labels: unit tsan
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/mux/client.h"
#include "common/mux/frame.h"
#include "common/mux/server.h"
#include "fixtures/tcp_pair.h"

namespace qv::mux {
namespace {

using namespace std::chrono_literals;

std::string Text(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// Does a single Read, so it returns at most 256 bytes of what has arrived and not necessarily a
// whole message. On failure the text may be empty, and err is overwritten on each call, also with
// "no error". The deadline set here stays on the connection.
std::string ReadText(net::Conn& c, Error* err = nullptr, Duration wait = 5s) {
  std::vector<uint8_t> buf(256);
  (void)c.SetReadDeadline(After(wait));
  auto r = c.Read(buf);
  if (err) *err = r.err;
  return Text(std::span(buf).first(r.n));
}

// The peer's side of the wire, frame by frame.
struct RawPeer {
  std::shared_ptr<net::TcpConn> conn;
  // Refers to *conn, so conn is declared first: members are destroyed in reverse order and the
  // reader goes before the connection.
  std::unique_ptr<FrameReader> reader;

  explicit RawPeer(std::shared_ptr<net::TcpConn> c) : conn(std::move(c)), reader(new FrameReader(*conn)) {}
  Result<muxFrame> Next(Duration wait = 5s) {
    (void)conn->SetReadDeadline(After(wait));
    return reader->NextFrame();
  }
  void Send(uint32_t id, uint8_t flag, std::string_view payload = {}) {
    std::vector<uint8_t> out;
    AppendFrame(out, id, flag, net::AsBytes(payload));
    // A failed assertion returns from Send only; the calling test runs on.
    ASSERT_FALSE(net::WriteAll(*conn, out));
  }
  // True when nothing arrives for a while.
  bool Silent() {
    // Only a time-out counts as silence. A frame, or the end of the connection, makes this false.
    auto f = Next(150ms);
    return !f && f.error().Timeout();
  }
};

// A connection whose writes fail on request: cut short after a number of
// bytes, or stalled like a peer that stopped reading, until the deadline
// (which may move while a write waits) or Close.
class FaultyConn : public net::Conn {
 public:
  explicit FaultyConn(net::ConnPtr inner) : inner_(std::move(inner)) {}

  // A negative value means no cut. The next write to reach the inner connection takes the value
  // and resets it, so one setting spoils one write.
  std::atomic<long> cut_after{-1};

  void Stall(bool on) {
    std::lock_guard lk(mu_);
    stall_ = on;
    // Wakes the waiting writes; with the stall lifted they go on to the inner connection and do
    // not fail.
    cv_.notify_all();
  }
  // Writes that have begun to wait in a stall.
  int Stalled() {
    std::lock_guard lk(mu_);
    // A running total: it does not fall when a stalled write goes on or fails.
    return stalled_;
  }

  net::IoResult Write(std::span<const uint8_t> buf) override {
    {
      std::unique_lock lk(mu_);
      if (stall_) {
        ++stalled_;
        // Looks at the deadline afresh on each call, so one that is moved or cleared during the
        // wait takes effect at the next wake-up.
        auto passed = [&] { return write_deadline_ && *write_deadline_ <= Clock::now(); };
        while (stall_ && !closed_ && !passed()) {
          if (write_deadline_) {
            cv_.wait_until(lk, *write_deadline_);
          } else {
            cv_.wait(lk);
          }
        }
        // Close wins when the deadline has passed as well. If the stall is still on after this
        // check, the loop can only have ended because of the deadline.
        if (closed_) return {0, ErrClosed()};
        if (stall_) return {0, ErrTimeout()};
      }
    }
    // The lock is released by now, so Close, Stall and SetWriteDeadline can get in while the inner
    // write runs.
    long cut = cut_after.exchange(-1);
    if (cut < 0) return inner_->Write(buf);
    // With a cut of 3, three bytes of the buffer reach the peer and the write still reports
    // failure. A cut beyond the buffer sends all of it and fails too, and a cut of 0 sends none.
    auto r = inner_->Write(buf.first(std::min<size_t>(cut, buf.size())));
    return {r.n, Error::New("injected write failure")};
  }
  net::IoResult Read(std::span<uint8_t> buf) override { return inner_->Read(buf); }
  Error Close() override {
    {
      // The flag is set under the lock and before the inner close, so a stalled write wakes and
      // reports that the connection is closed.
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    return inner_->Close();
  }
  net::Addr LocalAddr() const override { return inner_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return inner_->RemoteAddr(); }
  Error SetReadDeadline(Deadline d) override { return inner_->SetReadDeadline(d); }
  Error SetWriteDeadline(Deadline d) override {
    std::lock_guard lk(mu_);
    write_deadline_ = d;
    // Without this wake-up, a write stalled with no deadline, or with a later one, would not
    // notice the new one.
    cv_.notify_all();
    return inner_->SetWriteDeadline(d);
  }

 private:
  net::ConnPtr inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stall_ = false, closed_ = false;
  int stalled_ = 0;
  Deadline write_deadline_;
};

// Waits (boundedly) until cond holds.
bool Eventually(const std::function<bool()>& cond) {
  for (auto until = Clock::now() + 5s; Clock::now() < until;) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, so that a condition that came true during the final sleep still counts.
  return cond();
}

// The faulty connection is kept beside the client so that a test can stall or cut its writes. A
// null client means that the setup failed, which callers check first.
struct ClientAndRawPeer {
  std::shared_ptr<FaultyConn> conn;
  std::shared_ptr<Client> client;
  std::unique_ptr<RawPeer> peer;
};

ClientAndRawPeer StartWithRawPeer(Options opts = {}) {
  auto p = fixtures::MakeTcpPair();
  if (!p.client) return {};
  ClientAndRawPeer c;
  c.conn = std::make_shared<FaultyConn>(p.client);
  c.client = NewClient(c.conn, opts);
  // The peer holds the other end of the pair directly, so stalls and cuts touch only what the
  // client sends.
  c.peer = std::make_unique<RawPeer>(p.server);
  return c;
}

struct ClientAndServer {
  std::shared_ptr<Client> client;
  std::shared_ptr<Server> server;
  net::Addr client_addr;
};

ClientAndServer StartWithServer(Options server_opts = {}) {
  auto p = fixtures::MakeTcpPair();
  if (!p.client) return {};
  return {NewClient(p.client), NewServer(p.server, server_opts), p.client->LocalAddr()};
}

struct Want {
  uint32_t id;
  // In the tables 0x01 is SYN, 0x02 FIN, 0x04 RST and 0x08 PSH, so 0x09 is a stream's first data
  // frame.
  uint8_t flag;
  size_t len;
};

// The peer receives these frames, in order.
void ExpectFrames(RawPeer& p, const std::vector<Want>& want) {
  for (const auto& w : want) {
    auto f = p.Next();
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->sID, w.id);
    EXPECT_EQ(f->flag, w.flag);
    // The length announced in the header and the bytes actually delivered are checked separately;
    // the contents are not compared.
    EXPECT_EQ(f->dataLen, w.len);
    EXPECT_EQ(f->data.size(), w.len);
  }
}

TEST(Mux, FramesOnTheWire) {
  // Builds the action for a peer that sends data and then ends the stream with the given flag. FIN
  // and RST share it because the user sees the same thing: the data, then end of stream, and a
  // Close that succeeds.
  auto peer_ends = [](uint8_t flag) {
    return [flag](Client& c, RawPeer& p) {
      auto s = *c.OpenStream();
      ASSERT_FALSE(s->Write(net::AsBytes("a")).err);
      p.Send(1, kPsh, "data");
      p.Send(1, flag);
      Error err;
      EXPECT_EQ(ReadText(*s, &err), "data");
      EXPECT_EQ(ReadText(*s, &err), "");
      EXPECT_TRUE(IsEof(err)) << err.Text();
      EXPECT_FALSE(s->Close());
    };
  };
  struct Case {
    const char* name;
    std::function<void(Client&, RawPeer&)> act;
    std::vector<Want> want;  // then nothing more
  } cases[] = {
      {"ids 1 and 2; opening sends nothing",
       [](Client& c, RawPeer&) {
         // Both handles are dropped at once without Close, and still no frame is expected.
         EXPECT_EQ((*c.OpenStream())->id(), 1u);
         EXPECT_EQ((*c.OpenStream())->id(), 2u);
       },
       {}},
      {"70000 bytes go out as 65535 with SYN|PSH and 4465 with PSH",
       [](Client& c, RawPeer&) {
         // A frame carries at most 65535 bytes, which leaves 70000 - 65535 = 4465 for the second
         // one. The caller sees one write of 70000 bytes.
         std::vector<uint8_t> data(70000, 'x');
         auto r = (*c.OpenStream())->Write(data);
         EXPECT_FALSE(r.err);
         EXPECT_EQ(r.n, data.size());
       },
       {{1, 0x09, 65535}, {1, 0x08, 4465}}},
      {"later writes carry PSH only",
       [](Client& c, RawPeer&) {
         auto s = *c.OpenStream();
         s->Write(net::AsBytes("a"));
         s->Write(net::AsBytes("bc"));
         // An empty write succeeds without putting a frame on the wire.
         EXPECT_FALSE(s->Write({}).err);
       },
       {{1, 0x09, 1}, {1, 0x08, 2}}},
      {"a stream closed unwritten still sends FIN",
       [](Client& c, RawPeer&) { EXPECT_FALSE((*c.OpenStream())->Close()); }, {{1, 0x02, 0}}},
      {"two closes send one FIN",
       [](Client& c, RawPeer&) {
         auto s = *c.OpenStream();
         EXPECT_FALSE(s->Close());
         EXPECT_FALSE(s->Close());
       },
       {{1, 0x02, 0}}},
      {"writing after close fails and sends nothing",
       [](Client& c, RawPeer&) {
         auto s = *c.OpenStream();
         (void)s->Close();
         auto r = s->Write(net::AsBytes("late"));
         EXPECT_EQ(r.n, 0u);
         EXPECT_TRUE(IsClosed(r.err)) << r.err.Text();
       },
       {{1, 0x02, 0}}},
      {"data for an unknown id is answered with RST", [](Client&, RawPeer& p) { p.Send(9, kPsh, "x"); },
       {{9, 0x04, 0}}},
      {"FIN, RST and empty data for an unknown id get no answer",
       [](Client&, RawPeer& p) {
         p.Send(9, kFin);
         p.Send(9, kRst);
         p.Send(9, kPsh);
       },
       {}},
      {"a stream the peer opens is reset, and so is its later data",
       [](Client&, RawPeer& p) {
         // The client side takes no streams from its peer and remembers nothing of the refused
         // one, so two frames draw two resets.
         p.Send(5, kSyn | kPsh, "hi");
         p.Send(5, kPsh, "more");
       },
       {{5, 0x04, 0}, {5, 0x04, 0}}},
      {"peer RST: received data stays readable, Close sends FIN", peer_ends(kRst), {{1, 0x09, 1}, {1, 0x02, 0}}},
      {"peer FIN: received data stays readable, Close sends FIN", peer_ends(kFin), {{1, 0x09, 1}, {1, 0x02, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a session of its own, so stream ids start at 1 again and no frame leaks into
    // the next case.
    auto t = StartWithRawPeer();
    ASSERT_TRUE(t.client);
    c.act(*t.client, *t.peer);
    ExpectFrames(*t.peer, c.want);
    EXPECT_TRUE(t.peer->Silent());
  }
}

// A frame is a 7-byte header followed by its payload. Cut inside a frame, the peer could no longer
// tell where the next header starts, so the session has to end. Cut on a frame boundary, the wire
// stays readable and the session goes on.
TEST(Mux, WriteCutShortInsideAFrameClosesTheSession) {
  struct Case {
    const char* name;
    long cut;          // bytes of the 70000-byte write's wire form that go out
    // Only payload from whole frames counts: a cut at 9 lets two payload bytes out, yet Write
    // reports 0.
    size_t n;          // what Write reports
    bool closed;       // the session ends
    // If nothing went out, the peer has not seen the SYN and the next frame must carry it (0x09).
    // After a whole first frame, PSH alone is enough (0x08).
    uint8_t next_flag;  // flags of the next write's frame when it does not
  } cases[] = {
      {"nothing went out", 0, 0, false, 0x09},
      {"inside the first header", 3, 0, true, 0},
      {"inside the first payload", 9, 0, true, 0},
      {"after the first whole frame", 7 + 65535, 65535, false, 0x08},
      {"inside the second header", 7 + 65535 + 4, 65535, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = StartWithRawPeer();
    ASSERT_TRUE(t.client);
    auto s = *t.client->OpenStream();
    // Opening the stream sent nothing, so the cut falls on the data below. It applies to one
    // connection write, so the cut in the second header needs both frames to be handed over
    // together.
    t.conn->cut_after = c.cut;
    std::vector<uint8_t> data(70000, 'y');
    auto r = s->Write(data);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.n, c.n);
    // Takes the complete first frame off the wire, so that the next read meets what follows it.
    if (c.n > 0) {
      ASSERT_TRUE(t.peer->Next());
    }
    if (c.closed) {
      auto f = t.peer->Next();
      ASSERT_FALSE(f);
      // An unexpected end means that the connection closed in the middle of a frame, unlike the
      // plain end seen between frames.
      EXPECT_TRUE(IsUnexpectedEof(f.error())) << f.error().Text();
      auto o = t.client->OpenStream();
      ASSERT_FALSE(o);
      EXPECT_TRUE(IsEof(o.error()));
      continue;
    }
    ASSERT_FALSE(s->Write(net::AsBytes("z")).err);
    auto f = t.peer->Next();
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->flag, c.next_flag);
    EXPECT_EQ(Text(f->data), "z");
  }
}

TEST(Mux, SessionFramesHaveADeadlineWhenThePeerStopsReading) {
  Options opts;
  opts.close_timeout = 100ms;
  auto t = StartWithRawPeer(opts);
  ASSERT_TRUE(t.client);
  auto s1 = *t.client->OpenStream();
  auto s2 = *t.client->OpenStream();
  t.conn->Stall(true);

  auto start = Clock::now();
  EXPECT_FALSE(s2->Close());
  // Close reports no error although its FIN cannot leave. The bound is far above the 100ms
  // time-out to allow for slow machines.
  EXPECT_LT(Clock::now() - start, 3s);

  // The RST for an unknown id gives up at its deadline, and the session goes
  // on delivering data.
  t.peer->Send(9, kPsh, "x");
  t.peer->Send(1, kPsh, "still here");
  EXPECT_EQ(ReadText(*s1, nullptr, 3s), "still here");
}

// The cap counts bytes received and not yet read. Two sends of 50000 reach exactly 100000 and are
// held, and one byte more resets the stream. With the first 60000 read, the second 60000 stands
// alone and fits.
TEST(Mux, UnreadDataPastTheCapResetsOnlyThatStream) {
  constexpr size_t kCap = 100000;
  struct Case {
    const char* name;
    std::vector<size_t> sends;  // payload sizes the peer sends on stream 1
    size_t read_after_first;    // bytes the user reads after the first frame
    bool reset;
  } cases[] = {
      {"exactly the cap is held", {50000, 50000}, 0, false},
      {"one byte past the cap resets", {50000, 50000, 1}, 0, true},
      {"what was read no longer counts", {60000, 60000}, 60000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options opts;
    opts.max_unread = kCap;
    auto t = StartWithRawPeer(opts);
    ASSERT_TRUE(t.client);
    auto s1 = *t.client->OpenStream();
    auto s2 = *t.client->OpenStream();
    ASSERT_FALSE(s1->Write(net::AsBytes("1")).err);
    ASSERT_FALSE(s2->Write(net::AsBytes("2")).err);
    // Takes the two opening frames off the wire, so that a later frame can only be an answer to
    // what the peer sends.
    ASSERT_TRUE(t.peer->Next());
    ASSERT_TRUE(t.peer->Next());

    // The bytes that should still wait on stream 1; a first frame that is read at once is left
    // out.
    size_t held = 0;
    for (size_t i = 0; i < c.sends.size(); ++i) {
      t.peer->Send(1, kPsh, std::string(c.sends[i], 'd'));
      if (i == 0 && c.read_after_first > 0) {
        std::vector<uint8_t> buf(c.read_after_first);
        (void)s1->SetReadDeadline(After(5s));
        ASSERT_FALSE(net::ReadFull(*s1, buf));
      } else {
        held += c.sends[i];
      }
    }
    // The other stream flows on either way.
    t.peer->Send(2, kPsh, "still flowing");
    // Frames are handled in order, so once this text arrives the earlier ones for stream 1 have
    // been dealt with, including a possible reset.
    EXPECT_EQ(ReadText(*s2), "still flowing");

    if (!c.reset) {
      std::vector<uint8_t> buf(held);
      (void)s1->SetReadDeadline(After(5s));
      EXPECT_FALSE(net::ReadFull(*s1, buf));
      EXPECT_TRUE(t.peer->Silent());
      continue;
    }
    auto f = t.peer->Next();
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->sID, 1u);
    EXPECT_EQ(f->flag, kRst);
    EXPECT_EQ(f->dataLen, 0u);
    // What the stream held is gone: the reader learns at once that its data
    // was cut, and so does a writer.
    Error err;
    EXPECT_EQ(ReadText(*s1, &err), "");
    EXPECT_EQ(err.Text(), "mux: stream reset: more than 100000 bytes unread");
    // A reset for too much unread data must not look like a normal end, or the user would take cut
    // data for complete.
    EXPECT_FALSE(IsEof(err));
    auto w = s1->Write(net::AsBytes("late"));
    EXPECT_EQ(w.n, 0u);
    EXPECT_EQ(w.err.Text(), err.Text());
    // The peer's frames still in flight find no stream.
    t.peer->Send(1, kPsh, "more");
    f = t.peer->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->sID, 1u);
    EXPECT_EQ(f->flag, kRst);
    // Closing a reset stream succeeds and still sends a FIN.
    EXPECT_FALSE(s1->Close());
    f = t.peer->Next();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->flag, kFin);
  }
}

TEST(Mux, ServerHoldsABoundedBacklog) {
  Options opts;
  opts.accept_backlog = 2;
  auto t = StartWithServer(opts);
  ASSERT_TRUE(t.client);
  std::vector<StreamPtr> cs;
  for (int i = 0; i < 3; ++i) {
    cs.push_back(*t.client->OpenStream());
    // All three writes succeed: the client learns of a refusal only when it reads.
    ASSERT_FALSE(cs.back()->Write(net::AsBytes("open")).err);
  }
  // The third found the backlog full: the server reset it.
  Error err;
  // Waiting for this end also makes sure that the server has handled the third stream, and so the
  // two before it, by the time Accept runs.
  EXPECT_EQ(ReadText(*cs[2], &err), "");
  EXPECT_TRUE(IsEof(err)) << err.Text();
  for (uint32_t id : {1u, 2u}) {
    auto ss = t.server->Accept(After(5s));
    ASSERT_TRUE(ss) << ss.error().Text();
    EXPECT_EQ((*ss)->id(), id);
  }
  auto none = t.server->Accept(After(50ms));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Timeout());
  // Taken streams make room again.
  auto s4 = *t.client->OpenStream();
  ASSERT_FALSE(s4->Write(net::AsBytes("open")).err);
  auto ss = t.server->Accept(After(5s));
  ASSERT_TRUE(ss) << ss.error().Text();
  EXPECT_EQ((*ss)->id(), 4u);
  EXPECT_EQ(ReadText(**ss), "open");
}

TEST(Mux, WaitingWriteWakesAtOnce) {
  struct Case {
    const char* name;
    bool under_way;  // the write's frames are on the connection; else queued behind
    bool close;      // Close; else the write deadline moves into the past
  } cases[] = {
      {"Close, frames under way", true, true},
      {"Close, frames queued", false, true},
      {"deadline moved, frames under way", true, false},
      {"deadline moved, frames queued", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = StartWithRawPeer();
    ASSERT_TRUE(t.client);
    auto blocker = *t.client->OpenStream();
    auto s = *t.client->OpenStream();
    // Set before any write starts, so the first frames to reach the connection are certain to wait
    // there.
    t.conn->Stall(true);
    std::thread first;
    if (!c.under_way) {
      // Another stream's frames hold the connection.
      first = std::thread([&] { blocker->Write(net::AsBytes("first")); });
      // Without this wait the second stream could reach the connection first, and its frames would
      // not be the queued ones.
      ASSERT_TRUE(Eventually([&] { return t.conn->Stalled() == 1; }));
    }
    net::IoResult r;
    // Atomic because it is polled while the writer runs. The plain result r is read only after the
    // join.
    std::atomic<bool> returned{false};
    std::thread w([&] {
      r = s->Write(net::AsBytes("waits"));
      returned = true;
    });
    if (c.under_way) {
      ASSERT_TRUE(Eventually([&] { return t.conn->Stalled() == 1; }));
    }
    // A queued write gives no sign that a test can watch, so it gets time to start waiting. The
    // check below then shows that it has not returned early.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    if (c.close) {
      EXPECT_FALSE(s->Close());
    } else {
      EXPECT_FALSE(s->SetWriteDeadline(Clock::now()));
    }
    // The stall is still on here, so it must be Close or the new deadline that ends the wait.
    EXPECT_TRUE(Eventually([&] { return returned.load(); }));
    w.join();
    if (c.close) {
      EXPECT_TRUE(IsClosed(r.err)) << r.err.Text();
    } else {
      EXPECT_TRUE(r.err.Timeout()) << r.err.Text();
    }
    // Frames the writer had begun still go out whole, so they count.
    EXPECT_EQ(r.n, c.under_way ? 5u : 0u);
    t.conn->Stall(false);
    // The blocking write can finish only once the stall is lifted, so the join has to come after
    // that.
    if (first.joinable()) first.join();
    // The session goes on: whole frames only, and the stream's own frames
    // as the wake left them.
    std::vector<Want> want;
    if (!c.under_way) want.push_back({1, 0x09, 5});
    // Both texts, "first" and "waits", are five bytes long. A write still queued when it was woken
    // leaves no data frame at all, yet a close sends its FIN either way.
    if (c.under_way) want.push_back({2, 0x09, 5});
    if (c.close) want.push_back({2, 0x02, 0});
    ExpectFrames(*t.peer, want);
    if (!c.close) {
      // A later deadline lets the stream write again; its SYN still comes
      // first when none went out.
      (void)s->SetWriteDeadline(After(5s));
      ASSERT_FALSE(s->Write(net::AsBytes("again")).err);
      auto f = t.peer->Next();
      ASSERT_TRUE(f);
      EXPECT_EQ(f->sID, 2u);
      EXPECT_EQ(f->flag, c.under_way ? 0x08 : 0x09);
      EXPECT_EQ(Text(f->data), "again");
    }
    EXPECT_TRUE(t.peer->Silent());
  }
}

TEST(Mux, ReaderIsNotHeldUpByACongestedWriter) {
  Options opts;
  // "downloaded" is exactly ten bytes and fits, while the 19 bytes sent to stream 3 do not.
  opts.max_unread = 10;
  auto t = StartWithRawPeer(opts);
  ASSERT_TRUE(t.client);
  auto upload = *t.client->OpenStream();
  auto download = *t.client->OpenStream();
  auto reset = *t.client->OpenStream();
  t.conn->Stall(true);
  // The upload's frames hold the connection for as long as the peer does
  // not read.
  std::thread up([&] { upload->Write(std::vector<uint8_t>(100000, 'u')); });
  ASSERT_TRUE(Eventually([&] { return t.conn->Stalled() == 1; }));
  // Frames the session must answer: data for an unknown id, a stream the
  // peer opens, and a stream past its cap.
  t.peer->Send(9, kPsh, "unknown");
  t.peer->Send(11, kSyn | kPsh, "opened");
  t.peer->Send(3, kPsh, "past the cap of ten");
  t.peer->Send(2, kPsh, "downloaded");
  // This was sent last, so its arrival shows that the reader got past the three frames needing an
  // answer while the writer was still stuck.
  EXPECT_EQ(ReadText(*download), "downloaded");
  Error err;
  ReadText(*reset, &err);
  EXPECT_EQ(err.Text(), "mux: stream reset: more than 10 bytes unread");
  t.conn->Stall(false);
  up.join();
  // Then the answers go out, behind the upload.
  ExpectFrames(*t.peer, {{1, 0x09, 65535}, {1, 0x08, 100000 - 65535}, {9, 0x04, 0}, {11, 0x04, 0}, {3, 0x04, 0}});
  // Each offending frame gets one reset, in the order the frames came in, with nothing more behind
  // them.
  EXPECT_TRUE(t.peer->Silent());
}

TEST(Mux, StreamIdsDoNotWrap) {
  Options opts;
  // One id is left: the next stream gets UINT32_MAX, and the one after it is refused instead of
  // starting again from 0.
  opts.ids_given = UINT32_MAX - 1;
  auto t = StartWithRawPeer(opts);
  ASSERT_TRUE(t.client);
  auto s = t.client->OpenStream();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->id(), UINT32_MAX);
  auto next = t.client->OpenStream();
  ASSERT_FALSE(next);
  // Not an end-of-stream error, which is how an ended session answers.
  EXPECT_FALSE(IsEof(next.error()));
  EXPECT_EQ(next.error().Text(), "mux: stream ids exhausted");
}

TEST(Mux, IdleTimeCountsOnlyFramesFromThePeer) {
  Options opts;
  opts.idle = 150ms;
  auto t = StartWithRawPeer(opts);
  ASSERT_TRUE(t.client);
  auto s = *t.client->OpenStream();

  // Frames from the peer keep the session alive past the idle time.
  for (int i = 0; i < 8; ++i) {
    // Eight gaps of 40ms make 320ms, well past the 150ms limit, while each single gap stays below
    // it.
    std::this_thread::sleep_for(40ms);
    // A FIN for an unknown id counts as a frame from the peer, but touches no stream and draws no
    // answer.
    t.peer->Send(77, kFin);
  }
  ASSERT_TRUE(t.client->OpenStream());

  // The stream's own writes do not: the session ends while it writes.
  auto start = Clock::now();
  Error write_err;
  while (!write_err && Clock::now() - start < 5s) {
    write_err = s->Write(net::AsBytes("tick")).err;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(write_err);
  // Less than the full 150ms is asked for, because the idle time runs from the peer's last frame,
  // which came shortly before start.
  EXPECT_GE(Clock::now() - start, 100ms);
  Error err;
  ReadText(*s, &err);
  EXPECT_TRUE(IsEof(err)) << err.Text();
  auto o = t.client->OpenStream();
  ASSERT_FALSE(o);
  EXPECT_TRUE(IsEof(o.error()));
  // The peer sees the connection close.
  for (;;) {
    auto f = t.peer->Next();
    // The "tick" frames written before the end come first. After them the connection must end
    // cleanly between two frames.
    if (!f) {
      EXPECT_TRUE(IsEof(f.error())) << f.error().Text();
      break;
    }
  }
}

TEST(Mux, SetIdleTimeEndsASilentSession) {
  auto t = StartWithRawPeer();
  ASSERT_TRUE(t.client);
  auto s = *t.client->OpenStream();
  t.client->SetIdleTime(100ms);
  t.peer->Send(77, kFin);  // starts a round with the new idle time
  Error err;
  ReadText(*s, &err);
  EXPECT_TRUE(IsEof(err)) << err.Text();
}

TEST(Mux, StreamsCarryDataBothWays) {
  for (bool mem_pipe : {true, false}) {
    SCOPED_TRACE(mem_pipe ? "server on in-memory pipes" : "server on socket pipes");
    Options opts;
    opts.mem_pipe = mem_pipe;
    auto t = StartWithServer(opts);
    ASSERT_TRUE(t.client);
    std::vector<StreamPtr> cs;
    for (int i = 1; i <= 3; ++i) {
      cs.push_back(*t.client->OpenStream());
      ASSERT_FALSE(cs.back()->Write(net::AsBytes("hello " + std::to_string(i))).err);
    }
    // A stream reports the address of the connection that carries it.
    EXPECT_EQ(cs[0]->LocalAddr(), t.client_addr);
    for (int i = 1; i <= 3; ++i) {
      auto ss = t.server->Accept(After(5s));
      ASSERT_TRUE(ss) << ss.error().Text();
      EXPECT_EQ((*ss)->id(), static_cast<uint32_t>(i));
      EXPECT_EQ(ReadText(**ss), "hello " + std::to_string(i));
      ASSERT_FALSE((*ss)->Write(net::AsBytes("reply " + std::to_string(i))).err);
      EXPECT_EQ(ReadText(*cs[i - 1]), "reply " + std::to_string(i));
      // The client's close reaches the server's stream as end of stream.
      (void)cs[i - 1]->Close();
      Error err;
      EXPECT_EQ(ReadText(**ss, &err), "");
      EXPECT_TRUE(IsEof(err)) << err.Text();
      (void)(*ss)->Close();
    }
    auto none = t.server->Accept(After(50ms));
    ASSERT_FALSE(none);
    // Accept runs into its deadline, so the three streams and their closing frames have produced
    // no further stream.
    EXPECT_TRUE(none.error().Timeout());
  }
}

TEST(Mux, SessionEndEndsStreamsAndOpening) {
  struct Case {
    const char* name;
    std::function<void(ClientAndServer&)> end;
  } cases[] = {
      {"client Close", [](ClientAndServer& t) { (void)t.client->Close(); }},
      {"peer closes", [](ClientAndServer& t) { (void)t.server->Close(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = StartWithServer();
    ASSERT_TRUE(t.client);
    auto cs = *t.client->OpenStream();
    ASSERT_FALSE(cs->Write(net::AsBytes("hi")).err);
    auto ss = *t.server->Accept(After(5s));
    ASSERT_FALSE(ss->Write(net::AsBytes("received before the end")).err);
    EXPECT_EQ(ReadText(*ss), "hi");
    // Wait until the data is with the client's stream before ending.
    (void)cs->SetReadDeadline(After(5s));
    uint8_t one;
    // Blocks until the reply has arrived and takes its first letter. The rest stays unread and
    // must survive the end of the session, as the text "eceived before the end" shows.
    ASSERT_EQ(cs->Read({&one, 1}).n, 1u);
    c.end(t);
    Error err;
    EXPECT_EQ(ReadText(*cs, &err), "eceived before the end");
    EXPECT_EQ(ReadText(*cs, &err), "");
    EXPECT_TRUE(IsEof(err)) << err.Text();
    EXPECT_EQ(ReadText(*ss, &err), "");
    EXPECT_TRUE(IsEof(err)) << err.Text();
    auto o = t.client->OpenStream();
    ASSERT_FALSE(o);
    EXPECT_TRUE(IsEof(o.error()));
    auto a = t.server->Accept(After(5s));
    ASSERT_FALSE(a);
    // The answer is an end and not a time-out: Accept does not sit out its five seconds on a
    // finished session.
    EXPECT_TRUE(IsEof(a.error())) << a.error().Text();
  }
}

TEST(Mux, ConcurrentStreamsKeepTheirBytes) {
  auto t = StartWithServer();
  ASSERT_TRUE(t.client);
  constexpr int kStreams = 8;
  constexpr size_t kBytes = 1 << 20;
  // Filled by the acceptor thread and touched by the test only after that thread has been joined,
  // so it needs no lock.
  std::vector<std::thread> echo;
  std::thread acceptor([&] {
    for (int i = 0; i < kStreams; ++i) {
      auto s = t.server->Accept(After(10s));
      ASSERT_TRUE(s);
      echo.emplace_back([s = *s] {
        std::vector<uint8_t> buf(32 << 10);
        (void)s->SetReadDeadline(After(20s));
        for (;;) {
          auto r = s->Read(buf);
          // Bytes can come together with an error, so they are echoed before the error is looked
          // at.
          if (r.n > 0 && s->Write(std::span(buf).first(r.n)).err) break;
          if (r.err) break;
        }
        (void)s->Close();
      });
    }
  });
  std::vector<std::thread> users;
  // Holds char and not bool: vector<bool> packs its elements into shared words, so threads setting
  // neighbouring entries would race.
  std::vector<char> same(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    users.emplace_back([&, i] {
      auto s = *t.client->OpenStream();
      std::vector<uint8_t> sent(kBytes);
      // Seeded with the stream's number, so the bytes repeat from run to run but differ between
      // streams, and data mixed up between streams would show.
      std::mt19937 rng(i);
      for (auto& b : sent) b = static_cast<uint8_t>(rng());
      // Writes on a thread of its own while this one reads, so that the echoed data is drained as
      // it comes and does not pile up unread.
      std::thread w([&] {
        for (size_t off = 0; off < kBytes;) {
          // Sizes run from 1 to 100000 bytes, so some writes need two frames, and the last one is
          // trimmed to end at exactly 1 MiB.
          size_t n = std::min<size_t>(1 + rng() % 100000, kBytes - off);
          ASSERT_FALSE(s->Write(std::span(sent).subspan(off, n)).err);
          off += n;
        }
      });
      std::vector<uint8_t> got, buf(64 << 10);
      (void)s->SetReadDeadline(After(20s));
      while (got.size() < kBytes) {
        auto r = s->Read(buf);
        got.insert(got.end(), buf.begin(), buf.begin() + r.n);
        if (r.err) break;
      }
      w.join();
      same[i] = got == sent;
      (void)s->Close();
    });
  }
  for (auto& u : users) u.join();
  // The order matters: the users' Close calls let the echo loops end, and the acceptor must be
  // done before the echo list is walked.
  acceptor.join();
  for (auto& e : echo) e.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(same[i]) << "stream " << i;
}

}  // namespace
}  // namespace qv::mux
