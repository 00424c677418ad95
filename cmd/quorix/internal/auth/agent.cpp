/*
 * Signs an agent in with a client id and secret and renews that sign-in. ExchangeAgentCredentials
 * trades the pair for an access token and builds Credentials from the reply and the token's own
 * claims, saving nothing itself. reExchangeAgent repeats the trade with the secret from the
 * keychain, fills gaps from the stored sign-in and writes the file, so it must run under the
 * credentials lock. Secrets are saved and loaded through two replaceable functions.
 */
#include "cmd/quorix/internal/auth/auth.hpp"
#include "cmd/quorix/internal/auth/internal.hpp"
#include "cmd/quorix/internal/keyring/keyring.hpp"
#include "pkg/jwtauth/jwtauth.hpp"
#include "pkg/log/log.hpp"

namespace quorix::auth {

namespace errors = brisel::errors;
namespace json = brisel::json;
namespace log = brisel::log;

// Made once at start-up, so it carries that call stack.
const error errKeychainTimeout = errors::New("keychain did not respond");

std::function<error(const std::string&, const std::string&)> agentKeyringSet = realAgentKeyringSet;
std::function<Result<std::string>(const std::string&)> agentKeyringGet = realAgentKeyringGet;

namespace {

// Entries are looked up by this service name plus the client id, so another value here would put
// secrets already stored out of reach.
constexpr const char* kAgentService = "quorix-agent";

error readAgentToken(const std::string& body, agentTokenResponse& out) {
  nlohmann::json j;
  if (auto err = internal::decodeJSON(body, j)) return err;
  if (auto st = json::GetString(j, "access_token", out.AccessToken); !st.ok()) return errors::Plain(st.message());
  if (auto st = json::GetInt64(j, "expires_in", out.ExpiresIn); !st.ok()) return errors::Plain(st.message());
  if (auto st = json::GetString(j, "token_type", out.TokenType); !st.ok()) return errors::Plain(st.message());
  return nullptr;
}

}  // namespace

// The signature is not checked, so the ids are only what the token says. An unreadable token gives
// two empty strings, not an error. With organisations A and B listed in that order, A is returned.
std::pair<std::string, std::string> identityFromToken(const std::string& token) {
  auto claims = brisel::jwtauth::ParseUnverified(token);
  if (!claims.ok()) return {"", ""};
  std::string org = claims->Organizations.empty() ? std::string() : claims->Organizations.front().OrganizationID;
  return {claims->AgentID, org};
}

Result<Credentials> ExchangeAgentCredentials(const Context& ctx, const std::string& platformURL, const std::string& clientID,
                                             const std::string& secret) {
  json::Object body = json::Object::Map();
  body.Set("client_id", clientID).Set("client_secret", secret);
  auto req = brisel::httpx::NewRequest(ctx, "POST", platformURL + "/v1/identity/agent-credentials",
                                       json::Encode(body, json::Style::Compact));
  if (!req.ok()) return errors::Wrap(req.err(), "building agent credential request");
  req->header.Set("Content-Type", "application/json");
  auto resp = brisel::httpx::DefaultClient()->Do(std::move(*req));
  if (!resp.ok()) return errors::Wrap(resp.err(), "exchanging agent credentials");
  if (resp->status != 200) {
    return errors::New("agent credentials were refused — check the client id and secret, and that the agent has not been revoked");
  }
  agentTokenResponse tok;
  if (auto err = readAgentToken(resp->body, tok)) return errors::Wrap(err, "decoding agent token response");
  if (tok.AccessToken.empty()) return errors::New("the platform returned no access token for these agent credentials");
  Credentials c;
  c.AccessToken = tok.AccessToken;
  c.ExpiresAt = clockNow().Add(std::chrono::seconds(internal::clampSeconds(tok.ExpiresIn)));
  std::tie(c.AgentID, c.OrgID) = identityFromToken(tok.AccessToken);
  // A non-empty ClientID makes IsAgent true, which is how refreshLocked later picks
  // reExchangeAgent; RefreshToken stays empty.
  c.ClientID = clientID;
  if (auto err = internal::refuseHeaderBreaks({{"access_token", &c.AccessToken}, {"agentId", &c.AgentID}, {"organizationId", &c.OrgID}})) {
    return err;
  }
  return c;
}

Result<Credentials> reExchangeAgent(const Context& ctx, const std::string& platformURL, const Credentials& stored) {
  auto secret = LoadAgentSecret(stored.ClientID);
  if (!secret.ok()) {
    return errors::Errorf(
        "could not read this agent's client secret from the keychain: %w — run 'quorix agent login' to store it again",
        secret.err());
  }
  // The context limits only this exchange; the keychain read above takes no context and relies on
  // its own timeout.
  auto fresh = ExchangeAgentCredentials(ctx, platformURL, stored.ClientID, *secret);
  if (!fresh.ok()) return fresh.err();
  Credentials n = std::move(*fresh);
  if (n.AgentID.empty()) n.AgentID = stored.AgentID;
  // Id and name fall back together, so a stored name is never put beside an id taken from the new
  // token.
  if (n.OrgID.empty()) {
    n.OrgID = stored.OrgID;
    n.OrgName = stored.OrgName;
  }
  // Called with the credentials lock held: write without taking it again.
  if (auto save_err = internal::saveUnlocked(n)) {
    // Only a warning, because the secret is still in the keychain and the exchange can be
    // repeated; refreshLocked has to fail in the same place for a user's sign-in.
    log::Warn("could not cache the refreshed agent token; the next command will re-exchange",
              {log::Err(save_err), log::Str("agent_id", n.AgentID)});
  }
  return n;
}

error SaveAgentSecret(const std::string& clientID, const std::string& secret) { return agentKeyringSet(clientID, secret); }

Result<std::string> LoadAgentSecret(const std::string& clientID) { return agentKeyringGet(clientID); }

error realAgentKeyringSet(const std::string& clientID, const std::string& secret) {
  // The strings are captured by copy, so the callback does not depend on the caller's arguments
  // should it still be running once the time limit has passed.
  return keyring::CallWithTimeout<error>(
      [clientID, secret](keyring::Keyring& k) { return k.Set(kAgentService, clientID, secret); }, errKeychainTimeout);
}

Result<std::string> realAgentKeyringGet(const std::string& clientID) {
  return keyring::CallWithTimeout<Result<std::string>>(
      [clientID](keyring::Keyring& k) { return k.Get(kAgentService, clientID); }, errKeychainTimeout);
}

}  // namespace quorix::auth
