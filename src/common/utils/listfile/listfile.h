// The text form shared by the white-list and domain-list files: a digest in
// front of the text, then a header line "NAME:VERSION" and one entry per
// line.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/result.h"

namespace qv::listfile {

// Lines longer than this end the reading (what came before stands).
inline constexpr size_t kMaxLine = 64 * 1024 - 1;

// The text behind the 64-character lower-case hexadecimal SHA-256 of it that
// begins plain; "digest is error." when plain is shorter or the digest
// differs.
Result<std::string_view> CheckDigest(std::string_view plain);

// Calls each with every line of text in order: LF ends a line, a CR before
// it is dropped, the last line needs no LF. Stops at a line longer than
// kMaxLine, or when each returns false.
void ScanLines(std::string_view text, const std::function<bool(std::string_view line)>& each);

// s without spaces, CRs and LFs at either end.
std::string_view TrimSpaceCrLf(std::string_view s);
// s without ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);

// The version of a header line: the text between the first and the second
// ":" (or the line's end), trimmed of spaces, CRs and LFs, as a signed
// decimal number within [min, max]. No ":" logs "版本号格式不正确" and fails
// with "error version format"; a text that is no number in range logs
// "转换version值出错" and fails with "error version value". The range check
// of at least 1 is the caller's ("error version").
Result<int64_t> HeaderVersion(std::string_view line, int64_t min, int64_t max);

}  // namespace qv::listfile
