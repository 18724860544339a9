// Members, sign-in sessions and the tokens that carry them.
//
// A sign-in starts a session: a chain of refresh tokens, each usable once.
// Using one rotates it: the server marks it used and answers a new access
// token with the next refresh token of the chain. Using the token that was
// just rotated again within a short window (10 s by default: two requests
// racing, or an answer lost on the way) answers the same new pair; using any
// older token of the chain means the chain leaked, and revokes all of it.
// Only SHA-256 digests of refresh tokens are stored; the next token of a chain
// is derived from the previous one with the server secret, so the same pair
// can be answered again without keeping any token in the clear.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"

namespace devstack {

struct Member {
  std::string id, tag, email, created_at;
};

std::string hash_password(std::string_view password);
bool check_password(const std::string& hash, std::string_view password);

std::optional<Member> find_member_by_tag(Db& db, std::string_view tag);
std::optional<Member> find_member_by_email(Db& db, std::string_view email);
std::optional<Member> find_member_by_id(Db& db, std::string_view id);
// Creates the member's sign-in (not the profile); `id` empty gives a new one.
Member create_member(Db& db, const std::string& tag, const std::string& email, std::string_view password,
                     std::string id = {});
void set_password(Db& db, const std::string& member_id, std::string_view password);
// The member when tag (with or without a leading "@") and password match.
// Both check the password without holding the database lock (see DbUnlocked).
std::optional<Member> sign_in_with_tag(App& app, std::string_view tag, std::string_view password);
std::optional<Member> sign_in_with_email(App& app, std::string_view email, std::string_view password);

nlohmann::json user_json(const Member& m);
// A new session for the member: the token answer of the Auth service.
nlohmann::json start_session(App& app, const Member& m);
// Rotates a refresh token as described above; throws a 400 ApiError when the
// token is unknown, revoked or reused too late.
nlohmann::json refresh_session(App& app, const std::string& refresh_token);
void revoke_session(App& app, const std::string& session_id);

// Who sent a request. An empty uid is the anonymous caller (no bearer token,
// or the publishable key as the bearer).
struct Caller {
  std::string uid, email, session_id;
  bool signed_in() const { return !uid.empty(); }
};

enum class ErrorShape { Rest, Storage };

// Checks the API key and the bearer token; throws 401 for a wrong key and
// for a token that is malformed, not ours or expired.
Caller identify(const App& app, const httplib::Request& req, ErrorShape shape = ErrorShape::Rest);
// The member an access token names, if it is valid now and its session has
// not ended.
std::optional<Caller> caller_from_token(const App& app, std::string_view token);

}  // namespace devstack
