#include <ombrelia/Url.hpp>

#include <array>
#include <cctype>
#include <charconv>

#include "platform/CurlUrlReading.hpp"
#include "platform/url/UriCharacters.hpp"
#include "platform/url/UrlPath.hpp"
#include "platform/url/UrlReference.hpp"

namespace ombrelia {
namespace {

bool isAlpha(char c) { return UriCharacters::isAlpha(c); }
bool isDigit(char c) { return UriCharacters::isDigit(c); }
bool isHex(char c) { return UriCharacters::isHex(c); }
// One lookup a byte where a URL is encoded byte by byte.
constexpr std::array<bool, 256> kUnreservedBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = UriCharacters::isUnreserved(static_cast<char>(c));
  return table;
}();
int hexValue(char c) {
  if (isDigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}
char toLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = toLower(c);
  return out;
}

bool isForbidden(unsigned char c) { return UriCharacters::isExcluded(c); }

bool escapesAreValid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size())
        return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2]))
        return false;
      i += 2;
    }
  }
  return true;
}

bool isValidScheme(std::string_view s) {
  if (s.empty() || !isAlpha(s[0]))
    return false;
  for (char c : s) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
      return false;
  }
  return true;
}

std::optional<int> defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws")
    return 80;
  if (scheme == "https" || scheme == "wss")
    return 443;
  return std::nullopt;
}

std::string normalizeEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  UriCharacters::appendNormalizedEscapes(out, s);
  return out;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  for (unsigned char c : text) {
    if (isForbidden(c))
      return std::nullopt;
  }
  if (!escapesAreValid(text))
    return std::nullopt;

  Url url;
  std::string_view rest = text;

  // Scheme: only when a valid scheme precedes the first ":" of the first segment.
  const size_t firstDelimiter = rest.find_first_of(":/?#");
  if (firstDelimiter != std::string_view::npos && rest[firstDelimiter] == ':') {
    std::string_view scheme = rest.substr(0, firstDelimiter);
    if (!isValidScheme(scheme))
      return std::nullopt;  // "1a:b" is neither URL nor relative path
    url.scheme_ = lowered(scheme);
    rest.remove_prefix(firstDelimiter + 1);
  }

  const size_t fragmentStart = rest.find('#');
  if (fragmentStart != std::string_view::npos) {
    url.fragment_ = std::string(rest.substr(fragmentStart + 1));
    rest = rest.substr(0, fragmentStart);
  }
  const size_t queryStart = rest.find('?');
  if (queryStart != std::string_view::npos) {
    url.query_ = std::string(rest.substr(queryStart + 1));
    rest = rest.substr(0, queryStart);
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t authorityEnd = rest.find('/');
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      url.userInfo_ = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view portText;
    if (authority.starts_with("[")) {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos)
        return std::nullopt;
      host = authority.substr(1, close - 1);
      for (char c : host) {
        if (!isHex(c) && c != ':' && c != '.')
          return std::nullopt;
      }
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':')
          return std::nullopt;
        portText = after.substr(1);
      }
    } else {
      const size_t colon = authority.find(':');
      host = authority.substr(0, colon);
      if (colon != std::string_view::npos)
        portText = authority.substr(colon + 1);
      if (host.find_first_of("[]") != std::string_view::npos)
        return std::nullopt;
    }
    url.host_ = std::string(host);
    if (!portText.empty()) {
      int port = 0;
      auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
      if (ec != std::errc() || end != portText.data() + portText.size() || port < 0 ||
          port > 65535 || !isDigit(portText[0])) {
        return std::nullopt;
      }
      url.port_ = port;
    }
  }
  url.path_ = std::string(rest);
  return url;
}

std::optional<Url> Url::parseAbsolute(std::string_view text) {
  auto url = parse(text);
  if (!url || url->scheme_.empty() || !url->host_ || url->host_->empty())
    return std::nullopt;
  return url;
}

std::optional<Url> Url::parseAsBrowser(std::string_view text) {
  auto read = UrlReference::read(text);
  if (!read) return std::nullopt;
  // Once read, the text is gone: "http://u:1234\@host/" would become "http://u:1234/@host/",
  // which both read alike, and no later check could tell that libcurl finds a password in it.
  if (!platform::CurlUrlReading::readsNoOtherCredentials(text, read.value())) return std::nullopt;
  return std::move(read).value();
}

void Url::setScheme(std::string scheme) {
  scheme_ = lowered(scheme);
}
void Url::setUserInfo(std::optional<std::string> userInfo) { userInfo_ = std::move(userInfo); }
void Url::setHost(std::optional<std::string> host) {
  host_ = std::move(host);
}
void Url::setPort(std::optional<int> port) {
  port_ = port;
}
void Url::setPath(std::string path) {
  path_ = std::move(path);
}
void Url::setQuery(std::optional<std::string> query) {
  query_ = std::move(query);
}
void Url::setFragment(std::optional<std::string> fragment) {
  fragment_ = std::move(fragment);
}

std::string Url::authority() const {
  if (!host_)
    return {};
  std::string out;
  if (userInfo_)
    out.append(*userInfo_).push_back('@');
  if (host_->find(':') != std::string::npos) {
    out.append("[").append(*host_).append("]");
  } else {
    out.append(*host_);
  }
  if (port_)
    out.append(":").append(std::to_string(*port_));
  return out;
}

std::string Url::toString() const {
  std::string out;
  if (!scheme_.empty())
    out.append(scheme_).push_back(':');
  if (host_)
    out.append("//").append(authority());
  out.append(path_);
  if (query_)
    out.append("?").append(*query_);
  if (fragment_)
    out.append("#").append(*fragment_);
  return out;
}

