// The embedded page: every file of the page is stored Brotli-compressed in a
// table generated at build time (tools/embed_assets.cpp) and decompressed per
// request. "/" and the start path serve /index.html, and a path that is not in
// the table is answered with /index.html too, so the page never sees an error
// page from its own origin.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvane::assets {

struct Asset {
  std::string_view path;          // "/index.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  const unsigned char* data;      // Brotli stream
  std::size_t size;
  std::size_t original_size;
};

// The generated table of this build.
std::span<const Asset> embedded();

// The asset that answers a request path (query and fragment already removed):
// "/" and "/index.html" give index.html, a known path its file, anything else
// index.html. Null only when the table has no index.html.
const Asset* resolve(std::span<const Asset> table, std::string_view request_path);

// Decompresses one asset; nullopt when the stream is damaged.
std::optional<std::string> decompress(const Asset& asset);

// Content type by file name, as the build step assigns it.
std::string_view content_type_for(std::string_view path);

}  // namespace kelvane::assets
