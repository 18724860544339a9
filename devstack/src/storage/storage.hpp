// Storage under /storage/v1: private buckets "screenshots", "avatars" and
// "workspace-logos" (upload with x-upsert, delete by prefixes, signed links
// that expire) and the public bucket "downloads" (latest.json and the
// installers), which the HTTPS listener serves too. Objects live in the
// database; an object name is checked (no empty, "." or ".." segments, no
// backslash or control characters) but never becomes a file path.
#pragma once

#include <optional>
#include <string>

#include "http/router.hpp"

namespace devstack {

void add_storage_routes(App& app, Router& router);
// Only the public-object reads, for the HTTPS listener.
void add_public_object_routes(App& app, Router& router);

bool is_bucket(const std::string& bucket);
bool valid_object_name(const std::string& name);
// Stores (or replaces) an object without any ownership check.
void store_object(Db& db, const std::string& bucket, const std::string& name, const std::string& content_type,
                  const std::string& bytes, const std::string& owner);
// A signed link below "/storage/v1" to an object, valid for `seconds`.
std::string signed_path(const App& app, const std::string& bucket, const std::string& name, int64_t seconds);

}  // namespace devstack
