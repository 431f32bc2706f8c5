// Test helpers that make no system call, shared by the Linux tests and the
// tests of the Windows build (tests/windows): server records and the record
// a stand-in tool keeps of its arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "manager/records.h"
#include "support/text.h"  // base64Encode

namespace holt::test {

// The pieces of a text of NUL-terminated strings (a stand-in tool's record
// of its arguments, written by `printf '%s\0' "$@"`).
inline std::vector<std::string> splitNUL(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A well-formed ed25519 public key line whose 32 key bytes are drawn from
// `seed`: a different seed gives a different key.
inline std::string testHostKey(const std::string& seed) {
  std::string wire("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  for (size_t i = 0; i < 32; ++i) wire.push_back(seed.empty() ? 'k' : seed[i % seed.size()]);
  return "ssh-ed25519 " + base64Encode(wire);
}

// A server record as the manager lists it, its ID and host key derived from
// the name.
inline server makeServer(std::string name, std::string host, int64_t port, std::string user,
                         std::vector<std::string> tags = {}, std::string region = {}) {
  server s;
  s.ID = "id-" + name;
  s.Name = std::move(name);
  s.Hostname = std::move(host);
  s.Port = port;
  s.DefaultUser = std::move(user);
  s.Tags = std::move(tags);
  s.Region = std::move(region);
  s.HostKeyAlgorithm = "ssh-ed25519";
  s.HostKey = testHostKey(s.ID);
  s.HostKeyFingerprint = "SHA256:fp-" + s.ID;
  return s;
}

}  // namespace holt::test
