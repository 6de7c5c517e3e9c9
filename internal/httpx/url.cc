/*
 * Splits an absolute URL into its parts and writes it back in several forms. ParseUrl cuts the
 * text from the outside in: fragment, scheme, query, path, userinfo, then host and port, checking
 * the pieces as it goes. The path and query are also kept as written, and the output methods use
 * those raw forms, so escapes survive a round trip. The methods rely on what ParseUrl enforces: a
 * hostname without brackets, and a port that is empty or a number up to 65535.
 */
#include "internal/httpx/url.h"

#include <algorithm>
#include <cctype>

#include "internal/base/quote.h"

namespace kavri::httpx {
namespace {

base::Error ParseError(std::string_view text, std::string_view what) {
  return base::Errorf("parse {}: {}", base::Quote(text), what);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

int DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

}  // namespace

std::string Url::Host() const {
  // A colon can only mean an IPv6 address here, since ParseUrl refuses one outside brackets. The
  // brackets it removed are put back: "::1" with port "8080" gives "[::1]:8080".
  std::string h = hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string Url::HostPortOrDefault() const {
  std::string h = hostname.find(':') != std::string::npos ? "[" + hostname + "]" : hostname;
  // A scheme other than http or https has no default, so the port becomes "0".
  std::string p = port.empty() ? std::to_string(DefaultPort(scheme)) : port;
  return h + ":" + p;
}

int Url::PortNumber() const {
  if (port.empty()) return DefaultPort(scheme);
  // std::stoi throws on text that is not a number, so a Url filled in by hand needs a numeric
  // port.
  return std::stoi(port);
}

std::string Url::RequestURI() const {
  std::string uri = raw_path.empty() ? "/" : raw_path;
  if (!raw_query.empty()) uri += "?" + raw_query;
  return uri;
}

std::string Url::String() const {
  std::string s = scheme + "://";
  if (!userinfo.empty()) s += userinfo + "@";
  s += Host() + raw_path;
  if (!raw_query.empty()) s += "?" + raw_query;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

std::string Url::Redacted() const {
  Url copy = *this;
  // Cuts at the first colon, so "u:p:q" becomes "u:xxxxx" and a password containing colons is
  // hidden whole.
  if (auto colon = copy.userinfo.find(':'); colon != std::string::npos) {
    copy.userinfo = copy.userinfo.substr(0, colon) + ":xxxxx";
  }
  return copy.String();
}

base::Result<Url> ParseUrl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return base::Fail(ParseError(text, "net/url: invalid control character in URL"));
  }
  Url u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !ValidScheme(rest.substr(0, colon))) {
    return base::Fail(ParseError(text, "missing protocol scheme"));
  }
  u.scheme = Lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 1);
  if (rest.substr(0, 2) != "//") return base::Fail(ParseError(text, "missing host"));
  rest.remove_prefix(2);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest, path;
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  // The last "@" separates userinfo from host, so an earlier one stays in the userinfo.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port_part;
  const bool bracketed = !authority.empty() && authority[0] == '[';
  if (bracketed) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail(ParseError(text, "missing ']' in host"));
    // For "[::1]:80" the closing bracket is at 4, so the host is the 3 characters from 1, "::1",
    // and port_part is ":80".
    host = authority.substr(1, close - 1);
    port_part = authority.substr(close + 1);
    if (!port_part.empty() && port_part[0] != ':') {
      return base::Fail(ParseError(text, fmt::format("invalid port {} after host", base::Quote(port_part))));
    }
  } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    // The colon stays in port_part so that error messages can quote it.
    port_part = authority.substr(c);
  }
  if (!port_part.empty()) {
    std::string_view digits = port_part.substr(1);
    // The order matters: std::stoi runs only on at most five digits, so it can neither throw nor
    // overflow. "70000" gets that far and is refused by the range check. A lone ":" passes and
    // leaves the port empty.
    if (!std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        digits.size() > 5 || (!digits.empty() && std::stoi(std::string(digits)) > 65535)) {
      return base::Fail(ParseError(text, fmt::format("invalid port {} after host", base::Quote(port_part))));
    }
    u.port = std::string(digits);
  }
  // Unescaping comes before the character check, so an escaped separator such as "%2F" is caught
  // as "/".
  auto decoded_host = PathUnescape(host);
  if (!decoded_host) return base::Fail(ParseError(text, decoded_host.error().text()));
  // A host name that would print differently from how it was read (a
  // separator, an escape, a colon outside brackets, a control byte) is
  // refused: the same URL must name the same server when written back.
  for (unsigned char c : *decoded_host) {
    if (c < 0x20 || c == 0x7f || c == ' ' ||
        std::string_view("%/?#@[]").find(static_cast<char>(c)) != std::string_view::npos || (c == ':' && !bracketed)) {
      return base::Fail(ParseError(
          text, fmt::format("invalid character {} in host name", base::Quote(std::string(1, static_cast<char>(c))))));
    }
  }
  u.hostname = Lower(*decoded_host);
  u.raw_path = std::string(path);
  auto decoded_path = PathUnescape(path);
  if (!decoded_path) return base::Fail(ParseError(text, decoded_path.error().text()));
  u.path = *decoded_path;
  return u;
}

}  // namespace kavri::httpx
