/*
 * Turns text into a matrix of modules, paints it enlarged into a grey pixel buffer and writes that
 * through libpng to a new file. Text and size are checked before the old file is removed, so a
 * refusal there leaves it in place. A failure inside libpng jumps from PngFail back into
 * EncodePng, and PngSink carries the reason on to GenQrCode.
 */
#include "common/utils/qrcode/qrcode.h"

#include <fcntl.h>
#include <png.h>
#include <qrencode.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/log.h"

namespace qv::qrcode {

namespace {

// libpng reports failures by long jumps; the sink keeps what went wrong for
// the caller, and nothing with a destructor lives between setjmp and the
// jump.
struct PngSink {
  // Borrowed: GenQrCode opens and closes it.
  int fd = -1;
  // The errno of a failed write or close; 0 means the failure is libpng's own and msg holds the
  // reason.
  int sys_err = 0;
  char msg[160] = {};
};

// A write may take only part of the block, so the loop goes on with the rest.
void PngWrite(png_structp png, png_bytep data, size_t len) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  while (len > 0) {
    ssize_t n = ::write(sink->fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->sys_err = errno;
      // Does not return: it ends in PngFail's jump, so a negative n never reaches the sums below.
      png_error(png, "write failed");
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
}

// Nothing is buffered here, but a null in its place would make libpng use its default flush, which
// takes the io pointer for a FILE*.
void PngFlush(png_structp) {}

void PngFail(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->msg, sizeof sink->msg, "%s", msg ? msg : "png error");
  // libpng does not allow an error callback to return.
  png_longjmp(png, 1);
}

void PngWarn(png_structp, png_const_charp) {}

// Encodes an 8-bit grey image into sink's file; false on failure (the
// reason in sink).
bool EncodePng(PngSink& sink, const std::vector<uint8_t>& pixels, int width, int height) {
  std::vector<png_bytep> rows(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(pixels.data() + static_cast<size_t>(y) * width);
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, PngFail, PngWarn);
  if (!png) {
    std::snprintf(sink.msg, sizeof sink.msg, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.msg, sizeof sink.msg, "out of memory");
    return false;
  }
  // Gives 0 at first and 1 after PngFail's jump. png and info are not changed after this point, so
  // their values still hold when the jump arrives.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};

}  // namespace

Error GenQrCode(std::string_view text, const std::string& path, int width, int height) {
  // The reason for a null code is read from errno, so a leftover ERANGE would pass for a text that
  // is too long.
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                         reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                         QR_ECLEVEL_L));
  if (!code) {
    Error err = errno == ERANGE ? Error::New("qr.Encode: text too long for any version")
                                : Wrap("qr.Encode", SysError(errno ? errno : EINVAL));
    log::Error("qr.Encode error", {{"err", err}});
    return err;
  }
  const int modules = code->width;
  // With 21 modules and a 100 x 100 image, f is 100 / 21 = 4 and the offset below is (100 - 84) /
  // 2 = 8. A size of zero or less gives 0 and is refused.
  const int f = width > 0 && height > 0 ? std::min(width / modules, height / modules) : 0;
  if (f <= 0) {
    Error err = Error::New(fmt::format("can not scale barcode to an image smaller than {}x{}", modules, modules));
    log::Error("barcode.scale error", {{"err", err}});
    return err;
  }
  const int off_x = (width - modules * f) / 2, off_y = (height - modules * f) / 2;
  // Starts all white, so the loops paint only dark modules.
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height, 0xff);
  for (int my = 0; my < modules; ++my) {
    for (int mx = 0; mx < modules; ++mx) {
      // Bit 0 of a module's byte is its colour, 1 for dark; the other bits are of no use here.
      if (!(code->data[my * modules + mx] & 1)) continue;
      for (int y = off_y + my * f; y < off_y + (my + 1) * f; ++y) {
        std::memset(&pixels[static_cast<size_t>(y) * width + off_x + mx * f], 0, static_cast<size_t>(f));
      }
    }
  }

  ::unlink(path.c_str());
  // Exclusive and without following links: a name planted in a shared
  // temporary folder never turns this write into one somewhere else.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    Error err = Wrap("open " + path, SysError(errno));
    log::Error("create file error", {{"filename", path}, {"err", err}});
    return err;
  }
  PngSink sink;
  sink.fd = fd;
  bool ok = EncodePng(sink, pixels, width, height);
  // Some file systems report a failed write only at close. Its errno is kept only if the encoding
  // worked, so an earlier reason is not overwritten.
  int close_rc = ::close(fd);
  if (ok && close_rc != 0) {
    ok = false;
    sink.sys_err = errno;
  }
  if (!ok) {
    Error err = sink.sys_err ? Wrap("write " + path, SysError(sink.sys_err)) : Error::New(std::string("png: ") + sink.msg);
    log::Error("save img error", {{"filename", path}, {"err", err}});
    return err;
  }
  return {};
}

}  // namespace qv::qrcode
