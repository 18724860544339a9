// The HTTPS listener's certificates: a development CA and a server
// certificate for 127.0.0.1 and localhost signed by it, made on first use in
// <data>/tls and reused afterwards (the server certificate is renewed when it
// nears its end). Clients trust the CA file, whose path devstack prints.
#pragma once

#include <optional>
#include <string>

namespace devstack {

struct TlsFiles {
  std::string ca_cert, server_cert, server_key;
};

// Creates what is missing; nullopt (with the reason on stderr) on failure.
std::optional<TlsFiles> ensure_tls_files(const std::string& data_dir);

}  // namespace devstack
