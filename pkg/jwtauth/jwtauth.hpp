// Claims of the platform's access tokens and the access questions asked of them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/encoding/json.hpp"
#include "pkg/encoding/timefmt.hpp"
#include "pkg/errors/errors.hpp"

namespace brisel::jwtauth {

using errors::error;
template <typename T>
using Result = errors::Result<T>;

using PlatformRole = std::string;  // "admin" marks a platform administrator
using SubjectType = std::string;   // "agent" for an agent's token
using OrgLevel = std::string;      // "member", "developer", "admin", "owner"

// member 1, developer 2, admin 3, owner 4, anything else 0.
int rank(const OrgLevel& level);

// The registered claims of RFC 7519; times are numeric dates (seconds, possibly with a fraction).
struct RegisteredClaims {
  std::string Issuer;                 // iss
  std::string Subject;                // sub
  std::vector<std::string> Audience;  // aud: one text or a list
  std::optional<timefmt::Time> ExpiresAt, NotBefore, IssuedAt;  // exp, nbf, iat
  std::string ID;                     // jti
};

struct OrganizationClaim {
  std::string OrganizationID;  // organizationId
  std::string Name;            // name
  OrgLevel AccessLevel;        // accessLevel
  std::vector<std::string> Teams, Roles, Products;
  std::string MemberID;        // memberId
};

struct Confirmation {
  std::string JKT;  // thumbprint of the device key the token is bound to
};

struct CustomClaims {
  RegisteredClaims Registered;
  std::string AccountID;  // accountId
  std::string PersonID;   // personId
  std::string Email;      // email
  std::string SessionID;  // sessionId
  jwtauth::PlatformRole PlatformRole;  // platformRole
  bool ServiceAccount = false;
  jwtauth::SubjectType SubjectType;  // subjectType
  std::string AgentID;  // agentId
  std::vector<OrganizationClaim> Organizations;
  std::optional<jwtauth::Confirmation> Confirmation;  // cnf

  bool IsAgent() const { return SubjectType == "agent"; }
  bool IsPlatformAdmin() const { return PlatformRole == "admin"; }
  bool IsServiceAccount() const { return ServiceAccount; }
  std::string BoundKeyThumbprint() const { return Confirmation ? Confirmation->JKT : std::string(); }
  bool HasOrgAccess(std::string_view org) const;
  std::string OrgPrincipalID(std::string_view org) const;
  // Service accounts and platform administrators pass; otherwise the first entry of `org` decides.
  bool HasOrgLevel(std::string_view org, const OrgLevel& level) const;

  std::vector<std::string> GetAudience() const { return Registered.Audience; }
  std::optional<timefmt::Time> GetExpirationTime() const { return Registered.ExpiresAt; }
  std::optional<timefmt::Time> GetIssuedAt() const { return Registered.IssuedAt; }
  std::optional<timefmt::Time> GetNotBefore() const { return Registered.NotBefore; }
  std::string GetIssuer() const { return Registered.Issuer; }
  std::string GetSubject() const { return Registered.Subject; }
};

// The claims as JSON (empty optional members left out).
json::Value ToJSON(const CustomClaims& c);
// Reads the claims object of a token.
Result<CustomClaims> ParseClaims(std::string_view json_text);
// Splits a compact JWT and reads its claims without checking the signature or any time claim.
Result<CustomClaims> ParseUnverified(std::string_view token);

}  // namespace brisel::jwtauth
