// A tree of files packed into the program at build time (tools/embed).
//
// Every file is stored gzip-compressed and inflated on each read, so each
// read gives a copy of its own and nothing is kept in memory beyond the
// stored bytes. A tree never changes, so reads are safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qv::embed {

// One packed file: its path ("/" separators) and where its gzip stream
// lies in the tree's blob.
struct File {
  std::string_view path;
  size_t offset;
  size_t size;
};

class Tree {
 public:
  // files must be sorted by path (byte order), as the tool writes them.
  constexpr Tree(std::span<const File> files, const unsigned char* blob) : files_(files), blob_(blob) {}

  // The bytes of the file at path; a backslash in path reads as "/". Folders
  // are not files. Errors: "Asset <path> not found" and "Asset <path> can't
  // read by error: Read \"<path>\": <cause>" for stored bytes that do not
  // inflate (the first path as given, the second with "/").
  Result<std::string> Read(std::string_view path) const;

 private:
  std::span<const File> files_;
  const unsigned char* blob_;
};

}  // namespace qv::embed