std::string Url::decodedPath() const {
  return percentDecode(path_).value_or(path_);
}

std::string Url::lastPathComponent() const {
  std::string_view path = path_;
  if (path.empty())
    return {};
  while (path.size() > 1 && path.back() == '/')
    path.remove_suffix(1);
  if (path == "/")
    return "/";
  const size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return percentDecode(last).value_or(std::string(last));
}

std::string Url::pathExtension() const {
  const std::string last = lastPathComponent();
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == last.size())
    return {};
  return last.substr(dot + 1);
}

Url Url::appendingPathComponent(std::string_view component) const {
  Url url = *this;
  if (url.path_.empty() ? url.host_.has_value() : url.path_.back() != '/')
    url.path_.push_back('/');
  url.path_.append(percentEncode(component, "/!$&'()*+,;=:@"));
  return url;
}

Url Url::deletingLastPathComponent() const {
  Url url = *this;
  std::string& path = url.path_;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    // Built a character at a time: GCC 12 at -O3 takes assigning a literal to a string that
    // may be empty for an overlapping copy and warns (-Wrestrict), wrongly.
    path.clear();
    if (host_) path.push_back('/');
  } else {
    path.erase(slash + 1);
  }
  return url;
}

Url Url::standardized() const {
  Url url = *this;
  url.path_ = UrlPath::removingDotSegments(path_);
  return url;
}

std::vector<UrlQueryItem> Url::queryItems() const {
  std::vector<UrlQueryItem> items;
  if (!query_ || query_->empty())
    return items;
  std::string_view query = *query_;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos)
      end = query.size();
    std::string_view item = query.substr(start, end - start);
    const size_t eq = item.find('=');
    UrlQueryItem out;
    std::string_view name = item.substr(0, eq);
    out.name = percentDecode(name).value_or(std::string(name));
    if (eq != std::string_view::npos) {
      std::string_view value = item.substr(eq + 1);
      out.value = percentDecode(value).value_or(std::string(value));
    }
    items.push_back(std::move(out));
    start = end + 1;
  }
  return items;
}

void Url::setQueryItems(const std::vector<UrlQueryItem>& items) {
  // Kept unescaped: what RFC 3986 allows in a query, except the item and pair delimiters
  // "&" and "=", and "+", which form decoders read as a space.
  static constexpr std::string_view kKeep = "!$'()*,;:@/?";
  std::string query;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      query.push_back('&');
    query.append(percentEncode(items[i].name, kKeep));
    if (items[i].value)
      query.append("=").append(percentEncode(*items[i].value, kKeep));
  }
  query_ = std::move(query);
}

Url Url::resolving(const Url& ref) const {
  // RFC 3986 5.2.2, strict: a reference with a scheme is taken as absolute.
  Url target;
  if (!ref.scheme_.empty()) {
    target = ref;
    target.path_ = UrlPath::removingDotSegments(ref.path_);
    return target;
  }
  target.scheme_ = scheme_;
  target.fragment_ = ref.fragment_;
  if (ref.host_) {
    target.userInfo_ = ref.userInfo_;
    target.host_ = ref.host_;
    target.port_ = ref.port_;
    target.path_ = UrlPath::removingDotSegments(ref.path_);
    target.query_ = ref.query_;
    return target;
  }
  target.userInfo_ = userInfo_;
  target.host_ = host_;
  target.port_ = port_;
  if (ref.path_.empty()) {
    target.path_ = path_;
    target.query_ = ref.query_ ? ref.query_ : query_;
    return target;
  }
  if (ref.path_.front() == '/') {
    target.path_ = UrlPath::removingDotSegments(ref.path_);
  } else {
    std::string merged;
    if (host_ && path_.empty()) {
      merged = "/" + ref.path_;
    } else {
      const size_t slash = path_.rfind('/');
      merged =
          (slash == std::string::npos ? std::string() : path_.substr(0, slash + 1)) + ref.path_;
    }
    target.path_ = UrlPath::removingDotSegments(merged);
  }
  target.query_ = ref.query_;
  return target;
}

std::optional<Url> Url::resolving(std::string_view reference) const {
  auto ref = parse(reference);
  if (!ref)
    return std::nullopt;
  return resolving(*ref);
}

std::string Url::normalizedString() const {
  Url url = *this;
  url.fragment_.reset();
  if (url.host_)
    url.host_ = lowered(*url.host_);
  if (url.port_ && url.port_ == defaultPort(url.scheme_))
    url.port_.reset();
  url.path_ = UrlPath::removingDotSegments(normalizeEscapes(path_));
  if (url.path_.empty() && url.host_ && (scheme_ == "http" || scheme_ == "https"))
    url.path_.push_back('/');  // not `= "/"`: see deletingLastPathComponent
  if (url.query_)
    url.query_ = normalizeEscapes(*url.query_);
  return url.toString();
}

std::string Url::percentEncode(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto kept = [keep](char c) {
    return kUnreservedBytes[static_cast<unsigned char>(c)] ||
           (c != '%' && keep.find(c) != std::string_view::npos);
  };
  std::string out;
  out.reserve(text.size());
  // Copied a run at a time: nearly all of a URL (a signed query of kilobytes, in every line of
  // a large playlist) is kept as it is.
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && kept(text[end])) ++end;
    out.append(text.substr(i, end - i));
    if (end == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[end]);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
    i = end + 1;
  }
  return out;
}

std::optional<std::string> Url::percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size())
      return std::nullopt;
    if (!isHex(text[i + 1]) || !isHex(text[i + 2]))
      return std::nullopt;
    out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace ombrelia
