// Small helpers shared by the end-to-end tests (header only, so each test
// executable keeps its own copy).
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace e2e {

using holt::test::runOptions;
using holt::test::runResult;

inline std::string describe(const runResult& r) {
  return "status " + std::to_string(r.status) + "\n--- stdout ---\n" + r.out +
         "\n--- stderr ---\n" + r.err;
}

// Names in `dir` that begin with "holtwarden-known-".
inline std::vector<std::string> leftoverKnownHosts(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.rfind("holtwarden-known-", 0) == 0) out.push_back(name);
    }
    ::closedir(d);
  }
  return out;
}

// "SHA256:..." of a public key file, as ssh-keygen -l prints it.
inline std::string fingerprintOf(const std::string& pubPath) {
  auto r = holt::test::run("ssh-keygen", {"-l", "-f", pubPath});
  std::istringstream in(r.out);
  std::string bits, fp;
  in >> bits >> fp;
  return fp;
}

// The first two words of a key line: type and base64, without comment.
inline std::string keyLine(const std::string& pub) {
  std::istringstream in(pub);
  std::string type, data;
  in >> type >> data;
  return type + " " + data;
}

// Whether `text` is the drop-in the CA bootstrap writes: the CA's trust,
// and principals "LOGIN@BINDING" for this server's binding alone.
inline bool isBoundDropIn(const std::string& text) {
  static const std::regex form(
      "TrustedUserCAKeys /etc/ssh/holtwarden/trusted_user_ca_keys\n"
      "PubkeyAuthentication yes\n"
      "PermitTTY yes\n"
      "AuthorizedPrincipalsCommand /usr/bin/echo %u@[0-9a-f]{32}\n"
      "AuthorizedPrincipalsCommandUser nobody\n");
  return std::regex_match(text, form);
}

}  // namespace e2e
