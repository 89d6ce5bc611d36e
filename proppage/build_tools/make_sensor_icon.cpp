// Draws the sensor icon (a fingerprint on a blue tile) and writes it as an icon
// file with a 32 x 32 and a 16 x 16 image, 32 bits per pixel with an AND mask, the
// form the page's resource script takes in.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 0;
};

// Colour of the tile at a point of the unit square (y grows downwards).
Rgba SampleTile(double x, double y) {
  const double lo = 0.04, hi = 0.96, radius = 0.2;
  double cx = std::fmin(std::fmax(x, lo + radius), hi - radius);
  double cy = std::fmin(std::fmax(y, lo + radius), hi - radius);
  if (std::hypot(x - cx, y - cy) > radius) return {};
  Rgba c{0.12 - 0.06 * y, 0.36 - 0.16 * y, 0.70 - 0.26 * y, 1.0};
  // Ridges: rings around the core, opened at the bottom like a fingertip print.
  double dx = x - 0.5, dy = (y - 0.56) * 0.82;
  double r = std::hypot(dx, dy);
  bool ridge = r > 0.04 && r < 0.37 && std::fmod(r, 0.078) < 0.03 && !(y > 0.8 && std::fabs(dx) < 0.1);
  if (ridge) c = {0.93, 0.96, 1.0, 1.0};
  return c;
}

struct Image {
  int size;
  std::vector<uint8_t> bgra;  // top-down rows
};

Image Draw(int size) {
  Image img{size, std::vector<uint8_t>(size * size * 4)};
  const int ss = 4;  // supersampling per axis
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      Rgba sum;
      for (int sy = 0; sy < ss; ++sy) {
        for (int sx = 0; sx < ss; ++sx) {
          Rgba s = SampleTile((px + (sx + 0.5) / ss) / size, (py + (sy + 0.5) / ss) / size);
          sum.r += s.r * s.a;
          sum.g += s.g * s.a;
          sum.b += s.b * s.a;
          sum.a += s.a;
        }
      }
      uint8_t* p = &img.bgra[(py * size + px) * 4];
      double a = sum.a / (ss * ss);
      auto channel = [&](double premultiplied) {
        return static_cast<uint8_t>(sum.a > 0 ? std::lround(255.0 * premultiplied / sum.a) : 0);
      };
      p[0] = channel(sum.b);
      p[1] = channel(sum.g);
      p[2] = channel(sum.r);
      p[3] = static_cast<uint8_t>(std::lround(255.0 * a));
    }
  }
  return img;
}

void Put16(std::vector<uint8_t>& out, unsigned v) {
  out.push_back(v & 0xFF);
  out.push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// One icon image: a bitmap header of doubled height, the colour rows bottom-up,
// then the AND mask (1 = transparent), each row padded to 32 bits.
std::vector<uint8_t> EncodeImage(const Image& img) {
  std::vector<uint8_t> out;
  const int n = img.size;
  const int maskStride = ((n + 31) / 32) * 4;
  Put32(out, 40);
  Put32(out, n);
  Put32(out, 2 * n);
  Put16(out, 1);
  Put16(out, 32);
  Put32(out, 0);
  Put32(out, n * n * 4 + maskStride * n);
  for (int i = 0; i < 4; ++i) Put32(out, 0);
  for (int row = n - 1; row >= 0; --row) {
    out.insert(out.end(), img.bgra.begin() + row * n * 4, img.bgra.begin() + (row + 1) * n * 4);
  }
  for (int row = n - 1; row >= 0; --row) {
    std::vector<uint8_t> bits(maskStride, 0);
    for (int x = 0; x < n; ++x) {
      if (img.bgra[(row * n + x) * 4 + 3] == 0) bits[x / 8] |= 0x80 >> (x % 8);
    }
    out.insert(out.end(), bits.begin(), bits.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT.ico\n", argv[0]);
    return 2;
  }
  const int sizes[] = {32, 16};
  std::vector<std::vector<uint8_t>> images;
  for (int s : sizes) images.push_back(EncodeImage(Draw(s)));

  std::vector<uint8_t> file;
  Put16(file, 0);
  Put16(file, 1);  // icon
  Put16(file, 2);
  uint32_t offset = 6 + 16 * 2;
  for (size_t i = 0; i < images.size(); ++i) {
    file.push_back(static_cast<uint8_t>(sizes[i]));
    file.push_back(static_cast<uint8_t>(sizes[i]));
    file.push_back(0);  // no palette
    file.push_back(0);
    Put16(file, 1);   // planes
    Put16(file, 32);  // bits per pixel
    Put32(file, static_cast<uint32_t>(images[i].size()));
    Put32(file, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& img : images) file.insert(file.end(), img.begin(), img.end());

  FILE* f = std::fopen(argv[1], "wb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  ok = std::fclose(f) == 0 && ok;
  return ok ? 0 : 1;
}
