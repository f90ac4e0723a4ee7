/*
 * Builds a two-level certificate chain with OpenSSL and writes it as PEM files. write_test_ca
 * checks the requested names, makes a self-signed CA, then a server certificate signed with the CA
 * key, and stores the results through write_pem. make_cert produces both kinds of certificate,
 * with CertSpec choosing the extensions. OpenSSL objects sit in unique_ptrs with small deleters so
 * that early error returns release them, and failures travel back as text from openssl_error.
 */
#include "tests/support/devcloud/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <system_error>

namespace kavrel::devcloud::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct CertFree {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Takes the oldest queued OpenSSL error, then empties the queue so that a later failure does not
// report a stale entry. With an empty queue the result is just `what`.
std::string openssl_error(std::string_view what) {
  std::string out(what);
  if (const unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out += ": ";
    out += buf;
  }
  ERR_clear_error();
  return out;
}

std::expected<Key, std::string> make_key() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return std::unexpected(openssl_error("key generation failed"));
  return key;
}

bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // "hash" and "keyid:always" are computed from these certificates, so the context needs both
  // subject and issuer; for the CA they are the same object.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added.
  X509_EXTENSION_free(ext);
  return ok;
}

struct CertSpec {
  std::string common_name;
  bool ca = false;
  std::string subject_alt_names;  // conf syntax, e.g. "DNS:localhost,IP:127.0.0.1"
  int valid_days = 2;
};

// Signs a certificate for `key`; a null issuer makes it self-signed.
std::expected<Cert, std::string> make_cert(EVP_PKEY* key, const CertSpec& spec, X509* issuer, EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new failed"));
  std::unique_ptr<BIGNUM, BnFree> serial(BN_new());
  // 63 random bits keep the serial non-negative and within eight bytes; the value is written
  // straight into the certificate's own serial field.
  if (!serial || BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return std::unexpected(openssl_error("serial number"));
  }
  X509_set_version(cert.get(), X509_VERSION_3);
  // Valid from an hour ago, so clock skew between processes does not matter.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Counted from now: 2 days gives 172800 seconds, so the whole window is 49 hours.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(spec.valid_days) * 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kavrel tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
  // A self-signed certificate copies its own subject as issuer, which is why the subject entries
  // must be added first.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));

  // Hashes the public key set above. The authority key identifier of a server certificate is taken
  // from this extension of the CA, so the CA needs it too.
  bool ok = add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (spec.ca) {
    // pathlen:0 lets this CA sign server certificates but no further CA.
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
         add_extension(cert.get(), signer, NID_subject_alt_name, spec.subject_alt_names);
  }
  if (!ok) return std::unexpected(openssl_error("certificate extensions for " + spec.common_name));
  // Signing comes last because the signature covers the fields and extensions set so far.
  // X509_sign returns the signature size, 0 on failure.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("signing " + spec.common_name));
  }
  return cert;
}

std::expected<void, std::string> write_pem(const std::filesystem::path& path, std::initializer_list<X509*> certs,
                                           EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_file(path.c_str(), "w"));
  if (!bio) return std::unexpected(openssl_error("cannot create " + path.string()));
  if (key != nullptr) {
    // Private: restrict before the key is written.
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
    if (ec) return std::unexpected(path.string() + ": " + ec.message());
    if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      return std::unexpected(openssl_error("cannot write " + path.string()));
    }
  }
  for (X509* c : certs) {
    if (PEM_write_bio_X509(bio.get(), c) != 1) return std::unexpected(openssl_error("cannot write " + path.string()));
  }
  // Brings out write errors still hidden by buffering; the deleter would drop them.
  if (BIO_flush(bio.get()) != 1) return std::unexpected(openssl_error("cannot write " + path.string()));
  return {};
}

}  // namespace

std::expected<TestCaFiles, std::string> write_test_ca(const std::filesystem::path& dir, const TestCaOptions& options) {
  std::string san;
  for (const auto& n : options.dns_names) {
    if (n.empty() || n.find_first_of(", \t\r\n") != std::string::npos) {
      return std::unexpected("unusable DNS name \"" + n + "\"");
    }
    san += (san.empty() ? "DNS:" : ",DNS:") + n;
  }
  for (const auto& ip : options.ip_addresses) {
    if (ip.empty() || ip.find_first_of(", \t\r\n") != std::string::npos) {
      return std::unexpected("unusable IP address \"" + ip + "\"");
    }
    san += (san.empty() ? "IP:" : ",IP:") + ip;
  }
  // Also guarantees that ip_addresses.front() below has an element when there are no DNS names.
  if (san.empty()) return std::unexpected("the server certificate needs at least one name");

  auto ca_key = make_key();
  if (!ca_key) return std::unexpected(ca_key.error());
  auto ca = make_cert(ca_key->get(), CertSpec{options.ca_name, true, {}, options.valid_days}, nullptr, nullptr);
  if (!ca) return std::unexpected(ca.error());

  auto server_key = make_key();
  if (!server_key) return std::unexpected(server_key.error());
  const std::string cn = options.dns_names.empty() ? options.ip_addresses.front() : options.dns_names.front();
  auto server = make_cert(server_key->get(), CertSpec{cn, false, san, options.valid_days}, ca->get(), ca_key->get());
  if (!server) return std::unexpected(server.error());

  // `dir` must exist already. The CA key goes into none of these files and is freed on return, so
  // this CA cannot sign anything afterwards. A failed write leaves the earlier files in place.
  TestCaFiles files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  if (auto w = write_pem(files.ca_cert, {ca->get()}, nullptr); !w) return std::unexpected(w.error());
  if (auto w = write_pem(files.server_cert, {server->get(), ca->get()}, nullptr); !w) return std::unexpected(w.error());
  if (auto w = write_pem(files.server_key, {}, server_key->get()); !w) return std::unexpected(w.error());
  return files;
}

}  // namespace kavrel::devcloud::testing
