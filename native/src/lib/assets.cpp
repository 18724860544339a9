#include "lib/assets.hpp"

#include <brotli/decode.h>

namespace kelvane::assets {

const Asset* resolve(std::span<const Asset> table, std::string_view request_path) {
  const Asset* index = nullptr;
  for (const Asset& a : table) {
    if (a.path == "/index.html") index = &a;
  }
  if (request_path.empty() || request_path == "/") return index;
  for (const Asset& a : table) {
    if (a.path == request_path) return &a;
  }
  return index;
}

std::optional<std::string> decompress(const Asset& asset) {
  std::string out(asset.original_size, '\0');
  size_t decoded = out.size();
  if (BrotliDecoderDecompress(asset.size, asset.data, &decoded, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.original_size) {
    return std::nullopt;
  }
  return out;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},   {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},            {".svg", "image/svg+xml"},
      {".png", "image/png"},                    {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},                 {".woff2", "font/woff2"},
      {".woff", "font/woff"},                   {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},                   {".txt", "text/plain; charset=utf-8"},
  };
  for (const Type& t : kTypes) {
    if (path.size() >= t.ext.size() && path.substr(path.size() - t.ext.size()) == t.ext) return t.mime;
  }
  return "application/octet-stream";
}

}  // namespace kelvane::assets
