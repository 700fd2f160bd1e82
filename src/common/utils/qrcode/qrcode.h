// The sharing QR code as a PNG image file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::qrcode {

// Writes a width x height PNG image of the QR code of text (error
// correction level L, byte mode over text's bytes, the smallest version
// that holds it) to path. Each module becomes a black or white square of
// f x f pixels, f = the largest that fits both ways; the code is centred
// (offset (size - modules * f) / 2, rounded down) and every pixel around it
// is white: no quiet zone beyond that. Any file at path is removed first,
// and the new one is created afresh with mode 0600, never through a link
// someone left there. Each failure is logged and returned: "qr.Encode
// error", "barcode.scale error" ("can not scale barcode to an image
// smaller than MxM"), "create file error", "save img error".
Error GenQrCode(std::string_view text, const std::string& path, int width, int height);

}  // namespace qv::qrcode
