#include "shots/jpeg.hpp"

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <csetjmp>

#include <jpeglib.h>
#include <jerror.h>

namespace kelvane::shots {
namespace {

// libjpeg reports fatal errors through error_exit, which by default ends the
// process. Ours jumps back to the encoding call with the library's message.
struct ErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

extern "C" void on_jpeg_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

extern "C" void on_jpeg_message(j_common_ptr, int) {}  // warnings and traces stay quiet

// The compressed bytes go to a buffer that grows by doubling. It is plain
// malloc'ed memory so that an error jump leaves it valid for the caller to
// free (libjpeg's own memory destination may leave a freed pointer behind).
struct Destination {
  jpeg_destination_mgr pub;
  unsigned char* data = nullptr;
  std::size_t capacity = 0;
  std::size_t size = 0;  // bytes done once the encoder finished
};

extern "C" void dest_init(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->pub.next_output_byte = d->data;
  d->pub.free_in_buffer = d->capacity;
}

extern "C" boolean dest_grow(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  const std::size_t used = d->capacity;  // the encoder only asks when the buffer is full
  auto* bigger = static_cast<unsigned char*>(std::realloc(d->data, d->capacity * 2));
  if (bigger == nullptr) ERREXIT(cinfo, JERR_OUT_OF_MEMORY);
  d->data = bigger;
  d->capacity *= 2;
  d->pub.next_output_byte = d->data + used;
  d->pub.free_in_buffer = d->capacity - used;
  return TRUE;
}

extern "C" void dest_term(j_compress_ptr cinfo) {
  auto* d = reinterpret_cast<Destination*>(cinfo->dest);
  d->size = d->capacity - d->pub.free_in_buffer;
}

// The part between setjmp and the end of encoding holds no C++ objects with
// destructors, so the jump skips nothing that needed cleaning up (the jump
// only ever starts inside libjpeg, never in `row`). Answers
// false with `err.message` filled on failure; `dest.data` is the caller's to
// free in either case.
bool encode(int width, int height, int quality, const std::function<const std::uint8_t*(int)>& row_at,
            ErrorManager& err, Destination& dest) {
  jpeg_compress_struct cinfo;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = on_jpeg_error;
  err.pub.emit_message = on_jpeg_message;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  dest.pub.init_destination = dest_init;
  dest.pub.empty_output_buffer = dest_grow;
  dest.pub.term_destination = dest_term;
  cinfo.dest = &dest.pub;
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = kBytesPerPixel;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);  // YCbCr, JFIF header, standard Huffman tables, baseline
  for (int c = 0; c < cinfo.num_components; ++c) {
    cinfo.comp_info[c].h_samp_factor = 1;
    cinfo.comp_info[c].v_samp_factor = 1;
  }
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(row_at(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

Result<JpegBytes> encode_jpeg(PixelsView pixels, int quality) {
  if (pixels.data == nullptr) return make_error("cannot encode an empty image");
  return encode_jpeg(pixels.width, pixels.height, quality, [&pixels](int y) { return pixels.row(y); });
}

Result<JpegBytes> encode_jpeg(int width, int height, int quality,
                              const std::function<const std::uint8_t*(int)>& row) {
  if (width <= 0 || height <= 0) return make_error("cannot encode an empty image");
  if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) {
    return make_error("image too large for JPEG: " + std::to_string(width) + "x" + std::to_string(height));
  }
  ErrorManager err{};
  Destination dest{};
  // A screenshot compresses to well under a byte per pixel at these
  // qualities; the buffer doubles when a picture needs more.
  dest.capacity = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) / 2 + 4096;
  dest.data = static_cast<unsigned char*>(std::malloc(dest.capacity));
  if (dest.data == nullptr) return make_error("out of memory for the JPEG image");
  if (!encode(width, height, quality, row, err, dest)) {
    std::free(dest.data);
    return make_error(err.message);
  }
  return JpegBytes(dest.data, dest.size);
}

}  // namespace kelvane::shots
