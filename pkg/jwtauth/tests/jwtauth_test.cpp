#include <gtest/gtest.h>

#include "pkg/encoding/base64.hpp"
#include "pkg/jwtauth/jwtauth.hpp"

namespace brisel::jwtauth {
namespace {

std::string token(const std::string& claims_json) {
  return base64::RawURLEncoding.Encode(R"({"alg":"ES256","typ":"JWT"})") + "." + base64::RawURLEncoding.Encode(claims_json) +
         ".c2ln";
}

OrganizationClaim org(std::string id, std::string level, std::string member = "") {
  OrganizationClaim o;
  o.OrganizationID = std::move(id);
  o.AccessLevel = std::move(level);
  o.MemberID = std::move(member);
  return o;
}

TEST(JwtParseUnverified, ReadsEveryClaim) {
  auto c = ParseUnverified(token(R"({
    "iss":"https://id.example","sub":"u1","aud":"quorix","exp":1700000100,"nbf":1700000000.5,"iat":1700000000,"jti":"j",
    "accountId":"a1","personId":"p1","email":"e@x","sessionId":"s1","platformRole":"admin","serviceAccount":true,
    "subjectType":"agent","agentId":"ag1",
    "organizations":[{"organizationId":"o1","name":"One","accessLevel":"owner","teams":["t"],"roles":["r"],"products":["p"],"memberId":"m1"}],
    "cnf":{"jkt":"thumb"},"unknown":1})"));
  ASSERT_TRUE(c.ok()) << errors::Text(c.err());
  EXPECT_EQ(c->GetIssuer(), "https://id.example");
  EXPECT_EQ(c->GetSubject(), "u1");
  EXPECT_EQ(c->GetAudience(), std::vector<std::string>{"quorix"});
  EXPECT_EQ(c->GetExpirationTime()->sec, 1700000100);
  EXPECT_EQ(c->GetNotBefore()->nsec, 500000000);
  EXPECT_EQ(c->GetIssuedAt()->sec, 1700000000);
  EXPECT_TRUE(c->IsAgent());
  EXPECT_TRUE(c->IsPlatformAdmin());
  EXPECT_TRUE(c->IsServiceAccount());
  EXPECT_EQ(c->AgentID, "ag1");
  EXPECT_EQ(c->BoundKeyThumbprint(), "thumb");
  ASSERT_EQ(c->Organizations.size(), 1u);
  EXPECT_EQ(c->Organizations[0].Teams, std::vector<std::string>{"t"});
  EXPECT_EQ(c->OrgPrincipalID("o1"), "m1");

  // The JSON form reads back the same.
  auto again = ParseClaims(json::Encode(ToJSON(*c), json::Style::Compact));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Organizations[0].MemberID, "m1");
  EXPECT_EQ(again->BoundKeyThumbprint(), "thumb");
  EXPECT_EQ(again->GetAudience(), std::vector<std::string>{"quorix"});
}

TEST(JwtParseUnverified, Failures) {
  const char* cases[] = {
      "opaque-token",
      "a.b",
      "!!.e30.x",
      "e30.not-json-here.x",
      "e30.WyJsaXN0Il0.x",  // claims are a list
  };
  for (const char* t : cases) EXPECT_FALSE(ParseUnverified(t).ok()) << t;
  auto bad_aud = ParseUnverified(token(R"({"aud":5})"));
  EXPECT_FALSE(bad_aud.ok());
}

TEST(JwtCustomClaims, Questions) {
  CustomClaims c;
  EXPECT_FALSE(c.IsAgent());
  EXPECT_EQ(c.BoundKeyThumbprint(), "");
  c.Organizations = {org("o1", "admin", "m1"), org("o2", "member"), org("o3", "guest"), org("o2", "owner", "m2")};

  struct Case {
    const char* org;
    const char* level;
    bool want;
  };
  const Case cases[] = {
      {"o1", "developer", true},   // admin ranks above developer
      {"o1", "owner", false},
      {"o2", "developer", false},  // only the first o2 entry counts, not the later owner one
      {"o2", "member", true},
      {"o3", "member", false},     // an unranked level never passes
      {"o1", "superuser", true},   // a wanted level outside the ranks asks for nothing
      {"o9", "member", false},
  };
  for (const auto& k : cases) EXPECT_EQ(c.HasOrgLevel(k.org, k.level), k.want) << k.org << " " << k.level;
  EXPECT_TRUE(c.HasOrgAccess("o3"));
  EXPECT_FALSE(c.HasOrgAccess("o9"));
  EXPECT_EQ(c.OrgPrincipalID("o2"), "");  // first o2 entry has no member id
  EXPECT_EQ(c.OrgPrincipalID("o9"), "");

  CustomClaims service;
  service.ServiceAccount = true;
  EXPECT_TRUE(service.HasOrgLevel("any", "owner"));
  CustomClaims admin;
  admin.PlatformRole = "admin";
  EXPECT_TRUE(admin.HasOrgLevel("any", "owner"));
  admin.PlatformRole = "Admin";
  EXPECT_FALSE(admin.IsPlatformAdmin());
}

TEST(JwtRank, Levels) {
  EXPECT_EQ(rank("member"), 1);
  EXPECT_EQ(rank("developer"), 2);
  EXPECT_EQ(rank("admin"), 3);
  EXPECT_EQ(rank("owner"), 4);
  EXPECT_EQ(rank("Owner"), 0);
  EXPECT_EQ(rank(""), 0);
}

}  // namespace
}  // namespace brisel::jwtauth
