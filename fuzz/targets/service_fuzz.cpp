// The manager's request handler: arbitrary requests (method, target,
// header fields, body) to Service::handle on a throw-away SQLite store that
// holds one enrolled admin device and one server, "web1". Each input starts from a fresh copy of
// that store, so inputs do not see each other's changes.
//
// Input: lines "METHOD", "TARGET", "AUTHORIZATION", "ORIGIN", "HOST", then
// the body (the rest). An authorization of "@device" becomes the enrolled
// device's "Bearer TOKEN", "@admin" in a body the admin token.
//
// Properties: every reply has a status from 200 to 599 and
// "Cache-Control: no-store"; a JSON error reply is {"error": TEXT} with a
// text; an HTML reply carries the pages' Content-Security-Policy.
//
// GET /api/revoked-keys runs ssh-keygen to build the revocation list, so
// inputs for it are skipped: no child process per input.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "check.h"
#include "managerd/ca.h"
#include "managerd/clock.h"
#include "managerd/digest.h"
#include "managerd/service.h"
#include "managerd/store.h"
#include "manager/records.h"

using namespace holt;
using namespace holt::managerd;

namespace {

constexpr std::string_view adminToken = "fuzz-admin-token";
// The enrolled device's key, and the host key of the one server.
constexpr const char* hostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIBOuRZLj+UNSzM4pC1pMqNr/bu7RdJsuu7XgtyvUF4Qf";

struct fixture {
  std::string dir;
  std::string templateDB;  // the store with the enrolled device
  std::string workDB;      // each input's copy
  std::string deviceToken;
  std::unique_ptr<userCA> ca;
};

[[noreturn]] void setupFailed(const std::string& what) {
  std::fprintf(stderr, "service fuzz setup: %s\n", what.c_str());
  std::abort();
}

fixture makeFixture() {
  fixture f;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/service-fuzz.";
  base += std::to_string(::getpid());
  std::filesystem::create_directories(base);
  f.dir = base;
  f.templateDB = base + "/template.db";
  f.workDB = base + "/work.db";

  if (auto s = ensureUserCA(f.dir); !s) setupFailed(s.error().text);
  auto ca = userCA::load(f.dir);
  if (!ca) setupFailed(ca.error().text);
  f.ca = std::move(*ca);

  auto store = Store::open(f.templateDB);
  if (!store) setupFailed(store.error().text);
  int64_t now = unixTime();
  auto p = (*store)->createPairing("fuzz", hostKey, "SHA256:fuzz", now);
  if (!p) setupFailed(p.error().text);
  auto a = (*store)->approveByID(p->id, now, "fuzzadmin");
  if (!a || a->outcome != approveOutcome::approved) setupFailed("approval");
  if (auto r = (*store)->setRole("fuzzadmin", "admin"); !r || !*r) setupFailed("role");
  auto got = (*store)->collect(p->id, now);
  if (!got || got->st != collected::state::approved) setupFailed("collect");
  f.deviceToken = got->token;
  if (auto s = (*store)->setSetting(adminTokenKey, sha256Hex(adminToken)); !s) {
    setupFailed(s.error().text);
  }
  server web;
  web.Name = "web1";
  web.Hostname = "10.0.0.1";
  web.Port = 22;
  web.DefaultUser = "root";
  web.HostKey = hostKey;
  web.HostKeyAlgorithm = "ssh-ed25519";
  web.HostKeyFingerprint = "SHA256:fuzz";
  web.Tags = {"web"};
  web.CreatedAt = web.UpdatedAt = now;
  auto added = (*store)->insertServerUnlessHeld(web);
  if (!added || added->result != serverAdded::outcome::added) setupFailed("server");
  return f;
}

fixture& theFixture() {
  static fixture f = makeFixture();
  return f;
}

// The next line of `in` (without its "\n"), or the rest when there is none.
std::string_view nextLine(std::string_view& in) {
  size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

bool hasHeader(const httpResponse& r, std::string_view name, std::string_view value) {
  for (const auto& [n, v] : r.headers) {
    if (n == name && (value.empty() || v == value)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fixture& f = theFixture();
  std::string_view in = fuzz::bytes(data, size);
  httpRequest req;
  req.method = nextLine(in);
  req.target = nextLine(in);
  req.authorization = nextLine(in);
  req.origin = nextLine(in);
  req.host = nextLine(in);
  req.body = replaceAll(std::string(in), "@admin", adminToken);
  req.peer = "127.0.0.1";
  if (req.authorization == "@device") req.authorization = "Bearer " + f.deviceToken;
  if (req.target.find("revoked-keys") != std::string::npos) return 0;

  std::error_code ignored;
  std::filesystem::remove(f.workDB + "-wal", ignored);
  std::filesystem::remove(f.workDB + "-shm", ignored);
  std::filesystem::remove(f.workDB, ignored);
  std::error_code copied;
  std::filesystem::copy_file(f.templateDB, f.workDB, copied);
  if (copied) {
    fuzz::propertyFailed("the store's template copies", copied.message(), __FILE__, __LINE__);
  }
  auto store = Store::open(f.workDB);
  if (!store) fuzz::propertyFailed("store opens", store.error().text, __FILE__, __LINE__);
  serviceConfig cfg;
  cfg.dataDir = f.dir;
  cfg.ca = f.ca.get();
  cfg.publicURL = "https://manager.example";
  Service service(**store, cfg);

  httpResponse r = service.handle(req);
  FUZZ_CHECK(r.status >= 200 && r.status <= 599, std::to_string(r.status));
  FUZZ_CHECK(hasHeader(r, "Cache-Control", "no-store"), r.body);
  if (r.contentType == "application/json" && r.status >= 400) {
    apiError e;
    auto st = decodeJSON(r.body, e);
    FUZZ_CHECK(st && !e.Error.empty(), r.body);
  }
  if (r.contentType.starts_with("text/html")) {
    FUZZ_CHECK(hasHeader(r, "Content-Security-Policy", ""), r.body);
  }
  return 0;
}
