// The access rule language and the decisions made from it, in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "managerd/access.h"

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
