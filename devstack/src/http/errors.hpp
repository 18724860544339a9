// Errors that end a request with a JSON answer. Handlers throw ApiError; the
// route wrapper catches it (and anything else) and writes the answer, so a bad
// request can never take the server down.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace devstack {

struct ApiError : std::exception {
  ApiError(int status, nlohmann::json body) : status(status), body(std::move(body)) {}
  const char* what() const noexcept override { return "api error"; }
  int status;
  nlohmann::json body;
};

// The error shape of the table API: {code, details, hint, message}.
inline ApiError rest_error(int status, std::string code, std::string message,
                           nlohmann::json details = nullptr, nlohmann::json hint = nullptr) {
  return ApiError(status, nlohmann::json{{"code", std::move(code)},
                                         {"details", std::move(details)},
                                         {"hint", std::move(hint)},
                                         {"message", std::move(message)}});
}

// The error shape of the storage API: {statusCode, error, message}.
inline ApiError storage_error(int status, const std::string& status_code, std::string error,
                              std::string message) {
  return ApiError(
      status, nlohmann::json{
                  {"statusCode", status_code}, {"error", std::move(error)}, {"message", std::move(message)}});
}

// The error shape of the auth API.
inline ApiError auth_error(int status, std::string error_code, std::string message) {
  return ApiError(status, nlohmann::json{{"code", status},
                                         {"error_code", error_code},
                                         {"msg", message},
                                         {"error", status == 400 ? "invalid_grant" : error_code},
                                         {"error_description", message}});
}

}  // namespace devstack
