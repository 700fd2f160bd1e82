// The multiplexer on arbitrary bytes from its peer: the frame reader alone,
// and a whole session of either side. A model of the frame rules says what
// every stream must read: exactly the payload of the complete data frames
// it was sent, then end of stream, or the reset error when its unread data
// went past the cap.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/mux/client.h"
#include "common/mux/frame.h"
#include "common/mux/server.h"
#include "fixtures/scripted_conn.h"
#include "fuzz/fuzz_input.h"

namespace {

using namespace std::chrono_literals;
using qv::fixtures::ScriptedConn;
namespace mux = qv::mux;

struct Frame {
  uint32_t id;
  uint8_t flag;
  uint16_t len;
  bool whole;  // the payload arrived complete
  std::string payload;
};

// The frames in bytes; the last may lack part of its payload.
std::vector<Frame> ParseFrames(const std::string& bytes, bool* ends_between) {
  std::vector<Frame> out;
  size_t pos = 0;
  while (bytes.size() - pos >= mux::kHeaderSize) {
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[pos + i])); };
    Frame f{b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3), static_cast<uint8_t>(b(4)),
            static_cast<uint16_t>(b(5) << 8 | b(6)), false, {}};
    pos += mux::kHeaderSize;
    f.whole = bytes.size() - pos >= f.len;
    if (f.whole) f.payload = bytes.substr(pos, f.len);
    pos += f.whole ? f.len : bytes.size() - pos;
    out.push_back(std::move(f));
    if (!out.back().whole) break;
  }
  *ends_between = pos == bytes.size() && (out.empty() || out.back().whole);
  return out;
}

// What each stream of the session must read, in the order they were opened.
struct Expected {
  uint32_t id = 0;
  std::string data;
  bool reset = false;
};

std::vector<Expected> Model(const std::vector<Frame>& frames, bool is_client, uint32_t opened, size_t max_unread) {
  std::vector<Expected> streams(opened);
  std::map<uint32_t, size_t> live;
  for (uint32_t id = 1; id <= opened; ++id) {
    live[id] = id - 1;
    streams[id - 1].id = id;
  }
  for (const Frame& f : frames) {
    auto it = live.find(f.id);
    if (it == live.end() && (f.flag & mux::kSyn) && !is_client) {
      streams.push_back({f.id, {}, false});
      it = live.emplace(f.id, streams.size() - 1).first;
    }
    if (!f.whole) break;
    if (it == live.end()) continue;
    Expected& s = streams[it->second];
    if ((f.flag & mux::kPsh) && f.len > 0) {
      if (s.data.size() + f.len > max_unread) {
        s.reset = true;
        s.data.clear();
        live.erase(it);
        continue;
      }
      s.data += f.payload;
    }
    if (f.flag & (mux::kFin | mux::kRst)) live.erase(it);
  }
  return streams;
}

// A connection whose reads wait until Open, so a client can open its
// streams before the peer's frames arrive.
class GatedConn : public ScriptedConn {
 public:
  using ScriptedConn::ScriptedConn;
  qv::net::IoResult Read(std::span<uint8_t> buf) override {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return open_; });
    }
    return ScriptedConn::Read(buf);
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

void ReaderAlone(const std::string& bytes, size_t read_limit) {
  bool ends_between = false;
  auto frames = ParseFrames(bytes, &ends_between);
  ScriptedConn conn(bytes);
  conn.LimitReads(read_limit);
  mux::FrameReader reader(conn);
  size_t i = 0;
  for (;; ++i) {
    auto f = reader.NextFrame();
    if (!f) {
      QV_FUZZ_CHECK(i == frames.size() - (frames.empty() || frames.back().whole ? 0 : 1));
      if (ends_between) {
        QV_FUZZ_CHECK(qv::IsEof(f.error()));
      } else {
        QV_FUZZ_CHECK(qv::IsUnexpectedEof(f.error()));
      }
      break;
    }
    QV_FUZZ_CHECK(i < frames.size() && frames[i].whole);
    QV_FUZZ_CHECK(f->sID == frames[i].id && f->flag == frames[i].flag && f->dataLen == frames[i].len);
    QV_FUZZ_CHECK(std::string(f->data.begin(), f->data.end()) == frames[i].payload);
  }
}

std::pair<std::string, qv::Error> ReadAll(qv::net::Conn& s) {
  std::string got;
  uint8_t buf[4096];
  (void)s.SetReadDeadline(qv::After(10s));
  for (;;) {
    auto r = s.Read(buf);
    got.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err) return {got, r.err};
  }
}

void WholeSession(const std::string& bytes, bool is_client, uint32_t opened, size_t max_unread) {
  bool ends_between = false;
  auto expected = Model(ParseFrames(bytes, &ends_between), is_client, opened, max_unread);
  auto conn = std::make_shared<GatedConn>(bytes);
  mux::Options opts;
  opts.max_unread = max_unread;
  opts.accept_backlog = 1 << 20;
  opts.close_timeout = 1s;
  std::vector<qv::mux::StreamPtr> streams;
  std::shared_ptr<mux::Client> client;
  std::shared_ptr<mux::Server> server;
  if (is_client) {
    client = mux::NewClient(conn, opts);
    for (uint32_t i = 0; i < opened; ++i) {
      auto s = client->OpenStream();
      QV_FUZZ_CHECK(s.has_value());
      streams.push_back(*s);
    }
  } else {
    server = mux::NewServer(conn, opts);
  }
  // The server's acceptor takes streams while the session runs: those still
  // waiting when it ends are dropped, so it holds a prefix of them.
  std::thread acceptor;
  if (server) {
    acceptor = std::thread([&] {
      for (;;) {
        auto s = server->Accept(qv::After(10s));
        if (!s) {
          QV_FUZZ_CHECK(qv::IsEof(s.error()));
          break;
        }
        streams.push_back(*s);
      }
    });
  }
  conn->Open();
  // The input ends the session: its connection is closed then.
  for (auto until = std::chrono::steady_clock::now() + 10s; !conn->closed();) {
    QV_FUZZ_CHECK(std::chrono::steady_clock::now() < until);
    std::this_thread::sleep_for(100us);
  }
  if (acceptor.joinable()) acceptor.join();
  QV_FUZZ_CHECK(streams.size() <= expected.size());
  if (client) QV_FUZZ_CHECK(streams.size() == expected.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    QV_FUZZ_CHECK(streams[i]->id() == expected[i].id);
    auto [got, err] = ReadAll(*streams[i]);
    QV_FUZZ_CHECK(got == expected[i].data);
    QV_FUZZ_CHECK(qv::IsEof(err) != expected[i].reset);
    QV_FUZZ_CHECK(!err.Timeout());
    (void)streams[i]->Close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int threads = qv::fuzz::Threads();
  qv::fuzz::Input in(data, size);
  uint8_t mode = in.Byte();
  uint8_t knob = in.Byte();
  std::string bytes = in.Rest();
  // Small caps make resets reachable; 0 keeps the default cap.
  size_t max_unread = knob == 0 ? mux::Options{}.max_unread : size_t{knob} * 64;
  switch (mode % 3) {
    case 0: ReaderAlone(bytes, 1 + knob); break;
    case 1: WholeSession(bytes, false, 0, max_unread); break;
    default: WholeSession(bytes, true, 1 + mode / 3 % 8, max_unread); break;
  }
  qv::fuzz::WaitForThreads(threads);
  return 0;
}
