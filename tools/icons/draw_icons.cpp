// Draws the tray icons from their shapes and writes them as .ico files
// holding 16, 24 and 32 pixel images (32-bit colour with alpha):
//   draw_icons <assets/icons folder>
// The shapes live in unit coordinates (0..1 across the icon), so every size
// is drawn from the same outline instead of being scaled from a bitmap. Run
// through redraw.sh; the build uses the committed files.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Color {
  double r, g, b;
};

struct Point {
  double x, y;
};

// One filled shape: a disc, or a stroke with round ends along a polyline.
struct Shape {
  enum Kind { kDisc, kStroke } kind;
  Color color;
  Point center{};
  double radius = 0;
  std::vector<Point> line;
  double width = 0;
};

struct Icon {
  const char* folder;
  std::vector<Shape> shapes;  // painted in order
};

constexpr Color kWhite{1, 1, 1};

Color Hex(uint32_t rgb) { return {((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0}; }

// Connected: a green badge with a check mark. Stopped: a grey badge with a
// bar. Same outline, so the icon does not jump when the state changes.
std::vector<Icon> Icons() {
  auto badge = [](uint32_t rim, uint32_t face) {
    return std::vector<Shape>{
        {Shape::kDisc, Hex(rim), {0.5, 0.5}, 0.48, {}, 0},
        {Shape::kDisc, Hex(face), {0.5, 0.5}, 0.41, {}, 0},
    };
  };
  Icon connected{"connected", badge(0x0f5c31, 0x23a35a)};
  connected.shapes.push_back({Shape::kStroke, kWhite, {}, 0, {{0.28, 0.52}, {0.44, 0.68}, {0.73, 0.35}}, 0.14});
  Icon stopped{"stopped", badge(0x3d4249, 0x8a9099)};
  stopped.shapes.push_back({Shape::kStroke, kWhite, {}, 0, {{0.31, 0.5}, {0.69, 0.5}}, 0.14});
  return {connected, stopped};
}

double SegmentDistance(Point p, Point a, Point b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

bool Inside(const Shape& s, Point p) {
  if (s.kind == Shape::kDisc) return std::hypot(p.x - s.center.x, p.y - s.center.y) <= s.radius;
  for (size_t i = 0; i + 1 < s.line.size(); ++i) {
    if (SegmentDistance(p, s.line[i], s.line[i + 1]) <= s.width / 2) return true;
  }
  return false;
}

// Straight (not premultiplied) BGRA rows, top row first.
std::vector<uint8_t> Render(const Icon& icon, int size) {
  constexpr int kSamples = 8;  // per axis, for smooth edges
  std::vector<uint8_t> out;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          Point p{(x + (sx + 0.5) / kSamples) / size, (y + (sy + 0.5) / kSamples) / size};
          const Shape* top = nullptr;
          for (const Shape& s : icon.shapes) {
            if (Inside(s, p)) top = &s;
          }
          if (!top) continue;
          r += top->color.r, g += top->color.g, b += top->color.b, a += 1;
        }
      }
      auto byte = [](double v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
      if (a == 0) {
        out.insert(out.end(), {0, 0, 0, 0});
      } else {
        out.insert(out.end(), {byte(b / a), byte(g / a), byte(r / a), byte(a / (kSamples * kSamples))});
      }
    }
  }
  return out;
}

void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 255);
  s += static_cast<char>((v >> 8) & 255);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// One image of an .ico file: a bitmap header, the colour rows bottom-up and
// the 1-bit transparency mask that older readers use.
std::string Bitmap(const std::vector<uint8_t>& bgra, int size) {
  int mask_row = ((size + 31) / 32) * 4;
  std::string s;
  Put32(s, 40);
  Put32(s, size);
  Put32(s, size * 2);  // colour and mask together
  Put16(s, 1);
  Put16(s, 32);
  Put32(s, 0);
  Put32(s, size * size * 4 + mask_row * size);
  for (int i = 0; i < 4; ++i) Put32(s, 0);
  for (int y = size - 1; y >= 0; --y) {
    s.append(reinterpret_cast<const char*>(&bgra[static_cast<size_t>(y * size * 4)]), static_cast<size_t>(size * 4));
  }
  for (int y = size - 1; y >= 0; --y) {
    std::string row(static_cast<size_t>(mask_row), '\0');
    for (int x = 0; x < size; ++x) {
      if (bgra[static_cast<size_t>((y * size + x) * 4 + 3)] == 0) row[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
    }
    s += row;
  }
  return s;
}

std::string Ico(const Icon& icon) {
  const int sizes[] = {16, 24, 32};
  std::vector<std::string> images;
  for (int size : sizes) images.push_back(Bitmap(Render(icon, size), size));
  std::string s;
  Put16(s, 0);
  Put16(s, 1);
  Put16(s, static_cast<uint32_t>(images.size()));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    s += static_cast<char>(sizes[i]);
    s += static_cast<char>(sizes[i]);
    s += '\0';  // no palette
    s += '\0';
    Put16(s, 1);
    Put16(s, 32);
    Put32(s, static_cast<uint32_t>(images[i].size()));
    Put32(s, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& image : images) s += image;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_icons <assets/icons folder>\n");
    return 2;
  }
  for (const Icon& icon : Icons()) {
    std::filesystem::path dir = std::filesystem::path(argv[1]) / icon.folder;
    std::filesystem::create_directories(dir);
    std::ofstream f(dir / "24.ico", std::ios::binary | std::ios::trunc);
    f << Ico(icon);
    if (!f) {
      std::fprintf(stderr, "draw_icons: cannot write %s\n", (dir / "24.ico").c_str());
      return 1;
    }
  }
  return 0;
}
