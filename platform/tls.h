// TLS for the Linux transport: OpenSSL's libssl, loaded with dlopen on the
// first https exchange (commands that never talk to the manager, and
// plain-http managers on loopback, never load it). The library's name is
// the SONAME of the libssl the build was configured with.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <signal.h>

#include <string>

namespace holt {

// The entry points of libssl and libcrypto the transport uses, resolved
// from the loaded library (dlsym on its handle also finds libcrypto, its
// dependency). The OpenSSL headers give the types only.
struct sslAPI {
  decltype(&::TLS_client_method) client_method = nullptr;
  decltype(&::SSL_CTX_new) ctx_new = nullptr;
  decltype(&::SSL_CTX_free) ctx_free = nullptr;
  decltype(&::SSL_CTX_set_default_verify_paths) ctx_default_verify_paths = nullptr;
  decltype(&::SSL_CTX_set_verify) ctx_set_verify = nullptr;
  decltype(&::SSL_CTX_set_options) ctx_set_options = nullptr;
  decltype(&::SSL_CTX_ctrl) ctx_ctrl = nullptr;
  decltype(&::SSL_new) ssl_new = nullptr;
  decltype(&::SSL_free) ssl_free = nullptr;
  decltype(&::SSL_set_fd) set_fd = nullptr;
  decltype(&::SSL_ctrl) ssl_ctrl = nullptr;
  decltype(&::SSL_set1_host) set1_host = nullptr;
  decltype(&::SSL_get0_param) get0_param = nullptr;
  decltype(&::X509_VERIFY_PARAM_set1_ip_asc) param_set1_ip_asc = nullptr;
  decltype(&::SSL_connect) connect = nullptr;
  decltype(&::SSL_read) read = nullptr;
  decltype(&::SSL_write) write = nullptr;
  decltype(&::SSL_get_error) get_error = nullptr;
  decltype(&::SSL_get_verify_result) get_verify_result = nullptr;
  decltype(&::X509_verify_cert_error_string) verify_error_string = nullptr;
  decltype(&::ERR_get_error) err_get = nullptr;
  decltype(&::ERR_peek_error) err_peek = nullptr;
  decltype(&::ERR_clear_error) err_clear = nullptr;
  decltype(&::ERR_error_string_n) err_string = nullptr;
};

// The loaded library and the one client context: the system's trusted
// roots (SSL_CERT_FILE and SSL_CERT_DIR honoured), peer verification on,
// TLS 1.2 at least.
class tlsLibrary {
 public:
  // Loaded once per process, on the first call; a failure to load is kept
  // in error() for every later call.
  static const tlsLibrary& get();

  ~tlsLibrary();
  tlsLibrary(const tlsLibrary&) = delete;
  tlsLibrary& operator=(const tlsLibrary&) = delete;

  const sslAPI& api() const { return api_; }
  SSL_CTX* context() const { return ctx_; }
  // Why the library cannot serve, "" when it can.
  const std::string& error() const { return error_; }

  // The text of the oldest queued OpenSSL error, "unknown error" when none.
  std::string lastError() const;

  // "SSL certificate problem: REASON" for a failed verification, with how
  // to trust a private CA when the issuer is the problem.
  std::string verifyFailure(long result) const;

 private:
  tlsLibrary();
  std::string load();

  sslAPI api_;
  SSL_CTX* ctx_ = nullptr;
  std::string error_;
};

// SIGPIPE blocked for this thread while OpenSSL writes: TLS writes go
// through write(2), which raises it on a connection the peer has closed.
// One raised meanwhile is taken back before the mask is restored.
class sigpipeBlocked {
 public:
  sigpipeBlocked();
  ~sigpipeBlocked();
  sigpipeBlocked(const sigpipeBlocked&) = delete;
  sigpipeBlocked& operator=(const sigpipeBlocked&) = delete;

 private:
  sigset_t old_{};
  bool wasPending_ = false;
};

}  // namespace holt
