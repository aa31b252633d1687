// Parses arbitrary text as the status endpoint URL. The expectations are
// derived here from the URL text itself with the RFC 3986 layout (a text the
// parser accepts is a URI, so the authority, user information, host and port
// sit where the grammar puts them), not from the URL library, so a change in
// how the client reads the library's view shows up:
//   - a text with a NUL byte is refused; a refusal says "invalid URL";
//   - an authority that is not host[:port] (as in "h:8o80/x") is refused or
//     unsupported, never sent to a guessed host, port and path;
//   - the masked text is the input with exactly the password replaced by
//     "xxxxx" (and so never shows a password that occurs nowhere else);
//   - the endpoint is supported exactly for an http URL with a non-empty
//     name or IP host and, when written, a port of 1 to 65535;
//   - a supported endpoint has the host, Host header, port, target and Basic
//     credentials that the text spells, and its target is fit for a request
//     line (starts with "/", only visible ASCII, no fragment).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "httpclient/client.h"
#include "check.h"

#ifdef KESTREL_FUZZ_SKIP_MALFORMED_AUTHORITY
#include <boost/url/parse.hpp>
#endif

using namespace kestrel;

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of user information; the parser has already refused
// malformed escapes.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (in.size() - i == 1) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::size_t Count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The pieces of an accepted URI, as positions in its text.
struct Layout {
  std::string_view scheme;
  bool hasAuthority = false;
  std::optional<std::string_view> userinfo;  // before the '@'
  std::optional<std::size_t> passwordAt;     // offset of the password in the URL
  std::size_t passwordSize = 0;
  std::string_view hostport;  // after the '@'
  std::string_view host;      // as written, brackets included
  std::optional<std::string_view> port;  // the digits after ':' (maybe none)
  std::string_view pathAndQuery;         // after the authority, up to '#'
  // The authority is not host[:digits]: what follows the host is neither a
  // port nor the start of a path, query or fragment (as in "h:8o80/x" or
  // "[::1]x"). RFC 3986 has no such URI.
  bool malformedAuthority = false;
};

