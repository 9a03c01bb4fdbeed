// What the server, its helper processes and the Studio proxy share about local clients:
// the user data folder, the local API token kept there, the authentication mode, how a
// request proves it holds the token (a header or a WebSocket subprotocol entry), and
// which Host values and browser origins are acceptable. Every user of these formats must
// agree with this file byte for byte. Nothing here logs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net/http.h"

namespace kavrino::base::net {
struct ClientRequest;
}

namespace kavrino::localapi {

enum class AuthMode { Disabled, Observe, Required };
std::string_view authModeName(AuthMode m);  // "disabled", "observe", "required"

inline constexpr std::string_view kTokenFileName = "local-api-token-v1";
inline constexpr std::string_view kTokenHeader = "X-Kavrino-Local-Token";
inline constexpr std::string_view kAppSubprotocol = "kavrino.v1";
inline constexpr std::string_view kAuthSubprotocolPrefix = "kavrino.auth.";

// Immutable after construction; shared by every request task without a lock. A null
// authenticator behaves as one without a token in mode "disabled".
class Authenticator {
 public:
  Authenticator(std::string token, AuthMode mode);

  bool available() const;
  AuthMode mode() const { return mode_; }
  bool required() const { return mode_ == AuthMode::Required; }
  bool httpAuthenticated(const base::net::Request& r) const;
  bool webSocketAuthenticated(const base::net::Request& r) const;

 private:
  std::string token_;
  AuthMode mode_;
};
using AuthenticatorPtr = std::shared_ptr<const Authenticator>;

bool Available(const AuthenticatorPtr& a);
AuthMode Mode(const AuthenticatorPtr& a);
bool Required(const AuthenticatorPtr& a);
bool HTTPAuthenticated(const AuthenticatorPtr& a, const base::net::Request& r);
bool WebSocketAuthenticated(const AuthenticatorPtr& a, const base::net::Request& r);

// KAVRINO_LOCAL_API_AUTH: "0"/"off"/"disabled" and "1"/"enforce"/"required" (trimmed, any
// case) keep their meaning; "observe" selects observe mode; anything else, unset or empty
// included, is "required", so no local process reaches the command routes unproven.
AuthMode AuthModeFromEnvironment();

struct LoadedAuthenticator {
  AuthenticatorPtr auth;  // always set; empty token when the token failed
  std::optional<base::Error> error;
};
LoadedAuthenticator LoadOrCreateAuthenticator();

// Trimmed KAVRINO_USERDATA, else "kavrino" in the user configuration folder, else empty.
std::string ResolveUserDataDir();
base::Result<std::string> TokenPath();
base::Result<std::string> ReadToken();
// Reads the token file, creating it when missing. A file whose content stays invalid
// after the retries is replaced atomically, so the protected routes do not stay locked.
base::Result<std::string> LoadOrCreateToken();
// Sets the token header on an outgoing request and keeps the request off any proxy; false
// (request untouched) when no valid token can be read. Never creates a token.
bool AddTokenHeader(base::net::ClientRequest* request);

bool IsAllowedHost(std::string_view host, std::string_view port);
bool IsAllowedBrowserOrigin(const base::net::Request& r);
bool IsBrowserRequestWithoutOrigin(const base::net::Request& r);

struct OriginResult {
  std::string value;
  bool wellFormed;
};
OriginResult requestOrigin(const base::net::Request& r);
std::vector<std::string> requestedProtocols(const base::net::Request& r);
bool tokenEqual(std::string_view expected, std::string_view presented);
bool isElectronUserAgent(std::string_view ua);
bool isDevelopmentMode();

// The product web application's origins, compared exactly.
const std::vector<std::string>& productWebOrigins();

}  // namespace kavrino::localapi
