#include "base/image/image.h"

#include <fmt/format.h>
#include <libdeflate.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

namespace kavrino::base::image {
namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

uint32_t bigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

Result<Header> readPngHeader(std::string_view data) {
  // Signature, then the IHDR chunk: length 13, type, width, height, depth, colour type.
  if (data.size() < 8 + 8 + 13) return fail("png: unexpected EOF");
  auto* p = reinterpret_cast<const unsigned char*>(data.data()) + 8;
  if (bigEndian32(p) != 13 || std::memcmp(p + 4, "IHDR", 4) != 0) return fail("png: invalid format: chunk out of order");
  uint32_t w = bigEndian32(p + 8);
  uint32_t h = bigEndian32(p + 12);
  if (w == 0 || h == 0 || w > 0x7fffffff || h > 0x7fffffff) return fail("png: invalid format: invalid dimensions");
  int depth = p[16];
  int colour = p[17];
  bool ok = false;
  switch (colour) {
    case 0: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2: case 4: case 6: ok = depth == 8 || depth == 16; break;
    default: break;
  }
  if (!ok) return fail(fmt::format("png: unsupported feature: bit depth {}, color type {}", depth, colour));
  return Header{"png", w, h};
}

Result<Header> readJpegHeader(std::string_view data) {
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return fail("jpeg: cannot start the decoder");
  int w = 0, h = 0, subsamp = 0, colourspace = 0;
  int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(data.data()),
                               static_cast<unsigned long>(data.size()), &w, &h, &subsamp, &colourspace);
  std::string err = rc != 0 ? std::string(tjGetErrorStr2(tj)) : "";
  tjDestroy(tj);
  if (rc != 0) return fail("jpeg: " + err);
  if (w <= 0 || h <= 0) return fail("jpeg: no frame header");
  return Header{"jpeg", w, h};
}

// libpng reports errors by longjmp; everything between the setjmp and libpng's frames is
// plain C data, so no C++ destructor is ever skipped.
struct PngReadState {
  const unsigned char* data;
  size_t size;
  size_t pos;
  char error[200];
};

void pngReadFn(png_structp png, png_bytep out, png_size_t n) {
  auto* st = static_cast<PngReadState*>(png_get_io_ptr(png));
  if (n > st->size - st->pos) png_error(png, "unexpected EOF");
  std::memcpy(out, st->data + st->pos, n);
  st->pos += n;
}

void pngErrorFn(png_structp png, png_const_charp message) {
  auto* st = static_cast<PngReadState*>(png_get_error_ptr(png));
  std::snprintf(st->error, sizeof st->error, "%s", message);
  png_longjmp(png, 1);
}

void pngWarningFn(png_structp, png_const_charp) {}

bool decodePngRows(PngReadState* st, png_uint_32 width, png_uint_32 height, unsigned char* out, size_t stride) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, pngErrorFn, pngWarningFn);
  if (png == nullptr) {
    std::snprintf(st->error, sizeof st->error, "%s", "cannot start the decoder");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    return false;
  }
  png_set_read_fn(png, st, pngReadFn);
  png_read_info(png, info);
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height) {
    png_error(png, "header changed while decoding");
  }
  int colour = png_get_color_type(png, info);
  // Stored samples as they are: no gamma handling is asked for, and 16-bit samples keep
  // their high byte.
  png_set_strip_16(png);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_filler(png, 0xff, PNG_FILLER_AFTER);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) png_error(png, "unexpected row layout");
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, out + y * stride, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Where the pixel data of an 8-bit RGBA image without interlacing starts (its first IDAT
// chunk), once libpng has read every chunk before it without complaint; 0 for any other
// image or any complaint.
size_t plainRGBAPixelData(PngReadState* st, png_uint_32 width, png_uint_32 height) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, pngErrorFn, pngWarningFn);
  if (png == nullptr) return 0;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
    return 0;
  }
  png_set_read_fn(png, st, pngReadFn);
  png_read_info(png, info);
  const bool plain = png_get_image_width(png, info) == width && png_get_image_height(png, info) == height &&
                     png_get_color_type(png, info) == PNG_COLOR_TYPE_RGBA && png_get_bit_depth(png, info) == 8 &&
                     png_get_interlace_type(png, info) == PNG_INTERLACE_NONE;
  png_destroy_read_struct(&png, &info, nullptr);
  // libpng stops right after the first IDAT chunk's length and type.
  return plain && st->pos >= 8 ? st->pos - 8 : 0;
}

