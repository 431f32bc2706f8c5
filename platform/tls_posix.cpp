/*
 * Loads libssl at run time, fills a table of its entry points and builds one client context from
 * them, and holds SIGPIPE back around writes. The first call of get() runs the constructor, which
 * keeps the result of load() as the error text, empty on success. The table has to be complete
 * before the context is made, and the error helpers call through it too. The signal guard shares
 * nothing with the library object and works by scope on the calling thread.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <type_traits>

#include "platform/tls.h"

#ifndef HOLT_LIBSSL_SONAME
#error "HOLT_LIBSSL_SONAME (the SONAME of the libssl to load) comes from the build"
#endif

namespace holt {

namespace {

constexpr const char* sslLibrary = HOLT_LIBSSL_SONAME;

}  // namespace

const tlsLibrary& tlsLibrary::get() {
  // Initialisation of a local static runs once even when several threads arrive together, so a
  // failed load is not tried again.
  static tlsLibrary t;
  return t;
}

tlsLibrary::tlsLibrary() { error_ = load(); }

tlsLibrary::~tlsLibrary() {
  // A context exists only once every symbol was found, so ctx_free is set whenever this runs.
  if (ctx_ != nullptr) api_.ctx_free(ctx_);
}

std::string tlsLibrary::load() {
  ::dlerror();
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of a connection; RTLD_LOCAL
  // keeps the library's symbols out of later global lookups. The handle is not closed, so the
  // pointers in the table stay valid.
  void* lib = ::dlopen(sslLibrary, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return std::string("load ") + sslLibrary + ": " + (why != nullptr ? why : "unknown error");
  }
  std::string missing;
  auto resolve = [&](auto& slot, const char* name) {
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr) {
      // Only the first missing name is kept for the message; the remaining lookups still run.
      if (missing.empty()) missing = name;
      return;
    }
    // POSIX guarantees that a data pointer from dlsym converts to the
    // function pointer it names.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(sym);
  };
  resolve(api_.client_method, "TLS_client_method");
  resolve(api_.ctx_new, "SSL_CTX_new");
  resolve(api_.ctx_free, "SSL_CTX_free");
  resolve(api_.ctx_default_verify_paths, "SSL_CTX_set_default_verify_paths");
  resolve(api_.ctx_set_verify, "SSL_CTX_set_verify");
  resolve(api_.ctx_set_options, "SSL_CTX_set_options");
  resolve(api_.ctx_ctrl, "SSL_CTX_ctrl");
  resolve(api_.ssl_new, "SSL_new");
  resolve(api_.ssl_free, "SSL_free");
  resolve(api_.set_fd, "SSL_set_fd");
  resolve(api_.ssl_ctrl, "SSL_ctrl");
  resolve(api_.set1_host, "SSL_set1_host");
  resolve(api_.get0_param, "SSL_get0_param");
  resolve(api_.param_set1_ip_asc, "X509_VERIFY_PARAM_set1_ip_asc");
  resolve(api_.connect, "SSL_connect");
  resolve(api_.read, "SSL_read");
  resolve(api_.write, "SSL_write");
  resolve(api_.get_error, "SSL_get_error");
  resolve(api_.get_verify_result, "SSL_get_verify_result");
  resolve(api_.verify_error_string, "X509_verify_cert_error_string");
  resolve(api_.err_get, "ERR_get_error");
  resolve(api_.err_peek, "ERR_peek_error");
  resolve(api_.err_clear, "ERR_clear_error");
  resolve(api_.err_string, "ERR_error_string_n");
  if (!missing.empty()) {
    api_ = sslAPI{};  // never half a table
    return std::string("load ") + sslLibrary + ": symbol " + missing + " not found";
  }
  ctx_ = api_.ctx_new(api_.client_method());
  if (ctx_ == nullptr) return "TLS: " + lastError();
  api_.ctx_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // On failure the context stays set until the destructor frees it, so error(), not context(),
  // tells whether the library can serve.
  if (api_.ctx_default_verify_paths(ctx_) != 1) return "TLS: trusted roots: " + lastError();
  // The headers offer the minimum version setter only as a macro over SSL_CTX_ctrl, hence the raw
  // control call.
  api_.ctx_ctrl(ctx_, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
  // A peer that closes without close_notify reads as an end of stream;
  // whether the reply was complete is decided by its HTTP framing.
  api_.ctx_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  return {};
}

std::string tlsLibrary::lastError() const {
  // ERR_get_error also removes the entry from this thread's queue, so a second call reports the
  // next one. Needs a filled table.
  unsigned long e = api_.err_get();
  if (e == 0) return "unknown error";
  char buf[256];
  api_.err_string(e, buf, sizeof buf);
  return buf;
}

std::string tlsLibrary::verifyFailure(long result) const {
  std::string text = std::string("SSL certificate problem: ") + api_.verify_error_string(result);
  // Other failures, such as an expired certificate, get the reason alone, since trusting another
  // CA would not cure them.
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      // The chain ends at a CA the system does not trust: a private one.
      text +=
          " (the manager's certificate is not from a CA this system trusts; to trust a private "
          "CA, set SSL_CERT_FILE to the file of its certificate)";
      break;
    default: break;
  }
  return text;
}

sigpipeBlocked::sigpipeBlocked() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Records a SIGPIPE that was already waiting, so that the destructor leaves it for its owner.
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe, &old_);
}

sigpipeBlocked::~sigpipeBlocked() {
  if (!wasPending_) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      const timespec zero{};
      // The zero timeout takes the signal without waiting; only an interrupted call is repeated.
      while (sigtimedwait(&pipe, nullptr, &zero) == -1 && errno == EINTR) {
      }
    }
  }
  // Comes last: unblocking with the signal still pending would deliver it, which by default ends
  // the process. Restoring the saved mask keeps SIGPIPE blocked if it was so before.
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace holt
