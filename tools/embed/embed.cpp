// Packs a folder of files into the program at build time.
//
//   qv_embed --root DIR [--overlay DIR2] --list FILE --function NS::Name --out PREFIX
//
// FILE names one path per line, relative to DIR, with "/" separators; a path
// that exists below DIR2 (files made at build time) is read from there. The
// tool writes three files:
//   PREFIX.bin  every file gzip-compressed, concatenated in path order;
//   PREFIX.S    the blob pulled in with .incbin (found through the
//               assembler's include path, so no build path is written);
//   PREFIX.cpp  the sorted path table and the function NS::Name() that
//               returns the tree (a qv::embed::Tree).
// The output depends only on the files' paths and bytes: the gzip headers
// carry no time and no name, and the order is the byte order of the paths,
// so two runs over the same files give the same bytes.
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Die(const std::string& msg) {
  std::cerr << "qv_embed: " << msg << "\n";
  std::exit(1);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes through a temporary file so an interrupted build never leaves a
// half-written output that looks up to date.
void WriteFile(const fs::path& path, std::string_view data) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) Die("cannot write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) Die("cannot rename " + tmp.string() + ": " + ec.message());
}

// Highest compression, a gzip wrapper with zlib's default header: time 0,
// no file name, no extra fields.
std::string Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflateInit2");
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) Die("deflate did not finish");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A path as a C++ string literal: printable ASCII as it is, everything else
// (and the quote characters) in octal.
std::string Literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool ValidPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  // A backslash would be unreachable: lookups read it as "/".
  if (p.find('\\') != std::string_view::npos || p.find("//") != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view part = p.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

struct Args {
  fs::path root, overlay, list, out;
  std::string function;
};

Args ParseArgs(int argc, char** argv) {
  Args a;
  std::map<std::string, std::string*> strings{{"--function", &a.function}};
  std::map<std::string, fs::path*> paths{{"--root", &a.root}, {"--overlay", &a.overlay}, {"--list", &a.list}, {"--out", &a.out}};
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) Die(std::string("missing value after ") + argv[i]);
    std::string key = argv[i];
    if (auto s = strings.find(key); s != strings.end()) {
      *s->second = argv[i + 1];
    } else if (auto p = paths.find(key); p != paths.end()) {
      *p->second = argv[i + 1];
    } else {
      Die("unknown argument " + key);
    }
  }
  if (a.root.empty() || a.list.empty() || a.out.empty() || a.function.empty()) {
    Die("usage: qv_embed --root DIR [--overlay DIR] --list FILE --function NS::Name --out PREFIX");
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = ParseArgs(argc, argv);

  std::vector<std::string> paths;
  std::istringstream list(ReadFile(args.list));
  for (std::string line; std::getline(list, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (!ValidPath(line)) Die("bad path in list: " + line);
    paths.push_back(line);
  }
  std::sort(paths.begin(), paths.end());
  if (auto dup = std::adjacent_find(paths.begin(), paths.end()); dup != paths.end()) Die("listed twice: " + *dup);

  size_t sep = args.function.rfind("::");
  std::string ns = sep == std::string::npos ? "" : args.function.substr(0, sep);
  std::string fn = sep == std::string::npos ? args.function : args.function.substr(sep + 2);
  std::string symbol = "qv_embed_";
  for (size_t i = 0; i < args.function.size(); ++i) {
    if (args.function.compare(i, 2, "::") == 0) {
      symbol += '_';
      ++i;
    } else {
      symbol += args.function[i];
    }
  }
  std::string bin_name = args.out.filename().string() + ".bin";

  std::string blob;
  std::string table;
  for (const std::string& p : paths) {
    const bool generated = !args.overlay.empty() && fs::exists(args.overlay / p);
    std::string stored = Gzip(ReadFile((generated ? args.overlay : args.root) / p));
    table += "    {" + Literal(p) + ", " + std::to_string(blob.size()) + ", " + std::to_string(stored.size()) + "},\n";
    blob += stored;
  }

  std::string asm_src =
      "/* Generated by tools/embed. */\n"
      "\t.section .rodata." + symbol + ",\"a\",@progbits\n"
      "\t.balign 16\n"
      "\t.globl " + symbol + "\n"
      "\t.type " + symbol + ", @object\n" +
      symbol + ":\n"
      "\t.incbin \"" + bin_name + "\"\n"
      "\t.size " + symbol + ", . - " + symbol + "\n"
      "\t.section .note.GNU-stack,\"\",@progbits\n";

  std::string cpp_src = "// Generated by tools/embed.\n#include <array>\n\n#include \"common/utils/embed/tree.h\"\n\n";
  cpp_src += "extern \"C\" const unsigned char " + symbol + "[];\n\n";
  if (!ns.empty()) cpp_src += "namespace " + ns + " {\n\n";
  cpp_src += "namespace {\n\n";
  cpp_src += "constexpr std::array<qv::embed::File, " + std::to_string(paths.size()) + "> kFiles";
  cpp_src += paths.empty() ? "{};\n\n" : "{{\n" + table + "}};\n\n";
  cpp_src += "}  // namespace\n\n";
  cpp_src += "const qv::embed::Tree& " + fn + "() {\n";
  cpp_src += "  static const qv::embed::Tree tree(kFiles, " + symbol + ");\n";
  cpp_src += "  return tree;\n}\n";
  if (!ns.empty()) cpp_src += "\n}  // namespace " + ns + "\n";

  fs::path bin = args.out, S = args.out, cpp = args.out;
  bin += ".bin";
  S += ".S";
  cpp += ".cpp";
  WriteFile(bin, blob);
  WriteFile(S, asm_src);
  WriteFile(cpp, cpp_src);
  return 0;
}
