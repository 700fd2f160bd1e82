/*
 * Finds a packed file by binary search and inflates its slice of the blob into a new string. Read
 * normalises the path, Gunzip does the inflating, and a failure there comes back wrapped with both
 * forms of the path.
 */
#include "common/utils/embed/tree.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <cstdint>

namespace qv::embed {

namespace {

constexpr size_t kChunk = 64 * 1024;

Error InflateError(const z_stream& zs, int rc) {
  if (rc == Z_MEM_ERROR) return Error::New("gzip: out of memory");
  const char* msg = zs.msg ? zs.msg : "";
  // zlib reports these cases with one code, so its message text tells them apart. The order
  // matters: "incorrect header check" also contains "check" and must be caught here.
  if (std::strstr(msg, "header") || std::strstr(msg, "compression method")) return Error::New("gzip: invalid header");
  if (std::strstr(msg, "check")) return Error::New("gzip: invalid checksum");
  return Error::New("flate: corrupt input");
}

// Inflates exactly one gzip stream that fills all of in.
Result<std::string> Gunzip(std::span<const uint8_t> in) {
  if (in.empty()) return Fail(Eof());
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib accept a gzip wrapper only.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return Fail(Error::New("gzip: out of memory"));
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    size_t have = out.size();
    // The output grows by a chunk per round and is trimmed to what was produced: 100000 bytes take
    // one round of 65536 and one of 34464. The output pointer is set anew each time because
    // growing may move the buffer.
    out.resize(have + kChunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    zs.avail_out = static_cast<uInt>(kChunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(have + (kChunk - zs.avail_out));
    if (rc == Z_STREAM_END) break;
    // Input used up with output room left means the stream was cut short. A full output chunk
    // proves nothing yet, as more may be pending, so the loop goes on.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0)) {
      inflateEnd(&zs);
      return Fail(UnexpectedEof());
    }
    if (rc != Z_OK) {
      Error err = InflateError(zs, rc);
      inflateEnd(&zs);
      return Fail(err);
    }
  }
  // Bytes after the stream would start a second member; stored files have
  // none, so they can only be damage.
  bool trailing = zs.avail_in != 0;
  inflateEnd(&zs);
  if (trailing) return Fail(Error::New("gzip: invalid header"));
  return out;
}

}  // namespace

Result<std::string> Tree::Read(std::string_view path) const {
  std::string name(path);
  std::replace(name.begin(), name.end(), '\\', '/');
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const File& f, const std::string& p) { return f.path < p; });
  // The search gives the first path not below name, which may be another file or the end.
  if (it == files_.end() || it->path != name) return Fail(Error::New(fmt::format("Asset {} not found", path)));
  auto data = Gunzip(std::span<const uint8_t>(blob_ + it->offset, it->size));
  if (!data) {
    Error cause = Wrap(fmt::format("Read {:?}", name), data.error());
    return Fail(Wrap(fmt::format("Asset {} can't read by error", path), cause));
  }
  return data;
}

}  // namespace qv::embed
