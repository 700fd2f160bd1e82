// Writes a downloaded executable over the program's own file.
//
// Nothing is touched unless the MD5 digest of the bytes matches the
// checksum. The new file is written beside the target (".<name>.new", the
// target's mode, flushed to the disk) and renamed over it in one step, so
// the target is at every moment either the old program or the new one. The
// old file stays reachable as ".<name>.old" until that rename succeeded and
// restores the target should a failed rename have taken it away.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::update {

struct ApplyOptions {
  // The file to replace.
  std::string TargetPath;
  // The expected MD5 digest (16 bytes); any other length matches nothing.
  std::string Checksum;
  // Renames from over to; rename(2) when empty.
  std::function<Error(const std::string& from, const std::string& to)> rename;
};

// The replacement failed and putting the old file back failed too: the old
// program is left as ".<name>.old".
class RollbackError : public ErrorBase {
 public:
  RollbackError(Error err, Error rollback) : err_(std::move(err)), rollback_(std::move(rollback)) {}
  std::string Message() const override { return err_.Text() + " (rollback: " + rollback_.Text() + ")"; }
  const Error& rollback() const { return rollback_; }

 private:
  Error err_;
  Error rollback_;
};

// A wrong digest fails with "Updated file has wrong checksum. Expected: %x,
// got: %x" and leaves everything as it was.
Error Apply(std::string_view data, const ApplyOptions& options);

}  // namespace qv::update
