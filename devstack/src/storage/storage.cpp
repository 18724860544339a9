#include "storage/storage.hpp"

#include <algorithm>
#include <vector>

#include "auth/accounts.hpp"
#include "auth/jwt.hpp"
#include "db/schema.hpp"
#include "db/values.hpp"
#include "http/errors.hpp"
#include "lib/json_depth.hpp"
#include "util/time.hpp"

namespace devstack {
namespace {

using nlohmann::json;

constexpr int64_t kMaxSignedSeconds = 10LL * 365 * 86400;

std::string first_segment(const std::string& name) { return name.substr(0, name.find('/')); }

// The member who uploaded an object; empty when there is none or no such object.
std::string object_owner(Db& db, const std::string& bucket, const std::string& name) {
  auto rows = db.query("SELECT owner FROM storage_objects WHERE bucket = :b AND name = :n",
                       {{":b", bucket}, {":n", name}});
  return rows.empty() || is_null(rows.at(0, "owner")) ? std::string() : as_text(rows.at(0, "owner"));
}

bool owns_live_block(Db& db, const std::string& uid, const std::string& block) {
  auto rows = db.query("SELECT workspace_id FROM activity_blocks WHERE id = :b AND user_id = :uid",
                       {{":b", block}, {":uid", uid}});
  return !rows.empty() && is_workspace_member(db, uid, as_text(rows.at(0, "workspace_id")));
}

// Who may read and write which objects. The first folder of an object's name
// says whose it is: a block id for screenshots, a member id for avatars, a
// workspace id for workspace logos. An object is reached only together with
// the member who uploaded it, so an id that comes back (a block or workspace
// deleted and made again by someone else) hands over none of the files left
// under it.
bool may_read(Db& db, const std::string& uid, const std::string& bucket, const std::string& name) {
  if (bucket == "downloads") return true;
  if (uid.empty()) return false;
  std::string folder = first_segment(name);
  if (bucket == "screenshots")
    return object_owner(db, bucket, name) == uid && owns_live_block(db, uid, folder);
  if (bucket == "avatars") return true;  // profile photos are shown to any signed-in member
  if (bucket == "workspace-logos") {
    return is_workspace_member(db, uid, folder) &&
           !db.query("SELECT 1 FROM workspaces WHERE id = :ws AND owner_id = :o",
                     {{":ws", folder}, {":o", object_owner(db, bucket, name)}})
                .empty();
  }
  return false;
}

// Writing makes the caller the object's uploader; replacing or deleting an
// object someone else uploaded is refused.
bool may_write(Db& db, const std::string& uid, const std::string& bucket, const std::string& name) {
  if (uid.empty()) return false;
  std::string folder = first_segment(name), owner = object_owner(db, bucket, name);
  bool mine_or_new = owner.empty() || owner == uid;
  if (bucket == "screenshots") return mine_or_new && owns_live_block(db, uid, folder);
  if (bucket == "avatars") return folder == uid;
  if (bucket == "workspace-logos") return mine_or_new && is_workspace_owner(db, uid, folder);
  return false;  // downloads are published by the administrator only
}

// What each bucket takes, as the hosted buckets are set up: most bytes and
// the content types; downloads are the administrator's and unlimited.
struct BucketLimit {
  size_t bytes;
  std::vector<std::string> types;
};
const BucketLimit* bucket_limit(const std::string& bucket) {
  static const BucketLimit shots{5u << 20, {"image/jpeg"}};
  static const BucketLimit pictures{2u << 20, {"image/png", "image/jpeg", "image/webp", "image/gif"}};
  if (bucket == "screenshots") return &shots;
  if (bucket == "avatars" || bucket == "workspace-logos") return &pictures;
  return nullptr;
}

void check_limit(const std::string& bucket, const std::string& type, size_t size) {
  const BucketLimit* limit = bucket_limit(bucket);
  if (!limit) return;
  if (size > limit->bytes) {
    throw storage_error(413, "413", "Payload too large", "The object exceeded the maximum allowed size");
  }
  std::string bare = type.substr(0, type.find(';'));
  while (!bare.empty() && bare.back() == ' ') bare.pop_back();
  std::transform(bare.begin(), bare.end(), bare.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (std::find(limit->types.begin(), limit->types.end(), bare) == limit->types.end()) {
    throw storage_error(415, "415", "invalid_mime_type", "mime type " + bare + " is not supported");
  }
}

ApiError bucket_not_found() { return storage_error(404, "404", "Bucket not found", "Bucket not found"); }
ApiError object_not_found() { return storage_error(404, "404", "not_found", "Object not found"); }
ApiError bad_name() {
  return storage_error(400, "400", "InvalidKey", "Invalid key: the object name is not allowed");
}
ApiError unauthorized_rls() {
  return storage_error(403, "403", "Unauthorized", "new row violates row-level security policy");
}

void check_target(const std::string& bucket, const std::string& name) {
  if (!is_bucket(bucket)) throw bucket_not_found();
  if (!valid_object_name(name)) throw bad_name();
}

std::string percent_encode_path(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void send_object(Db& db, const std::string& bucket, const std::string& name, httplib::Response& res) {
  auto rows = db.query("SELECT content_type, data FROM storage_objects WHERE bucket = :b AND name = :n",
                       {{":b", bucket}, {":n", name}});
  if (rows.empty()) throw object_not_found();
  res.status = 200;
  res.set_content(as_text(rows.at(0, "data")), as_text(rows.at(0, "content_type")));
  res.set_header("Cache-Control", "no-cache");
}

void upload(App& app, const httplib::Request& req, httplib::Response& res, bool replace_always) {
  Caller caller = identify(app, req, ErrorShape::Storage);
  const std::string bucket = req.matches[1], name = req.matches[2];
  check_target(bucket, name);
  Db& db = *app.db;
  if (!may_write(db, caller.uid, bucket, name)) {
    if (!caller.signed_in()) throw storage_error(401, "401", "Unauthorized", "Sign in to upload");
    throw unauthorized_rls();
  }
  std::string bytes = req.body;
  std::string type = req.get_header_value("Content-Type");
  if (req.is_multipart_form_data() && !req.files.empty()) {
    bytes = req.files.begin()->second.content;
    type = req.files.begin()->second.content_type;
  }
  if (type.empty()) type = "application/octet-stream";
  check_limit(bucket, type, bytes.size());
  std::string upsert = req.get_header_value("x-upsert");
  bool exists = !db.query("SELECT 1 FROM storage_objects WHERE bucket = :b AND name = :n",
                          {{":b", bucket}, {":n", name}})
                     .empty();
  if (exists && !replace_always && upsert != "true") {
    throw storage_error(409, "409", "Duplicate", "The resource already exists");
  }
  store_object(db, bucket, name, type, bytes, caller.uid);
  send_json(res, 200, json{{"Key", bucket + "/" + name}, {"Id", new_uuid()}});
}

}  // namespace

bool is_bucket(const std::string& bucket) {
  return bucket == "screenshots" || bucket == "avatars" || bucket == "workspace-logos" ||
         bucket == "downloads";
}

bool valid_object_name(const std::string& name) {
  if (name.empty() || name.size() > 1024 || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string seg = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

void store_object(Db& db, const std::string& bucket, const std::string& name, const std::string& content_type,
                  const std::string& bytes, const std::string& owner) {
  std::string now = stored_timestamp(now_ms());
  db.run(
      "INSERT INTO storage_objects (bucket, name, content_type, data, owner, created_at, updated_at) "
      "VALUES (:b, :n, :t, :d, :o, :now, :now) "
      "ON CONFLICT (bucket, name) DO UPDATE SET content_type = excluded.content_type, data = excluded.data, "
      "owner = excluded.owner, updated_at = excluded.updated_at",
      {{":b", bucket},
       {":n", name},
       {":t", content_type},
       {":d", Blob{bytes}},
       {":o", owner.empty() ? Value(nullptr) : Value(owner)},
       {":now", now}});
}

std::string signed_path(const App& app, const std::string& bucket, const std::string& name, int64_t seconds) {
  // Rounded up to the next whole second, so a link lives at least as long as asked.
  int64_t now = now_ms();
  int64_t exp = (now + seconds * 1000 + 999) / 1000;
  std::string token =
      sign_jwt(json{{"url", bucket + "/" + name}, {"iat", now / 1000}, {"exp", exp}}, app.jwt_secret);
  return "/object/sign/" + bucket + "/" + percent_encode_path(name) + "?token=" + token;
}

void add_public_object_routes(App& app, Router& router) {
  router.get(R"(/storage/v1/object/public/([^/]+)/(.+))",
             [&app](const httplib::Request& req, httplib::Response& res) {
               const std::string bucket = req.matches[1], name = req.matches[2];
               check_target(bucket, name);
               if (bucket != "downloads") throw bucket_not_found();  // the others are private
               send_object(*app.db, bucket, name, res);
             });
}

void add_storage_routes(App& app, Router& router) {
  const std::string object = R"(/storage/v1/object/([^/]+)/(.+))";
  router.post(
      R"(/storage/v1/object/sign/([^/]+)/(.+))", [&app](const httplib::Request& req, httplib::Response& res) {
        Caller caller = identify(app, req, ErrorShape::Storage);
        const std::string bucket = req.matches[1], name = req.matches[2];
        check_target(bucket, name);
        json body = kelvane::parse_json_within_depth<json>(req.body);
        auto expires = body.is_object() ? body.find("expiresIn") : body.end();
        if (!body.is_object() || expires == body.end() || !expires->is_number_integer() ||
            expires->get<int64_t>() < 1 || expires->get<int64_t>() > kMaxSignedSeconds) {
          throw storage_error(400, "400", "InvalidRequest",
                              "expiresIn must be a whole number of seconds, at least 1");
        }
        if (!may_read(*app.db, caller.uid, bucket, name)) throw object_not_found();
        if (app.db
                ->query("SELECT 1 FROM storage_objects WHERE bucket = :b AND name = :n",
                        {{":b", bucket}, {":n", name}})
                .empty()) {
          throw object_not_found();
        }
        send_json(res, 200, json{{"signedURL", signed_path(app, bucket, name, expires->get<int64_t>())}});
      });

  router.get(R"(/storage/v1/object/sign/([^/]+)/(.+))",
             [&app](const httplib::Request& req, httplib::Response& res) {
               const std::string bucket = req.matches[1], name = req.matches[2];
               check_target(bucket, name);
               auto payload = verify_jwt(req.get_param_value("token"), app.jwt_secret);
               if (!payload || payload->value("url", "") != bucket + "/" + name) {
                 throw storage_error(400, "400", "InvalidJWT", "invalid signature");
               }
               auto exp = payload->find("exp");
               if (exp == payload->end() || !exp->is_number() || exp->get<int64_t>() <= now_ms() / 1000) {
                 throw storage_error(400, "400", "InvalidJWT", "jwt expired");
               }
               send_object(*app.db, bucket, name, res);
             });

  add_public_object_routes(app, router);

  auto read_with_token = [&app](const httplib::Request& req, httplib::Response& res) {
    Caller caller = identify(app, req, ErrorShape::Storage);
    const std::string bucket = req.matches[1], name = req.matches[2];
    check_target(bucket, name);
    if (!may_read(*app.db, caller.uid, bucket, name)) throw object_not_found();
    send_object(*app.db, bucket, name, res);
  };
  router.get(R"(/storage/v1/object/authenticated/([^/]+)/(.+))", read_with_token);
  router.get(object, read_with_token);

  router.post(object,
              [&app](const httplib::Request& req, httplib::Response& res) { upload(app, req, res, false); });
  router.put(object,
             [&app](const httplib::Request& req, httplib::Response& res) { upload(app, req, res, true); });

  auto remove = [&app](const Caller& caller, const std::string& bucket, const json& names) {
    json removed = json::array();
    for (const auto& n : names) {
      if (!n.is_string())
        throw storage_error(400, "400", "InvalidRequest", "prefixes must be a list of object names");
      std::string name = n.get<std::string>();
      if (!valid_object_name(name) || !may_write(*app.db, caller.uid, bucket, name)) continue;
      if (app.db->run("DELETE FROM storage_objects WHERE bucket = :b AND name = :n",
                      {{":b", bucket}, {":n", name}}) > 0) {
        removed.push_back(json{{"bucket_id", bucket}, {"name", name}});
      }
    }
    return removed;
  };
  router.del(R"(/storage/v1/object/([^/]+))", [&app, remove](const httplib::Request& req,
                                                             httplib::Response& res) {
    Caller caller = identify(app, req, ErrorShape::Storage);
    const std::string bucket = req.matches[1];
    if (!is_bucket(bucket)) throw bucket_not_found();
    json body = kelvane::parse_json_within_depth<json>(req.body);
    if (!body.is_object() || !body.contains("prefixes") || !body["prefixes"].is_array()) {
      throw storage_error(400, "400", "InvalidRequest", "the body must be {\"prefixes\": [object names]}");
    }
    send_json(res, 200, remove(caller, bucket, body["prefixes"]));
  });
  router.del(object, [&app, remove](const httplib::Request& req, httplib::Response& res) {
    Caller caller = identify(app, req, ErrorShape::Storage);
    const std::string bucket = req.matches[1], name = req.matches[2];
    check_target(bucket, name);
    if (remove(caller, bucket, json::array({name})).empty()) throw object_not_found();
    send_json(res, 200, json{{"message", "Successfully deleted"}});
  });
}

}  // namespace devstack
