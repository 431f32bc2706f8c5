// The access rule language and the decisions made from it, in-process.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "managerd/access.h"
#include "managerd/access_report.h"
#include "managerd/audit.h"

namespace {

using namespace holt::managerd;

holt::server makeServer(std::string name, std::string region, std::vector<std::string> tags) {
  holt::server s;
  s.Name = std::move(name);
  s.Region = std::move(region);
  s.Tags = std::move(tags);
  s.DefaultUser = "deploy";
  return s;
}

TEST(AccessRules, SelectorsMatchNameTagAndRegion) {
  const auto web = makeServer("web-1.eu", "EU-DE", {"web", "prod"});
  struct {
    const char* selector;
    bool matches;
  } cases[] = {
      {"*", true},
      {"name=web-*", true},
      {"name=web-?.eu", true},
      {"name=web", false},
      {"name=*", true},
      {"tag=prod", true},
      {"tag=pr*", true},
      {"tag=db", false},
      {"region=eu-*", true},  // ignoring letter case
      {"region=US*", false},
      {"tag=web,region=EU*", true},
      {"tag=web,region=US", false},  // every term must hold
      {"name=*.eu,tag=prod,region=eu-de", true},
  };
  for (const auto& c : cases) {
    auto parsed = parseServerSelector(c.selector);
    ASSERT_TRUE(parsed) << c.selector << ": " << parsed.error().text;
    EXPECT_EQ(selectorMatches(*parsed, web), c.matches) << c.selector;
  }
}

TEST(AccessRules, SelectorsAndLoginsAreCheckedAndWrittenOneWay) {
  EXPECT_EQ(*parseServerSelector(" tag = web , region=eu* "), "tag=web,region=eu*");
  EXPECT_EQ(*parseLogins("deploy, admin"), "deploy,admin");
  for (const char* bad : {"", "web", "host=x", "tag=", "tag=web,", "name=a\x1b[31m"}) {
    EXPECT_FALSE(parseServerSelector(bad)) << bad;
  }
  for (const char* bad : {"", "-oProxyCommand=x", "a b", "deploy,", "root;id"}) {
    EXPECT_FALSE(parseLogins(bad)) << bad;
  }
}

TEST(AccessRules, GlobsNeedNoBacktrackingBlowUp) {
  EXPECT_TRUE(globMatch("a*b*c", "axxbyyc"));
  EXPECT_FALSE(globMatch("a*b*c", "axxbyy"));
  EXPECT_TRUE(globMatch("*", ""));
  EXPECT_FALSE(globMatch("?", ""));
  std::string many(5000, 'a');
  EXPECT_FALSE(globMatch("*a*a*a*a*a*a*a*a*b", many));
}

TEST(AccessRules, RulesOnlyNarrowAndRefusalsNameTheRule) {
  caller who;
  who.owner = person{"dana", std::string(roleMember), 0};
  const auto web = makeServer("web1", "eu", {"web"});
  const auto db = makeServer("db1", "eu", {"db"});
  // No rules: what default-access says, nothing unless it was read.
  EXPECT_FALSE(decideAccess(who, db, "root").allowed);
  who.withoutRules = defaultAccess::all;
  EXPECT_TRUE(decideAccess(who, db, "root").allowed);

  who.rules = {{"rule_1", "dana", "tag=web", "deploy", 0}};
  EXPECT_TRUE(decideAccess(who, web, "deploy").allowed);
  auto login = decideAccess(who, web, "root");
  EXPECT_FALSE(login.allowed);
  EXPECT_EQ(login.refusal,
            "access rule rule_1 (servers tag=web, logins deploy) of dana does not allow login "
            "user \"root\" on server web1");
  auto server = decideAccess(who, db, "deploy");
  EXPECT_FALSE(server.allowed);
  EXPECT_EQ(server.refusal,
            "no access rule of dana covers server db1 (rules: rule_1 (servers tag=web, logins "
            "deploy))");
  // A second rule widens within what rules give.
  who.rules.push_back({"rule_2", "dana", "name=db*", "*", 0});
  EXPECT_TRUE(decideAccess(who, db, "root").allowed);

  // Admins are not narrowed.
  who.owner->role = roleAdmin;
  who.rules = {{"rule_1", "dana", "tag=nothing", "nobody", 0}};
  EXPECT_TRUE(decideAccess(who, db, "root").allowed);
}

// default-access decides for members and devices without owner that have
// no rules; rules and the admin role go over it.
TEST(AccessRules, DefaultAccessDecidesForCallersWithoutRules) {
  const auto db = makeServer("db1", "eu", {"db"});
  caller member;
  member.owner = person{"dana", std::string(roleMember), 0};
  caller ownerless;
  ownerless.dev.ID = "dev_1";
  caller admin;
  admin.owner = person{"ops", std::string(roleAdmin), 0};
  caller ruled = member;
  ruled.rules = {{"rule_1", "dana", "tag=db", "root", 0}};
  struct {
    caller who;
    defaultAccess withoutRules;
    bool allowed;
    std::string refusal;
  } cases[] = {
      {member, defaultAccess::all, true, ""},
      {member, defaultAccess::none, false,
       "dana has no access rules and default-access is none: no server db1"},
      {ownerless, defaultAccess::all, true, ""},
      {ownerless, defaultAccess::none, false,
       "device dev_1 has no access rules and default-access is none: no server db1"},
      {admin, defaultAccess::none, true, ""},
      {ruled, defaultAccess::none, true, ""},
  };
  for (auto& c : cases) {
    c.who.withoutRules = c.withoutRules;
    auto d = decideAccess(c.who, db, "root");
    EXPECT_EQ(d.allowed, c.allowed) << c.refusal;
    EXPECT_EQ(d.refusal, c.refusal);
  }
  for (const char* text : {"all", "none"}) {
    auto d = parseDefaultAccess(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(defaultAccessName(*d), text);
  }
  for (const char* bad : {"", "All", "some", "none "}) EXPECT_FALSE(parseDefaultAccess(bad)) << bad;
}

TEST(AccessRules, DevicesGetPersonNamesThatAreValid) {
  struct {
    const char* device;
    const char* person;
  } cases[] = {
      {"laptop", "laptop"},
      {"bob's phone", "bob-s-phone"},
      {"  ..weird  name!! ", "weird-name"},
      {"张三的电脑", "device"},
      {"-", "device"},
      {"ci@runner-01", "ci@runner-01"},
      // Names the audit keeps for actors that are not people.
      {"admin", "device-admin"},
      {"ANONYMOUS", "device-ANONYMOUS"},
      {"dev_12ab", "device-dev_12ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(personNameFor(c.device), c.person) << c.device;
    EXPECT_TRUE(validPersonName(personNameFor(c.device))) << c.device;
  }
  EXPECT_TRUE(validPersonName(personNameFor(std::string(300, 'x'))));
  for (const char* bad :
       {"", "-x", ".x", "a b", "a/b", "a\n", "admin", "Admin", "anonymous", "dev_1", "DEV_x"}) {
    EXPECT_FALSE(validPersonName(bad)) << bad;
  }
}

}  // namespace

// ---- who could reach a server, now and at a past time ---------------------------

namespace {

using holt::managerd::accessState;

holt::device dev(std::string id, int64_t created, std::optional<int64_t> revoked = {}) {
  holt::device d;
  d.ID = std::move(id);
  d.Name = d.ID + "-name";
  d.CreatedAt = created;
  d.RevokedAt = revoked;
  return d;
}

// A record as the manager writes it.
auditRecord rec(int64_t at, auditEvent ev) {
  return auditRecord{"id" + std::to_string(at), at, ev.event, ev.person, ev.actor.name(),
                     auditLine(ev, at)};
}

auditEvent event(std::string name, std::string person = {}) {
  return auditEvent{std::move(name), auditActor::adminCommand("ops"), std::move(person), {}};
}

// A step of hal's access requests for web1 as deploy.
auditEvent grantEvent(std::string name, std::string request, int64_t endsAt) {
  return event(std::move(name), "hal")
      .with("request", std::move(request))
      .with("server", "web1")
      .with("login", "deploy")
      .with("ends_at", endsAt);
}

// The history: web1 (tag web) registered at 90, web2 at 95; gina an admin
// and dana a member with a rule for tag=web from 100/110; default-access
// none from 200; dana's rule removed at 300; dana made admin at 400; hal
// approved (a new member) at 500; hal granted web1 as deploy from 510 to
// 540, from 705 until revoked at 750, and from 900 to 5000; dana's device
// revoked at 600; web2 deleted at 800. The present is read at 1000.
std::vector<auditRecord> history() {
  return {
      rec(90, event("server.registered").with("server", "web1").with("login", "deploy")),
      rec(95, event("server.registered").with("server", "web2").with("login", "deploy")),
      rec(100, event("person.added", "gina").with("role", "admin")),
      rec(101, event("person.added", "dana").with("role", "member")),
      rec(105, event("pairing.approved", "dana").with("device", "d1").with("new_person", 0)),
      rec(106, event("pairing.approved", "gina").with("device", "d2").with("new_person", 0)),
      rec(110, event("rule.added", "dana")
                   .with("rule", "rule_1")
                   .with("servers", "tag=web")
                   .with("logins", "deploy")),
      rec(200, event("setting.changed").with("key", "default-access").with("value", "none")),
      rec(300, event("rule.removed", "dana").with("rule", "rule_1")),
      rec(400, event("person.changed", "dana").with("role", "admin")),
      rec(500, event("pairing.approved", "hal").with("device", "d3").with("new_person", 1)),
      rec(510, grantEvent("request.approved", "req_1", 540)),
      rec(600, event("device.revoked", "dana").with("device", "d1")),
      rec(705, grantEvent("request.approved", "req_2", 2000)),
      rec(750, grantEvent("request.ended", "req_2", 2000).with("how", "revoked")),
      rec(800, event("server.deleted").with("server", "web2")),
      rec(900, grantEvent("request.approved", "req_3", 5000)),
  };
}

accessState present(const std::string& serverName) {
  accessState st;
  if (serverName == "web1") {
    holt::server s = makeServer("web1", "eu", {"web"});
    s.CreatedAt = 90;
    st.srv = s;
  }
  st.people = {{"dana", "admin", 101}, {"gina", "admin", 100}, {"hal", "member", 500}};
  st.devices = {{dev("d1", 105, 600), "dana"}, {dev("d2", 106), "gina"}, {dev("d3", 500), "hal"}};
  st.defaultAccess = "none";
  if (serverName == "web1") st.grants = {{"hal", {"req_3", "web1", "deploy", 5000}}};
  return st;
}

// "person=via[devices]" for each grant, or "error: TEXT".
std::string answerAt(const std::string& serverName, std::optional<int64_t> at,
                     std::optional<int64_t> prunedBefore = {}) {
  accessState st = present(serverName);
  if (at) st = accessStateAt(serverName, std::move(st), history(), *at, prunedBefore);
  auto a = whoMayReach(st, at.value_or(1000));
  if (!a) return "error: " + a.error().text;
  std::string out;
  for (const auto& g : a->grants) {
    if (!out.empty()) out += " ";
    out += (g.person.empty() ? "-" : g.person) + "=" + g.via + "[";
    for (size_t i = 0; i < g.devices.size(); ++i) out += (i ? "," : "") + g.devices[i].ID;
    out += "]";
  }
  return out;
}

TEST(AccessReport, AnswersNowAndAtPastTimesFromTheTrail) {
  const std::string rule = "rule_1 (servers tag=web, logins deploy)";
  struct {
    std::string server;
    std::optional<int64_t> at;
    std::optional<int64_t> prunedBefore;
    std::string want;
  } cases[] = {
      {"web1", std::nullopt, {}, "dana=admin[] gina=admin[d2] hal=request req_3[d3]"},
      {"web1", 1000, {}, "dana=admin[] gina=admin[d2] hal=request req_3[d3]"},
      {"web1", 150, {}, "dana=" + rule + "[d1] gina=admin[d2]"},
      {"web1", 250, {}, "dana=" + rule + "[d1] gina=admin[d2]"},
      // Rule gone, default-access none: only the admin.
      {"web1", 350, {}, "gina=admin[d2]"},
      {"web1", 450, {}, "dana=admin[d1] gina=admin[d2]"},
      // hal, a member without rules, reaches nothing under none.
      {"web1", 550, {}, "dana=admin[d1] gina=admin[d2]"},
      // hal's grants: while each lasts, until its end or its revocation.
      {"web1", 530, {}, "dana=admin[d1] gina=admin[d2] hal=request req_1[d3]"},
      {"web1", 720, {}, "dana=admin[] gina=admin[d2] hal=request req_2[d3]"},
      {"web1", 760, {}, "dana=admin[] gina=admin[d2]"},
      {"web1", 700, {}, "dana=admin[] gina=admin[d2]"},
      // Before default-access was set, hal's like would reach all; before
      // people, nobody; before the server, no answer.
      {"web1", 102, {}, "dana=default-access all[] gina=admin[]"},
      {"web1", 50, {}, "error: no such server"},
      // A deleted server, from its registration: tags unknown matter only
      // to rules that name them.
      {"web2", 450, {}, "dana=admin[d1] gina=admin[d2]"},
      {"web2", 350, {}, "gina=admin[d2]"},
      {"web2",
       150,
       {},
       "error: the rules of dana name tags or regions, and the tags of web2 at that time are "
       "not in the audit trail"},
      {"web2", 900, {}, "error: no such server"},
      {"web2", std::nullopt, {}, "error: no such server"},
      // A pruned trail: a time before the pruning, and a value whose
      // earlier setting went with it.
      {"web1", 100, 120, "error: the audit trail was pruned before"},
      {"web1", 150, 120, "error: the value of default-access before its change at"},
      {"web1", 650, 120, "dana=admin[] gina=admin[d2]"},
  };
  for (const auto& c : cases) {
    std::string got = answerAt(c.server, c.at, c.prunedBefore);
    if (c.want.starts_with("error: ")) {
      EXPECT_TRUE(got.starts_with(c.want))
          << c.server << " at " << c.at.value_or(-1) << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.server << " at " << c.at.value_or(-1);
    }
  }
}

}  // namespace