Layout Split(std::string_view url) {
  Layout l;
  const std::size_t colon = url.find(':');
  l.scheme = url.substr(0, colon);
  std::string_view rest = url.substr(colon + 1);
  std::size_t restAt = colon + 1;
  if (rest.starts_with("//")) {
    l.hasAuthority = true;
    const std::size_t authorityAt = restAt + 2;
    const std::size_t end = url.find_first_of("/?#", authorityAt);
    const std::string_view authority =
        url.substr(authorityAt, end == std::string_view::npos ? std::string_view::npos : end - authorityAt);
    // Neither a host nor user information may contain '@'.
    const std::size_t at = authority.find('@');
    l.hostport = authority;
    if (at != std::string_view::npos) {
      l.userinfo = authority.substr(0, at);
      l.hostport = authority.substr(at + 1);
      const std::size_t pc = l.userinfo->find(':');
      if (pc != std::string_view::npos) {
        l.passwordAt = authorityAt + pc + 1;
        l.passwordSize = at - pc - 1;
      }
    }
    std::size_t hostEnd;
    if (l.hostport.starts_with('[')) {
      hostEnd = l.hostport.find(']') + 1;
    } else {
      hostEnd = std::min(l.hostport.find(':'), l.hostport.size());
    }
    l.host = l.hostport.substr(0, hostEnd);
    // A name or IPv4 address: unreserved, sub-delims and %-escapes only.
    if (!l.host.starts_with('[') &&
        l.host.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%!$&'()*+,;=") !=
            std::string_view::npos) {
      l.malformedAuthority = true;
    }
    if (hostEnd < l.hostport.size()) {
      if (l.hostport[hostEnd] != ':') l.malformedAuthority = true;
      l.port = l.hostport.substr(hostEnd + 1);
      if (l.port->find_first_not_of("0123456789") != std::string_view::npos) l.malformedAuthority = true;
    }
    rest = end == std::string_view::npos ? std::string_view{} : url.substr(end);
  }
  l.pathAndQuery = rest.substr(0, rest.find('#'));
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const Result<httpclient::Endpoint> parsed = httpclient::Endpoint::Parse(url);
  if (!parsed) {
    Check(parsed.error().Text().starts_with("invalid URL"));
    return 0;
  }
  Check(url.find('\0') == std::string_view::npos);
  const httpclient::Endpoint& e = *parsed;
  const Layout l = Split(url);
  // Such a text is not a URL; were it sent, host, port and target would be
  // guesses ("h:8o80/x" is not port 8 and path "/o80/x").
#ifdef KESTREL_FUZZ_SKIP_MALFORMED_AUTHORITY
  // Defined to fuzz on past a client that still sends texts where Boost.URL
  // 1.81 lets a path without "/" follow the authority ("http://h:8o80/x",
  // "http://127.0.0.1tus"): skips exactly those.
  if (const auto view = boost::urls::parse_uri(boost::urls::string_view(url.data(), url.size()));
      view && view->has_authority() && !view->encoded_path().empty() && !view->encoded_path().starts_with('/')) {
    return 0;
  }
#endif
  if (l.malformedAuthority) {
    Check(e.Unsupported());
    return 0;
  }

  // Masking: exactly the password's bytes change.
  const std::string& masked = e.Masked();
  if (l.passwordAt && l.passwordSize > 0) {
    const std::string_view password = url.substr(*l.passwordAt, l.passwordSize);
    Check(masked.size() == url.size() - password.size() + 5);
    std::string expected(url.substr(0, *l.passwordAt));
    expected += "xxxxx";
    expected += url.substr(*l.passwordAt + l.passwordSize);
    Check(masked == expected);
    // A password that cannot straddle the "xxxxx" and occurs nowhere else
    // must not be readable in log lines.
    if (password.size() >= 3 && password.find('x') == std::string_view::npos && Count(url, password) == 1) {
      Check(masked.find(password) == std::string::npos);
    }
  } else {
    Check(masked == url);
  }

  // Which endpoints can be sent to.
  std::optional<unsigned long> port;
  bool portValid = true;
  if (l.port && !l.port->empty()) {
    unsigned long value = 0;
    for (char c : *l.port) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      if (value > 65535) break;
    }
    portValid = value >= 1 && value <= 65535;
    port = value;
  }
  const bool supportable = EqualIgnoringCase(l.scheme, "http") && l.hasAuthority && !l.host.empty() &&
                           !l.host.starts_with("[v") && !l.host.starts_with("[V") && portValid;
  Check(!e.Unsupported() == supportable);
  if (!supportable) {
    Check(!e.Unsupported().Text().empty());
    return 0;
  }

  Check(e.Port() != 0);
  Check(e.Port() == (port ? *port : 80));
  Check(!e.Host().empty());
  if (l.host.starts_with('[')) {
    Check(e.IsAddressLiteral());
    Check(e.Host() == l.host.substr(1, l.host.size() - 2));
  } else if (e.IsAddressLiteral()) {
    Check(e.Host() == l.host);
  } else {
    // A name is looked up decoded.
    Check(e.Host() == PercentDecode(l.host));
  }
  std::string hostHeader(l.host);
  if (port) hostHeader += ":" + std::string(*l.port);
  Check(e.HostHeader() == hostHeader);

  const std::string& target = e.Target();
  Check(target.starts_with('/'));
  for (char c : target) Check(c > ' ' && c < 0x7f && c != '#');
  Check(target == (l.pathAndQuery.starts_with('/') ? std::string(l.pathAndQuery) : "/" + std::string(l.pathAndQuery)));

  if (l.userinfo) {
    const std::size_t pc = l.userinfo->find(':');
    const std::string user = PercentDecode(l.userinfo->substr(0, pc));
    const std::string password = pc == std::string_view::npos ? "" : PercentDecode(l.userinfo->substr(pc + 1));
    Check(e.Authorization() == "Basic " + Base64(user + ":" + password));
  } else {
    Check(e.Authorization().empty());
  }
  return 0;
}
