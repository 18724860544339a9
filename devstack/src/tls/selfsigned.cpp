#include "tls/selfsigned.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <memory>

namespace devstack {
namespace {

struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter>;
using Cert = std::unique_ptr<X509, Deleter>;
using File = std::unique_ptr<FILE, Deleter>;

constexpr long kDay = 86400;

bool fail(const char* what) {
  unsigned long e = ERR_get_error();
  std::fprintf(stderr, "kelvane-devstack: TLS: %s%s%s\n", what, e ? ": " : "",
               e ? ERR_error_string(e, nullptr) : "");
  return false;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

Key new_key() { return Key(EVP_EC_gen("P-256")); }

Key read_key(const std::string& path) {
  File f(std::fopen(path.c_str(), "r"));
  return Key(f ? PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

Cert read_cert(const std::string& path) {
  File f(std::fopen(path.c_str(), "r"));
  return Cert(f ? PEM_read_X509(f.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool write_key(const std::string& path, EVP_PKEY* key) {
  mode_t old = umask(077);  // private keys are for this user only
  File f(std::fopen(path.c_str(), "w"));
  umask(old);
  return f && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

bool write_cert(const std::string& path, X509* cert) {
  File f(std::fopen(path.c_str(), "w"));
  return f && PEM_write_X509(f.get(), cert) == 1;
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long days,
               bool ca) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Kelvane devstack"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = add_ext(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
         add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Whether a certificate stays valid for at least another month.
bool fresh(X509* cert) {
  time_t limit = std::time(nullptr) + 30 * kDay;
  return cert && X509_cmp_time(X509_get0_notAfter(cert), &limit) > 0;
}

}  // namespace

std::optional<TlsFiles> ensure_tls_files(const std::string& data_dir) {
  std::string dir = data_dir + "/tls";
  mkdir(dir.c_str(), 0700);
  TlsFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  std::string ca_key_path = dir + "/ca.key";

  Key ca_key = read_key(ca_key_path);
  Cert ca = read_cert(files.ca_cert);
  if (!ca_key || !ca || !fresh(ca.get())) {
    ca_key = new_key();
    if (!ca_key) return fail("cannot make a key"), std::nullopt;
    ca = make_cert(ca_key.get(), "Kelvane devstack development CA", nullptr, ca_key.get(), 3650, true);
    if (!ca || !write_key(ca_key_path, ca_key.get()) || !write_cert(files.ca_cert, ca.get())) {
      return fail("cannot write the CA"), std::nullopt;
    }
    std::remove(files.server_cert.c_str());  // signed by the old CA
  }
  Cert server = read_cert(files.server_cert);
  bool server_ok = server && fresh(server.get()) && exists(files.server_key) &&
                   X509_verify(server.get(), X509_get0_pubkey(ca.get())) == 1;
  if (!server_ok) {
    Key key = new_key();
    if (!key) return fail("cannot make a key"), std::nullopt;
    server = make_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), 365, false);
    if (!server || !write_key(files.server_key, key.get()) || !write_cert(files.server_cert, server.get())) {
      return fail("cannot write the server certificate"), std::nullopt;
    }
  }
  return files;
}

}  // namespace devstack
