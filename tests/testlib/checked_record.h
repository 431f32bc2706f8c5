// A checked server record for tests of what takes only checked records
// (the ssh arguments, the session runner). The record must pass the
// checks; a test that hands a bad one fails at once.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "manager/validate.h"

namespace holt {

inline checkedServer checkedRecord(std::string user, std::string host, int64_t port,
                                   std::string name = "web1") {
  server s;
  s.Name = std::move(name);
  s.Hostname = std::move(host);
  s.Port = port;
  s.DefaultUser = std::move(user);
  s.HostKey =
      "ssh-ed25519 "
      "AAAAC3NzaC1lZDI1NTE5AAAAICOTLg9lv8rVYAI3MMPpXQ4L3eeKRXdD2FexEs6p5RID";
  auto checked = checkServer(std::move(s));
  if (!checked) throw std::invalid_argument(checked.error().text);
  return std::move(*checked);
}

}  // namespace holt
