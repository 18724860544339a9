#include "auth/accounts.hpp"

#include <sodium.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <semaphore>
#include <thread>

#include "auth/jwt.hpp"
#include "db/values.hpp"
#include "http/errors.hpp"
#include "http/router.hpp"
#include "util/time.hpp"

namespace devstack {
namespace {

using nlohmann::json;

// Argon2id at the commonly recommended floor (2 passes, 19 MiB): strong
// enough for stored hashes, quick enough for tests that sign in often.
constexpr unsigned long long kOpsLimit = 2;
constexpr size_t kMemLimit = 19u * 1024u * 1024u;

std::optional<Member> member_where(Db& db, const char* where, std::string_view value) {
  auto rows = db.query(std::string("SELECT id, tag, email, created_at FROM auth_users WHERE ") + where,
                       {{":v", std::string(value)}});
  if (rows.empty()) return std::nullopt;
  return Member{as_text(rows.at(0, "id")), as_text(rows.at(0, "tag")), as_text(rows.at(0, "email")),
                as_text(rows.at(0, "created_at"))};
}

std::string child_token(const App& app, const std::string& parent) {
  return base64url(hmac_sha256(app.jwt_secret, "refresh-chain:" + parent));
}

std::string access_token(const App& app, const Member& m, const std::string& session_id, int64_t iat,
                         int64_t exp) {
  return sign_jwt(json{{"aud", "authenticated"},
                       {"exp", exp},
                       {"iat", iat},
                       {"iss", app.api_base + "/auth/v1"},
                       {"sub", m.id},
                       {"email", m.email},
                       {"role", "authenticated"},
                       {"aal", "aal1"},
                       {"session_id", session_id},
                       {"is_anonymous", false},
                       {"user_metadata", json{{"tag", m.tag}}}},
                  app.jwt_secret);
}

json token_answer(const App& app, const Member& m, const std::string& session_id, const std::string& refresh,
                  int64_t iat, int64_t exp) {
  int64_t now_s = now_ms() / 1000;
  return json{{"access_token", access_token(app, m, session_id, iat, exp)},
              {"token_type", "bearer"},
              {"expires_in", std::max<int64_t>(0, exp - now_s)},
              {"expires_at", exp},
              {"refresh_token", refresh},
              {"user", user_json(m)}};
}

void store_token(Db& db, const std::string& token, const std::string& parent_hash,
                 const std::string& session_id, const std::string& user_id, int64_t iat, int64_t exp) {
  db.run(
      "INSERT INTO auth_refresh_tokens (token_hash, parent_hash, session_id, user_id, revoked, access_iat, "
      "access_exp) "
      "VALUES (:h, :p, :s, :u, 0, :iat, :exp)",
      {{":h", sha256_base64url(token)},
       {":p", parent_hash.empty() ? Value(nullptr) : Value(parent_hash)},
       {":s", session_id},
       {":u", user_id},
       {":iat", iat},
       {":exp", exp}});
}

ApiError already_used() {
  return auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
}

ApiError unauthorized(ErrorShape shape, const std::string& message) {
  if (shape == ErrorShape::Storage) return storage_error(401, "401", "Unauthorized", message);
  return rest_error(401, "PGRST301", message);
}

}  // namespace

std::string hash_password(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kOpsLimit, kMemLimit,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("password hashing ran out of memory");
  }
  return out;
}