uint8_t paethPredictor(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The rows of a plain RGBA image from its IDAT chunks at data[at...]: every chunk's CRC
// checked, the zlib stream (Adler-32 included) inflated by libdeflate straight into the
// pixel buffer with each row's filter byte, then the rows unfiltered in place, each moving
// up by the filter bytes before it. Nothing is taken that libpng would not take with the
// same pixels: a bad CRC, a stream that is cut, too long or followed by more data, or an
// unknown filter gives nullopt.
std::optional<Raster> inflatePlainRGBA(std::string_view data, size_t at, png_uint_32 width, png_uint_32 height) {
  auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::string stream;
  stream.reserve(data.size() - at);
  while (data.size() - at >= 12 && std::memcmp(bytes + at + 4, "IDAT", 4) == 0) {
    const uint32_t length = bigEndian32(bytes + at);
    if (length > 0x7fffffff || length > data.size() - at - 12) return std::nullopt;
    if (libdeflate_crc32(0, bytes + at + 4, length + 4) != bigEndian32(bytes + at + 8 + length)) return std::nullopt;
    stream.append(data.substr(at + 8, length));
    at += 12 + static_cast<size_t>(length);
  }
  const size_t stride = static_cast<size_t>(width) * 4;
  Raster r;
  r.width = static_cast<int>(width);
  r.height = static_cast<int>(height);
  r.stride = stride;
  r.pixels.resize((stride + 1) * height);
  libdeflate_decompressor* inflater = libdeflate_alloc_decompressor();
  if (inflater == nullptr) return std::nullopt;
  size_t read = 0, written = 0;
  const libdeflate_result result = libdeflate_zlib_decompress_ex(inflater, stream.data(), stream.size(), r.pixels.data(),
                                                                 r.pixels.size(), &read, &written);
  libdeflate_free_decompressor(inflater);
  if (result != LIBDEFLATE_SUCCESS || read != stream.size() || written != r.pixels.size()) return std::nullopt;
  std::string().swap(stream);
  const std::vector<uint8_t> zeros(stride, 0);
  const uint8_t* up = zeros.data();
  for (size_t y = 0; y < height; ++y) {
    const uint8_t* in = r.pixels.data() + y * (stride + 1);
    const uint8_t filter = *in++;
    uint8_t* row = r.pixels.data() + y * stride;
    // Each row's bytes move up by y + 1: an input byte is read before the byte written
    // in its place, and the row above is already final. The pixel to the left (and above
    // left) is kept in locals, not read back from the row just written, which would wait
    // on that store at every byte.
    uint8_t left[4] = {0, 0, 0, 0}, upLeft[4] = {0, 0, 0, 0};
    switch (filter) {
      case 0:
        std::memmove(row, in, stride);
        break;
      case 1:
        for (size_t i = 0; i < stride; i += 4) {
          for (size_t c = 0; c < 4; ++c) row[i + c] = left[c] = static_cast<uint8_t>(in[i + c] + left[c]);
        }
        break;
      case 2:
        for (size_t i = 0; i < stride; ++i) row[i] = static_cast<uint8_t>(in[i] + up[i]);
        break;
      case 3:
        for (size_t i = 0; i < stride; i += 4) {
          for (size_t c = 0; c < 4; ++c) {
            row[i + c] = left[c] = static_cast<uint8_t>(in[i + c] + ((left[c] + up[i + c]) >> 1));
          }
        }
        break;
      case 4:
        for (size_t i = 0; i < stride; i += 4) {
          for (size_t c = 0; c < 4; ++c) {
            const uint8_t above = up[i + c];
            row[i + c] = left[c] = static_cast<uint8_t>(in[i + c] + paethPredictor(left[c], above, upLeft[c]));
            upLeft[c] = above;
          }
        }
        break;
      default:
        return std::nullopt;
    }
    up = row;
  }
  r.pixels.resize(stride * height);
  return r;
}

Result<Raster> decodePng(std::string_view data, const Header& h) {
  const auto width = static_cast<png_uint_32>(h.width), height = static_cast<png_uint_32>(h.height);
  PngReadState st{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0, {}};
  // The pixel data of the usual file is inflated by libdeflate, about twice as fast as
  // zlib under libpng. Whatever that path does not take in full is read by libpng from
  // the start, so every error, and every file libpng takes with a warning, stays libpng's.
  if (const size_t at = plainRGBAPixelData(&st, width, height); at != 0) {
    if (auto r = inflatePlainRGBA(data, at, width, height)) return std::move(*r);
  }
  st = PngReadState{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0, {}};
  Raster r(static_cast<int>(h.width), static_cast<int>(h.height));
  if (!decodePngRows(&st, width, height, r.pixels.data(), r.stride)) return fail(fmt::format("png: {}", st.error));
  return r;
}

Result<Raster> decodeJpeg(std::string_view data, const Header& h) {
  Raster r(static_cast<int>(h.width), static_cast<int>(h.height));
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return fail("jpeg: cannot start the decoder");
  int rc = tjDecompress2(tj, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()),
                         r.pixels.data(), r.width, static_cast<int>(r.stride), r.height, TJPF_RGBA, 0);
  // A warning (extraneous bytes, a short scan) still leaves the decoded picture.
  bool fatal = rc != 0 && tjGetErrorCode(tj) != TJERR_WARNING;
  std::string err = fatal ? std::string(tjGetErrorStr2(tj)) : "";
  tjDestroy(tj);
  if (fatal) return fail("jpeg: " + err);
  return r;
}

}  // namespace

