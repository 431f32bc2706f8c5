// The server list of a real holt-manager read through its API. On an
// inventory of many pages the reply has the bytes of the list encoded in
// one piece, with the tag and region filters and with a member's access
// rules applied. At 100,000 servers the manager sends the list while it
// reads it from the store, so its peak memory grows by a fraction of the
// reply, not by the list held whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "manager/escape.h"
#include "manager/records.h"
#include "managerd/access.h"
#include "managerd/store.h"
#include "support/clock.h"
#include "testlib/sshd_host.h"
#include "testlib/testlib.h"

namespace {

using holt::server;
using holt::test::callManager;
using holt::test::managerService;
using holt::test::procStatusKiB;
using namespace holt::managerd;

constexpr int64_t t0 = 1'700'000'000;

// Server i of a generated inventory, about 500 bytes of JSON: names that
// sort in no simple way, tags, regions with subdivisions, text to escape.
server generated(int i) {
  static const char* const regions[] = {"eu-west-1", "US-CA", "us", "ap-southeast-1", ""};
  static const std::vector<std::string> tagSets[] = {
      {"web"}, {"db", "prod"}, {}, {"web", "prod", "<edge>"}};
  server s;
  std::string n = std::to_string(i);
  s.Name = i % 7 == 0 ? "数据库-" + n + ".生产" : (i % 2 == 0 ? "web-" : "Web-") + n;
  s.Hostname = "10." + std::to_string((i >> 16) & 255) + "." + std::to_string((i >> 8) & 255) +
               "." + std::to_string(i & 255);
  s.Port = 22 + i % 3;
  s.DefaultUser = i % 5 == 0 ? "root" : "deploy";
  s.Provider = i % 2 == 0 ? "hetzner" : "aws";
  s.Region = regions[i % 5];
  s.Description = i % 11 == 0 ? "Grüße \"quoted\" <b>&</b> \u2028 line" : "server " + n;
  s.HostKeyAlgorithm = "ssh-ed25519";
  s.HostKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHh7cV3rVcvcnkAX2E3NeQJetY3hmCK9gFIV" + n;
  s.HostKeyFingerprint = "SHA256:fingerprint" + n;
  s.Tags = tagSets[i % 4];
  s.CreatedAt = t0 + i;
  s.UpdatedAt = t0 + i + 1;
  if (i % 3 == 0) s.LastConnectedAt = t0 + 2 * i;
  return s;
}

std::vector<server> inventory(int count) {
  std::vector<server> out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(generated(i));
  return out;
}

// A device enrolled straight in the store for `owner`, with its token.
struct enrolled {
  holt::device dev;
  std::string token;
};

enrolled enrol(Store& st, const std::string& name, const std::string& owner) {
  auto p = st.createPairing(name, "ssh-ed25519 AAAA" + name, "SHA256:" + name, holt::unixNow());
  EXPECT_TRUE(p) << p.error().text;
  if (!p) return {};
  auto a = st.approveByID(p->id, holt::unixNow(), owner);
  EXPECT_TRUE(a && a->outcome == approveOutcome::approved);
  if (!a) return {};
  auto c = st.collect(p->id, holt::unixNow());
  EXPECT_TRUE(c && c->st == collected::state::approved);
  if (!c) return {};
  return {a->dev, c->token};
}

// The manager's database, opened beside the running manager.
std::unique_ptr<Store> storeOf(const managerService& m) {
  auto st = Store::open(m.dataDir() + "/holt-manager.db");
  if (!st) {
    ADD_FAILURE() << st.error().text;
    return nullptr;
  }
  return std::move(*st);
}

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The region filter: the same code ignoring case, or a subdivision of it.
bool regionMatches(const std::string& region, const std::string& filter) {
  std::string r = lower(region), f = lower(filter);
  return r == f || r.starts_with(f + "-");
}

TEST(ManagerServerList, ManyPagesGiveTheBytesOfTheWholeList) {
  managerService m;
  ASSERT_EQ(m.start(), "");
  auto st = storeOf(m);
  ASSERT_TRUE(st);
  auto list = inventory(2345);
  auto added = st->insertServers(list);
  ASSERT_TRUE(added) << added.error().text;
  ASSERT_EQ(*added, list.size());
  auto admin = enrol(*st, "admin-laptop", "ada");
  ASSERT_TRUE(*st->setRole("ada", roleAdmin));
  auto member = enrol(*st, "member-laptop", "max");
  accessRule rule{"", "max", "tag=web,region=us*", "*", t0};
  ASSERT_TRUE(*st->addRule(rule));

  auto all = st->listServers();
  ASSERT_TRUE(all);
  caller maxCaller{member.dev, person{"max", std::string(roleMember), t0}, {rule}};
  struct {
    std::string what;
    const enrolled* who;
    std::string tag, region;
  } cases[] = {
      {"admin, everything", &admin, "", ""},
      {"admin, a tag", &admin, "prod", ""},
      {"admin, a tag to escape", &admin, "<edge>", ""},
      {"admin, a region and its subdivisions", &admin, "us", ""},
      {"admin, tag and region", &admin, "web", "EU-WEST-1"},
      {"admin, nothing matches", &admin, "none", ""},
      {"member with a rule", &member, "", ""},
      {"member with a rule, a tag", &member, "prod", ""},
  };
  for (const auto& c : cases) {
    std::vector<server> want;
    for (const auto& s : *all) {
      if (!c.tag.empty() && std::find(s.Tags.begin(), s.Tags.end(), c.tag) == s.Tags.end()) {
        continue;
      }
      if (!c.region.empty() && !regionMatches(s.Region, c.region)) continue;
      if (c.who == &member && !decideAccess(maxCaller, s, s.DefaultUser).allowed) continue;
      want.push_back(s);
    }
    std::string query;
    if (!c.tag.empty()) query += "tag=" + holt::queryEscape(c.tag);
    if (!c.region.empty()) query += (query.empty() ? "" : "&") + ("region=" + c.region);
    auto got = callManager(m.url(), "GET", "/api/servers" + (query.empty() ? "" : "?" + query),
                           c.who->token);
    ASSERT_EQ(got.status, 200) << c.what << ": " << got.body << got.error;
    EXPECT_EQ(got.body, holt::encodeJSON(want)) << c.what;
    if (c.what == "member with a rule") {
      EXPECT_GT(want.size(), 0u);
      EXPECT_LT(want.size(), all->size());
    }
  }
}

TEST(ManagerServerList, AHundredThousandServersAreSentWithoutHoldingTheList) {
  // Under the address sanitizer, freed memory waits in a quarantine of up
  // to 256 MiB before it is used again, and every block has red zones: the
  // manager's peak would measure those, not what it holds.
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::string options = asan != nullptr && *asan != 0 ? std::string(asan) + ":" : "";
  ::setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=1:redzone=16").c_str(), 1);
  managerService m;
  std::string started = m.start();
  if (asan != nullptr) {
    ::setenv("ASAN_OPTIONS", asan, 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  ASSERT_EQ(started, "");
  auto st = storeOf(m);
  ASSERT_TRUE(st);
  auto admin = enrol(*st, "admin-laptop", "ada");
  ASSERT_TRUE(*st->setRole("ada", roleAdmin));
  auto list = inventory(100'000);
  auto added = st->insertServers(list);
  ASSERT_TRUE(added) << added.error().text;
  ASSERT_EQ(*added, list.size());
  // The manager's threads at work first.
  auto one = callManager(m.url(), "GET", "/api/servers/web-2", admin.token);
  ASSERT_EQ(one.status, 200) << one.body << one.error;
  long before = procStatusKiB(m.pid(), "VmHWM");
  ASSERT_GT(before, 0);

  auto got = callManager(m.url(), "GET", "/api/servers", admin.token);
  ASSERT_EQ(got.status, 200) << got.error;
  long after = procStatusKiB(m.pid(), "VmHWM");
  // As stored (insertServers filled in the ids), in SQLite's order of
  // names: their bytes.
  std::sort(list.begin(), list.end(),
            [](const server& a, const server& b) { return a.Name < b.Name; });
  const std::string want = holt::encodeJSON(list);
  EXPECT_EQ(got.body.size(), want.size());
  EXPECT_TRUE(got.body == want) << "the reply differs from the list encoded in one piece";
  // The list held once would be as large as the reply (about 40 MiB);
  // sent while read, a page at a time, it costs a few MiB.
  EXPECT_LT(after - before, static_cast<long>(want.size() / 1024 / 2))
      << "peak memory grew from " << before << " to " << after << " KiB for a reply of "
      << want.size() / 1024 << " KiB";
  // And the manager goes on serving.
  EXPECT_EQ(callManager(m.url(), "GET", "/api/servers/web-2", admin.token).status, 200);
}

}  // namespace