bool check_password(const std::string& hash, std::string_view password) {
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::optional<Member> find_member_by_tag(Db& db, std::string_view tag) {
  return member_where(db, "tag = :v", tag);
}
std::optional<Member> find_member_by_email(Db& db, std::string_view email) {
  return member_where(db, "email = :v", email);
}
std::optional<Member> find_member_by_id(Db& db, std::string_view id) {
  return member_where(db, "id = :v", id);
}

Member create_member(Db& db, const std::string& tag, const std::string& email, std::string_view password,
                     std::string id) {
  if (id.empty()) id = new_uuid();
  Member m{id, tag, email, stored_timestamp(now_ms())};
  db.run(
      "INSERT INTO auth_users (id, tag, email, password_hash, created_at) VALUES (:id, :tag, :email, :pw, "
      ":at)",
      {{":id", m.id},
       {":tag", m.tag},
       {":email", m.email},
       {":pw", hash_password(password)},
       {":at", m.created_at}});
  return m;
}

void set_password(Db& db, const std::string& member_id, std::string_view password) {
  db.run("UPDATE auth_users SET password_hash = :pw WHERE id = :id",
         {{":pw", hash_password(password)}, {":id", member_id}});
}

namespace {

// Each password check takes 19 MiB and all of a core for tens of
// milliseconds: a burst of sign-ins takes turns, a few at a time, instead of
// crowding out every other request and the memory.
class HashingSlot {
 public:
  HashingSlot() { slots().acquire(); }
  ~HashingSlot() { slots().release(); }

 private:
  static std::counting_semaphore<>& slots() {
    static std::counting_semaphore<> s(std::max(2u, std::thread::hardware_concurrency()));
    return s;
  }
};

// Checks the password against the member's stored hash. Argon2 runs without
// the database lock, so sign-ins don't hold up other requests, and an
// unknown member costs the same work as a known one (a fixed hash is
// checked), so the answer time does not tell which accounts exist. Tests
// that need a sign-in to stay in its check lengthen it with a setting.
std::optional<Member> check_sign_in(App& app, std::optional<Member> m, std::string_view password) {
  Db& db = *app.db;
  const int64_t extra_ms = app.settings().password_check_ms;
  std::string hash;
  if (m) {
    auto rows = db.query("SELECT password_hash FROM auth_users WHERE id = :v", {{":v", m->id}});
    if (!rows.empty()) hash = as_text(rows.at(0, "password_hash"));
  }
  bool matches;
  {
    DbUnlocked unlocked;
    HashingSlot slot;
    static const std::string dummy = hash_password("not a password of anyone");
    matches = check_password(hash.empty() ? dummy : hash, password) && !hash.empty();
    if (extra_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(extra_ms));
  }
  // The member may have gone while the lock was free.
  if (!matches || !find_member_by_id(db, m->id)) return std::nullopt;
  return m;
}

}  // namespace

std::optional<Member> sign_in_with_tag(App& app, std::string_view tag, std::string_view password) {
  while (!tag.empty() && tag.front() == '@') tag.remove_prefix(1);
  return check_sign_in(app, find_member_by_tag(*app.db, tag), password);
}

std::optional<Member> sign_in_with_email(App& app, std::string_view email, std::string_view password) {
  return check_sign_in(app, find_member_by_email(*app.db, email), password);
}

json user_json(const Member& m) {
  return json{{"id", m.id},
              {"aud", "authenticated"},
              {"role", "authenticated"},
              {"email", m.email},
              {"app_metadata", json{{"provider", "email"}, {"providers", json::array({"email"})}}},
              {"user_metadata", json{{"tag", m.tag}}},
              {"created_at", shown_timestamp(m.created_at)}};
}

json start_session(App& app, const Member& m) {
  Db& db = *app.db;
  std::string session_id = new_uuid();
  std::string token = random_token(32);
  int64_t iat = now_ms() / 1000;
  int64_t exp = iat + app.settings().access_token_lifetime;
  Transaction tx(db);
  db.run("INSERT INTO auth_sessions (id, user_id, revoked, created_at) VALUES (:id, :u, 0, :at)",
         {{":id", session_id}, {":u", m.id}, {":at", stored_timestamp(now_ms())}});
  store_token(db, token, "", session_id, m.id, iat, exp);
  tx.commit();
  return token_answer(app, m, session_id, token, iat, exp);
}

json refresh_session(App& app, const std::string& token) {
  if (token.empty()) throw auth_error(400, "validation_failed", "Refresh token is required");
  Db& db = *app.db;
  const std::string hash = sha256_base64url(token);
  Transaction tx(db);
  auto row = db.query("SELECT * FROM auth_refresh_tokens WHERE token_hash = :h", {{":h", hash}});
  if (row.empty())
    throw auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
  const std::string session_id = as_text(row.at(0, "session_id"));
  auto session = db.query("SELECT revoked FROM auth_sessions WHERE id = :s", {{":s", session_id}});
  if (session.empty() || as_int(session.at(0, "revoked")) != 0) throw already_used();
  auto member = find_member_by_id(db, as_text(row.at(0, "user_id")));
  if (!member) throw auth_error(400, "user_not_found", "User from refresh token not found");

  const int64_t now = now_ms();
  const std::string next = child_token(app, token);
  if (as_int(row.at(0, "revoked")) == 0) {
    db.run("UPDATE auth_refresh_tokens SET revoked = 1, rotated_at_ms = :now WHERE token_hash = :h",
           {{":now", now}, {":h", hash}});
    int64_t iat = now / 1000;
    int64_t exp = iat + app.settings().access_token_lifetime;
    store_token(db, next, hash, session_id, member->id, iat, exp);
    tx.commit();
    return token_answer(app, *member, session_id, next, iat, exp);
  }
  // A used token: only the one rotated just now, whose successor is still
  // unused, may answer again, and with that same successor.
  auto child = db.query("SELECT * FROM auth_refresh_tokens WHERE parent_hash = :h", {{":h", hash}});
  bool recent = !is_null(row.at(0, "rotated_at_ms")) &&
                now - as_int(row.at(0, "rotated_at_ms")) <= app.settings().refresh_reuse_ms;
  if (recent && !child.empty() && as_int(child.at(0, "revoked")) == 0 &&
      as_text(child.at(0, "token_hash")) == sha256_base64url(next)) {
    tx.commit();
    return token_answer(app, *member, session_id, next, as_int(child.at(0, "access_iat")),
                        as_int(child.at(0, "access_exp")));
  }
  db.run("UPDATE auth_sessions SET revoked = 1 WHERE id = :s", {{":s", session_id}});
  db.run("UPDATE auth_refresh_tokens SET revoked = 1 WHERE session_id = :s", {{":s", session_id}});
  tx.commit();
  throw already_used();
}

void revoke_session(App& app, const std::string& session_id) {
  app.db->run("UPDATE auth_sessions SET revoked = 1 WHERE id = :s", {{":s", session_id}});
  app.db->run("UPDATE auth_refresh_tokens SET revoked = 1 WHERE session_id = :s", {{":s", session_id}});
}

std::optional<Caller> caller_from_token(const App& app, std::string_view token) {
  auto payload = verify_jwt(token, app.jwt_secret);
  if (!payload) return std::nullopt;
  auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number() || exp->get<int64_t>() <= now_ms() / 1000)
    return std::nullopt;
  if (payload->value("role", "") != "authenticated") return std::nullopt;
  std::string sub = payload->value("sub", "");
  if (!is_uuid(sub)) return std::nullopt;
  // A token lives only as long as its session: sign-out and a revoked
  // refresh chain end it before its expiry.
  std::string session_id = payload->value("session_id", "");
  if (app.db
          ->query("SELECT 1 FROM auth_sessions WHERE id = :s AND user_id = :u AND revoked = 0",
                  {{":s", session_id}, {":u", sub}})
          .empty())
    return std::nullopt;
  return Caller{sub, payload->value("email", ""), session_id};
}

Caller identify(const App& app, const httplib::Request& req, ErrorShape shape) {
  require_apikey(app, req);
  std::string auth = req.get_header_value("Authorization");
  if (auth.empty()) return Caller{};
  if (auth.size() < 7 || strncasecmp(auth.c_str(), "Bearer ", 7) != 0) {
    throw unauthorized(shape, "Authorization must be a Bearer token");
  }
  std::string token = auth.substr(7);
  if (token == app.options.publishable_key) return Caller{};
  auto payload = verify_jwt(token, app.jwt_secret);
  if (!payload) throw unauthorized(shape, "JWT could not be decoded or its signature is invalid");
  auto exp = payload->find("exp");
  if (exp == payload->end() || !exp->is_number() || exp->get<int64_t>() <= now_ms() / 1000) {
    throw unauthorized(shape, "JWT expired");
  }
  auto caller = caller_from_token(app, token);
  if (!caller) throw unauthorized(shape, "JWT is not a member's access token, or its session has ended");
  return *caller;
}

}  // namespace devstack
