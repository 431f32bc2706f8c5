// The manager's TLS certificate chain and key as the handshakes use them,
// replaceable while the front serves: a reload loads new files into a new
// identity and makes it current; handshakes already under way keep the one
// they started with, which stays loaded until the front stops.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/error.h"

namespace holt::managerd {

class tlsIdentity;

// The identity new handshakes get.
class tlsIdentities {
 public:
  tlsIdentities();
  ~tlsIdentities();
  tlsIdentities(const tlsIdentities&) = delete;
  tlsIdentities& operator=(const tlsIdentities&) = delete;

  // Loads a certificate chain and its private key (PEM texts) and makes
  // them current. An error (a chain or key that does not parse, a key that
  // is not the certificate's) leaves the current identity as it was; the
  // texts name the files as `certName` and `keyName`.
  Status replace(const std::string& certPEM, const std::string& keyPEM, const std::string& certName,
                 const std::string& keyName);

  // Makes these identities the ones the TLS handshakes of this process
  // use, until another is installed or this one goes away.
  void install();

  // For the handshake callback: the current chain and key.
  bool current(void** chain, unsigned int* count, void** key);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<tlsIdentity>> loaded_;  // the last is current
};

// The library's certificate callback, to pass as its option; it answers
// with the installed identities' current chain and key.
void* tlsCertificateCallback();

}  // namespace holt::managerd
