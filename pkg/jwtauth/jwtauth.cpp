#include "pkg/jwtauth/jwtauth.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "pkg/encoding/base64.hpp"

namespace brisel::jwtauth {

namespace {

error statusError(const encoding::Status& st) { return errors::New(st.message()); }

// A numeric date: whole or fractional seconds since 1970 (UTC).
Result<std::optional<timefmt::Time>> readDate(const nlohmann::json& obj, const char* key) {
  const nlohmann::json* v = json::FindField(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<timefmt::Time>();
  if (v->is_number_integer()) return std::optional<timefmt::Time>(timefmt::Unix(v->get<std::int64_t>()).UTC());
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (!std::isfinite(d)) return errors::New(std::string("invalid type for claim: ") + key);
    double whole = std::floor(d);
    auto nsec = static_cast<std::int64_t>(std::llround((d - whole) * 1e9));
    return std::optional<timefmt::Time>(timefmt::Unix(static_cast<std::int64_t>(whole), nsec).UTC());
  }
  return errors::New(std::string("invalid type for claim: ") + key);
}

json::Value dateValue(const timefmt::Time& t) { return json::Value(t.sec); }

}  // namespace

int rank(const OrgLevel& level) {
  if (level == "member") return 1;
  if (level == "developer") return 2;
  if (level == "admin") return 3;
  if (level == "owner") return 4;
  return 0;
}

bool CustomClaims::HasOrgAccess(std::string_view org) const {
  for (const auto& o : Organizations) {
    if (o.OrganizationID == org) return true;
  }
  return false;
}

std::string CustomClaims::OrgPrincipalID(std::string_view org) const {
  for (const auto& o : Organizations) {
    if (o.OrganizationID == org) return o.MemberID;
  }
  return "";
}

bool CustomClaims::HasOrgLevel(std::string_view org, const OrgLevel& level) const {
  if (IsServiceAccount() || IsPlatformAdmin()) return true;
  for (const auto& o : Organizations) {
    if (o.OrganizationID != org) continue;
    int have = rank(o.AccessLevel);
    if (have == 0) return false;
    return have >= rank(level);
  }
  return false;
}

json::Value ToJSON(const CustomClaims& c) {
  json::Object o;
  const auto& r = c.Registered;
  if (!r.Issuer.empty()) o.Set("iss", r.Issuer);
  if (!r.Subject.empty()) o.Set("sub", r.Subject);
  if (!r.Audience.empty()) o.Set("aud", json::Value::List(r.Audience));
  if (r.ExpiresAt) o.Set("exp", dateValue(*r.ExpiresAt));
  if (r.NotBefore) o.Set("nbf", dateValue(*r.NotBefore));
  if (r.IssuedAt) o.Set("iat", dateValue(*r.IssuedAt));
  if (!r.ID.empty()) o.Set("jti", r.ID);
  o.Set("accountId", c.AccountID).Set("personId", c.PersonID).Set("email", c.Email);
  if (!c.SessionID.empty()) o.Set("sessionId", c.SessionID);
  if (!c.PlatformRole.empty()) o.Set("platformRole", c.PlatformRole);
  if (c.ServiceAccount) o.Set("serviceAccount", true);
  if (!c.SubjectType.empty()) o.Set("subjectType", c.SubjectType);
  if (!c.AgentID.empty()) o.Set("agentId", c.AgentID);
  json::Array orgs;
  for (const auto& org : c.Organizations) {
    json::Object e;
    e.Set("organizationId", org.OrganizationID)
        .Set("name", org.Name)
        .Set("accessLevel", org.AccessLevel)
        .Set("teams", json::Value::List(org.Teams))
        .Set("roles", json::Value::List(org.Roles))
        .Set("products", json::Value::List(org.Products))
        .Set("memberId", org.MemberID);
    orgs.emplace_back(std::move(e));
  }
  o.Set("organizations", json::Value(std::move(orgs)));
  if (c.Confirmation) {
    json::Object cnf;
    cnf.Set("jkt", c.Confirmation->JKT);
    o.Set("cnf", json::Value(std::move(cnf)));
  }
  return o;
}

Result<CustomClaims> ParseClaims(std::string_view json_text) {
  nlohmann::json j;
  json::ParseError perr;
  if (!json::ParseNlohmann(json_text, j, &perr)) return errors::New(perr.message);
  if (!j.is_object()) return errors::New("claims are not a JSON object");
  CustomClaims c;
  auto& r = c.Registered;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"iss", &r.Issuer}, {"sub", &r.Subject}, {"jti", &r.ID},
                          {"accountId", &c.AccountID}, {"personId", &c.PersonID}, {"email", &c.Email},
                          {"sessionId", &c.SessionID}, {"platformRole", &c.PlatformRole}, {"subjectType", &c.SubjectType},
                          {"agentId", &c.AgentID}}) {
    if (auto st = json::GetString(j, key, *out); !st.ok()) return statusError(st);
  }
  if (auto st = json::GetBool(j, "serviceAccount", c.ServiceAccount); !st.ok()) return statusError(st);
  if (const nlohmann::json* aud = json::FindField(j, "aud"); aud != nullptr && !aud->is_null()) {
    if (aud->is_string()) {
      r.Audience = {aud->get<std::string>()};
    } else if (auto st = json::GetStringList(j, "aud", r.Audience); !st.ok()) {
      return errors::New("invalid type for claim: aud");
    }
  }
  for (auto [key, out] : {std::pair<const char*, std::optional<timefmt::Time>*>{"exp", &r.ExpiresAt}, {"nbf", &r.NotBefore},
                          {"iat", &r.IssuedAt}}) {
    auto d = readDate(j, key);
    if (!d.ok()) return d.err();
    *out = *d;
  }
  if (const nlohmann::json* orgs = json::FindField(j, "organizations"); orgs != nullptr && !orgs->is_null()) {
    if (!orgs->is_array()) return errors::New("json: cannot unmarshal into field \"organizations\" of type []OrganizationClaim");
    for (const auto& e : *orgs) {
      OrganizationClaim oc;
      if (!e.is_null() && !e.is_object()) return errors::New("json: cannot unmarshal into field \"organizations\" of type OrganizationClaim");
      for (auto [key, out] : {std::pair<const char*, std::string*>{"organizationId", &oc.OrganizationID}, {"name", &oc.Name},
                              {"accessLevel", &oc.AccessLevel}, {"memberId", &oc.MemberID}}) {
        if (auto st = json::GetString(e, key, *out); !st.ok()) return statusError(st);
      }
      for (auto [key, out] : {std::pair<const char*, std::vector<std::string>*>{"teams", &oc.Teams}, {"roles", &oc.Roles},
                              {"products", &oc.Products}}) {
        if (auto st = json::GetStringList(e, key, *out); !st.ok()) return statusError(st);
      }
      c.Organizations.push_back(std::move(oc));
    }
  }
  if (const nlohmann::json* cnf = json::FindField(j, "cnf"); cnf != nullptr && !cnf->is_null()) {
    jwtauth::Confirmation conf;
    if (auto st = json::GetString(*cnf, "jkt", conf.JKT); !st.ok()) return statusError(st);
    c.Confirmation = conf;
  }
  return c;
}

Result<CustomClaims> ParseUnverified(std::string_view token) {
  auto dot1 = token.find('.');
  auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return errors::New("token contains an invalid number of segments");
  }
  std::string why;
  auto header = base64::RawURLEncoding.Decode(token.substr(0, dot1), &why);
  if (!header) return errors::New("could not base64 decode header: " + why);
  nlohmann::json hj;
  if (!json::ParseNlohmann(*header, hj) || !hj.is_object()) return errors::New("could not JSON decode header");
  auto payload = base64::RawURLEncoding.Decode(token.substr(dot1 + 1, dot2 - dot1 - 1), &why);
  if (!payload) return errors::New("could not base64 decode claim: " + why);
  auto claims = ParseClaims(*payload);
  if (!claims.ok()) return errors::Wrap(claims.err(), "could not JSON decode claim");
  return claims;
}

}  // namespace brisel::jwtauth
