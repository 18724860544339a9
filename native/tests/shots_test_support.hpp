// Helpers shared by the screenshot tests: synthetic pictures, a JPEG decoder
// and a reader of a JPEG file's markers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "shots/bitmap.hpp"

namespace shots_test {

using kelvane::shots::Bitmap;

struct Rgb {
  int r, g, b;
};

inline Bitmap solid(int width, int height, Rgb c) {
  Bitmap b(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = b.row(y) + 4 * x;
      px[0] = static_cast<std::uint8_t>(c.b);
      px[1] = static_cast<std::uint8_t>(c.g);
      px[2] = static_cast<std::uint8_t>(c.r);
      px[3] = 255;
    }
  }
  return b;
}

inline Rgb pixel(const Bitmap& b, int x, int y) {
  const std::uint8_t* px = b.row(y) + 4 * x;
  return {px[2], px[1], px[0]};
}

inline bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A decoded JPEG as RGB rows.
struct Decoded {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
  Rgb at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
  }
};

inline Decoded decode_jpeg(const std::string& bytes) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  Decoded d;
  d.width = static_cast<int>(cinfo.output_width);
  d.height = static_cast<int>(cinfo.output_height);
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = d.rgb.data() + static_cast<std::size_t>(cinfo.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return d;
}

// What the markers before the first scan say.
struct JpegLayout {
  bool starts_with_soi = false;
  bool jfif = false;
  int frame_marker = 0;  // 0xC0 baseline, 0xC1 extended, 0xC2 progressive...
  int width = 0, height = 0, precision = 0;
  std::vector<int> sampling;  // per component: (h << 4) | v
  std::vector<int> component_tables;  // quantisation table per component
  std::vector<std::vector<int>> quant_tables;  // by table id, natural (zigzag) order as stored
  std::vector<std::vector<int>> huffman_counts;  // BITS of each DHT table in file order
};

inline JpegLayout read_layout(const std::string& f) {
  JpegLayout l;
  auto byte = [&](std::size_t i) -> int {
    if (i >= f.size()) throw std::runtime_error("truncated JPEG");
    return static_cast<unsigned char>(f[i]);
  };
  l.starts_with_soi = byte(0) == 0xFF && byte(1) == 0xD8;
  std::size_t i = 2;
  while (i + 4 <= f.size()) {
    if (byte(i) != 0xFF) throw std::runtime_error("marker expected");
    const int marker = byte(i + 1);
    const std::size_t len = static_cast<std::size_t>(byte(i + 2) << 8 | byte(i + 3));
    const std::size_t body = i + 4, end = i + 2 + len;
    if (marker == 0xDA) break;  // start of scan
    if (marker == 0xE0 && f.compare(body, 5, std::string("JFIF\0", 5)) == 0) l.jfif = true;
    if (marker == 0xDB) {
      for (std::size_t p = body; p < end;) {
        const int pq = byte(p) >> 4, id = byte(p) & 15;
        ++p;
        if (static_cast<int>(l.quant_tables.size()) <= id) l.quant_tables.resize(id + 1);
        auto& t = l.quant_tables[id];
        t.clear();
        for (int k = 0; k < 64; ++k) {
          t.push_back(pq ? (byte(p) << 8 | byte(p + 1)) : byte(p));
          p += pq ? 2 : 1;
        }
      }
    }
    if (marker == 0xC4) {
      for (std::size_t p = body; p < end;) {
        ++p;  // class and id
        std::vector<int> counts;
        int total = 0;
        for (int k = 0; k < 16; ++k) {
          counts.push_back(byte(p + k));
          total += byte(p + k);
        }
        l.huffman_counts.push_back(counts);
        p += 16 + total;
      }
    }
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      l.frame_marker = marker;
      l.precision = byte(body);
      l.height = byte(body + 1) << 8 | byte(body + 2);
      l.width = byte(body + 3) << 8 | byte(body + 4);
      const int n = byte(body + 5);
      for (int c = 0; c < n; ++c) {
        l.sampling.push_back(byte(body + 6 + 3 * c + 1));
        l.component_tables.push_back(byte(body + 6 + 3 * c + 2));
      }
    }
    i = end;
  }
  return l;
}

}  // namespace shots_test