Raster::Raster(int w, int h)
    : width(std::max(w, 0)),
      height(std::max(h, 0)),
      stride(static_cast<size_t>(std::max(w, 0)) * 4),
      pixels(stride * static_cast<size_t>(std::max(h, 0))) {}

Result<Header> readHeader(std::string_view data) {
  if (data.substr(0, 8) == kPngSignature) return readPngHeader(data);
  if (data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xD8) {
    return readJpegHeader(data);
  }
  return fail("image: unknown format");
}

Result<Raster> decodeBounded(std::string_view data, int64_t largestSide) {
  auto h = readHeader(data);
  if (!h) return std::unexpected(h.error());
  if (h->width <= 0 || h->height <= 0 || h->width > largestSide || h->height > largestSide) {
    return fail(fmt::format("the image is {}x{} pixels, more than {} on a side", h->width, h->height, largestSide));
  }
  return h->format == "png" ? decodePng(data, *h) : decodeJpeg(data, *h);
}

namespace {

// No exception may cross libpng's C frames: a failed append becomes a libpng error.
void pngWriteFn(png_structp png, png_bytep data, png_size_t n) {
  bool appended = true;
  try {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
  } catch (...) {
    appended = false;
  }
  if (!appended) png_error(png, "out of memory");
}
void pngFlushFn(png_structp) {}

}  // namespace

namespace {

struct PngWriteSettings {
  int filters;
  int zlibLevel;
  int zlibStrategy;  // -1: libpng's choice
};

// Rows come from nextRow, top first; a null row stops the encode with "png: the pixel rows
// stopped". nextRow runs in this frame between libpng's calls, never inside them.
Result<std::string> encodePNGFrom(int width, int height, PngWriteSettings settings,
                                  const std::function<const uint8_t*()>& nextRow) {
  if (width <= 0 || height <= 0) return fail("png: cannot encode an empty image");
  PngReadState errors{};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors, pngErrorFn, pngWarningFn);
  if (png == nullptr) return fail("png: cannot start the encoder");
  png_infop info = png_create_info_struct(png);
  std::string out;
  out.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 2);
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return fail("png: " + std::string(errors.error[0] != '\0' ? errors.error : "encoding failed"));
  }
  png_set_write_fn(png, &out, pngWriteFn, pngFlushFn);
  png_set_compression_level(png, settings.zlibLevel);
  if (settings.zlibStrategy >= 0) png_set_compression_strategy(png, settings.zlibStrategy);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, settings.filters);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGBA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = nextRow();
    if (row == nullptr) {
      png_destroy_write_struct(&png, &info);
      return fail("png: the pixel rows stopped");
    }
    png_write_row(png, const_cast<png_bytep>(row));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

Result<std::string> encodePNG(const Raster& raster, int zlibLevel) {
  int y = 0;
  return encodePNGFrom(raster.width, raster.height, {PNG_ALL_FILTERS, std::clamp(zlibLevel, 1, 9), -1},
                       [&] { return raster.pixels.data() + static_cast<size_t>(y++) * raster.stride; });
}

Result<std::string> encodePNGRows(int width, int height, const std::function<bool(uint8_t* row)>& row) {
  std::vector<uint8_t> buffer(static_cast<size_t>(std::max(width, 0)) * 4);
  // Each row filtered as "up" or "Paeth", whichever leaves it smaller, then only runs
  // matched: on rendered scenes and interfaces that is smaller than zlib's default level
  // over unfiltered rows, and several times faster than either with every filter tried.
  return encodePNGFrom(width, height, {PNG_FILTER_UP | PNG_FILTER_PAETH, 1, Z_RLE},
                       [&]() -> const uint8_t* { return row(buffer.data()) ? buffer.data() : nullptr; });
}

Result<std::string> encodePNG(const Raster& raster) {
  if (raster.width <= 0 || raster.height <= 0) return fail("png: cannot encode an empty image");
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(raster.width);
  img.height = static_cast<png_uint_32>(raster.height);
  img.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(img);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, raster.pixels.data(),
                                 static_cast<png_int_32>(raster.stride), nullptr)) {
    std::string err = img.message;
    png_image_free(&img);
    return fail("png: " + err);
  }
  out.resize(size);
  out.shrink_to_fit();
  return out;
}

Result<std::string> encodeJPEG(const Raster& raster, int quality) {
  if (raster.width <= 0 || raster.height <= 0) return fail("jpeg: cannot encode an empty image");
  tjhandle tj = tjInitCompress();
  if (tj == nullptr) return fail("jpeg: cannot start the encoder");
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, raster.pixels.data(), raster.width, static_cast<int>(raster.stride), raster.height, TJPF_RGBA,
                       &buf, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0);
  std::string err = rc != 0 ? std::string(tjGetErrorStr2(tj)) : "";
  tjDestroy(tj);
  if (rc != 0) {
    tjFree(buf);
    return fail("jpeg: " + err);
  }
  std::string out(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  return out;
}

}  // namespace kavrino::base::image
