#include "proxy/ReverseProxyURL.hpp"

#include <algorithm>
#include <array>

#include <ombrelia/OmbreliaLogger.hpp>

#include "platform/CurlUrlReading.hpp"
#include "platform/url/PrintableRun.hpp"
#include "platform/url/UriCharacters.hpp"
#include "platform/url/UrlReference.hpp"
#include "platform/url/Utf8.hpp"
#include "proxy/OriginCredentials.hpp"
#include "webserver/core/WebServerRequestHeadParser.hpp"

namespace ombrelia {
namespace {

bool isHttpScheme(const Url& url) { return url.scheme() == "http" || url.scheme() == "https"; }

// A player may send the local URL in absolute form, and HEAD is the longest method it sends.
constexpr size_t kRequestLineOverhead = std::string_view("HEAD  HTTP/1.1").size();
constexpr size_t kMaxServed =
    WebServerRequestHeadParser::kMaxRequestLineBytes - kRequestLineOverhead;
static_assert(ReverseProxyURL::kMaxLocalURLBytes <= kMaxServed,
              "the server must accept the local URL of every origin URL the proxy promises");

// Bytes RFC 3986 allows nowhere unescaped, one lookup a byte.
constexpr std::array<bool, 256> kExcludedBytes = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = UriCharacters::isExcluded(static_cast<unsigned char>(c));
  return table;
}();

// Whether our server takes the byte at `i` of a path, query or fragment as it is: anything
// RFC 3986 allows there, and "%" only where it starts an escape.
inline bool takenByLocalServer(std::string_view component, size_t i) {
  const auto c = static_cast<unsigned char>(component[i]);
  if (c != '%') return !kExcludedBytes[c];
  return i + 2 < component.size() && UriCharacters::isHex(component[i + 1]) &&
         UriCharacters::isHex(component[i + 2]);
}

// The printable bytes RFC 3986 allows nowhere unescaped, and "%", which is taken only where it
// starts an escape.
constexpr char kLocalServerStops[] = "\"<>\\`{}%";

// The characters the item's value keeps as they are, besides unreserved ones.
constexpr std::string_view kQueryValueKeeps = "!$'()*+,;:@/?";

// An origin URL may hold what browsers leave unescaped ("{", "}", "\\", "`", a "%" that starts
// no escape) but our own server, reading request targets as RFC 3986 does, refuses. The
// player's copy of the path, query and fragment escapes them; the origin gets its URL back from
// "__hls_origin_url" unchanged.
std::string escapedForLocalServer(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  // Copied a run at a time: nearly all of a URL (a signed query of kilobytes, in every line of a
  // large playlist) is taken as it is.
  size_t i = 0;
  while (i < component.size()) {
    size_t end = PrintableRun::skip(component, i, kLocalServerStops);
    while (end < component.size() && takenByLocalServer(component, end)) ++end;
    out.append(component.substr(i, end - i));
    if (end == component.size()) break;
    out += Url::percentEncode(component.substr(end, 1));
    i = end + 1;
  }
  return out;
}

// What our server reads back as the path it was given. It refuses a path whose escapes do not
// decode to UTF-8 ("caf%E9.ts", written for a Latin-1 file system): the player's copy then
// escapes every "%". And it would take a path that starts with "//" for an authority: the
// second "/" is escaped. Decoded, both are still the origin's path, with its extension.
std::string localPath(std::string_view originPath) {
  std::string path = escapedForLocalServer(originPath);
  // Without escapes the path is ASCII, and so decodes to UTF-8.
  const auto decoded =
      path.find('%') == std::string::npos ? std::nullopt : Url::percentDecode(path);
  if (decoded && !Utf8::isValid(*decoded)) {
    std::string escaped;
    for (char c : path) escaped += c == '%' ? "%25" : std::string(1, c);
    path = std::move(escaped);
  }
  if (path.starts_with("//")) path.replace(1, 1, "%2F");
  return path;
}

// The local URL's path and query, and its length as make() measures it.
struct LocalParts {
  std::string path;
  std::string query;
  size_t length;
};

LocalParts localParts(const Url& originURL) {
  const std::string origin = OriginCredentials::withoutUserInfo(originURL).toString();
  LocalParts parts{localPath(originURL.path()),
                   escapedForLocalServer(originURL.query().value_or("")), 0};
  if (!parts.query.empty()) parts.query.push_back('&');
  parts.query.append(ReverseProxyURL::kOriginURLKey).push_back('=');
  parts.query.append(ReverseProxyURL::encodeQueryValue(origin));
  parts.length =
      std::string_view("http://127.0.0.1:65535?").size() + parts.path.size() + parts.query.size();
  return parts;
}

}  // namespace

const size_t ReverseProxyURL::kMaxLocalURLBytesServed = kMaxServed;

bool ReverseProxyURL::isTakenByLocalServer(std::string_view component, size_t i) {
  return takenByLocalServer(component, i);
}

bool ReverseProxyURL::isKeptInQueryValue(char c) {
  return UriCharacters::isUnreserved(c) ||
         (c != '%' && kQueryValueKeeps.find(c) != std::string_view::npos);
}

std::string ReverseProxyURL::encodeQueryValue(std::string_view value) {
  return Url::percentEncode(value, kQueryValueKeeps);
}

std::string ReverseProxyURL::tooLongLine(size_t originBytes, std::string_view origin,
                                         size_t localBytes) {
  return "No local URL for an origin URL of " + std::to_string(originBytes) + " bytes on " +
         std::string(origin) + ": its local form would take " + std::to_string(localBytes) +
         " bytes, more than the " + std::to_string(kMaxLocalURLBytesServed) + " the proxy accepts";
}

size_t ReverseProxyURL::localLength(const Url& originURL) { return localParts(originURL).length; }

std::optional<Url> ReverseProxyURL::make(const Url& originURL, int port) {
  if (!isHttpScheme(originURL) || !originURL.host() || originURL.host()->empty()) {
    return std::nullopt;
  }
  LocalParts parts = localParts(originURL);
  // A URL the server would answer with 414 is no URL to hand out.
  if (parts.length > kMaxLocalURLBytesServed) return std::nullopt;
  Url local = OriginCredentials::withoutUserInfo(originURL);
  local.setScheme("http");
  local.setHost(std::string("127.0.0.1"));
  local.setPort(port);
  local.setPath(std::move(parts.path));
  if (originURL.fragment()) local.setFragment(escapedForLocalServer(*originURL.fragment()));
  local.setQuery(std::move(parts.query));
  return local;
}

std::optional<Url> ReverseProxyURL::originURL(std::string_view decodedQueryValue) {
  // The writer leaves "+" unencoded and the form parser reads it as a space: turn it back.
  std::string text(decodedQueryValue);
  std::replace(text.begin(), text.end(), ' ', '+');
  // Read as the playlist's references were, so the URL the store knows a segment by comes back
  // the same, whatever a browser leaves unescaped in it.
  auto read = UrlReference::read(text);
  // Nor one libcurl reads otherwise ("http://u:1234\@host/"): the store, the log and the origin
  // would name it by what libcurl takes for a user name and password.
  if (!read || !platform::CurlUrlReading::readsNoOtherCredentials(text, read.value())) {
    // Its text is not logged: whatever wrote it may have put a user name and password in it.
    if (OmbreliaLogger::isEnabled(OLogLevel::info, OLogModule::proxy)) {
      OmbreliaLogger::info("Request refused: its origin URL (" + std::to_string(text.size()) +
                               " bytes) is not an http(s) URL browsers and libcurl read alike",
                           OLogModule::proxy);
    }
    return std::nullopt;
  }
  // Credentials written into a request by hand are not taken: any page in a browser on this
  // device can send requests here. The URL goes on without them, so that its segment is known
  // by the same URL as the playlist's, and the origin gets only the ones the proxy keeps.
  const Url url = OriginCredentials::withoutUserInfo(read.value());
  OmbreliaLogger::debug("original url request: " + url.toString(), OLogModule::proxy);
  return url;
}

}  // namespace ombrelia
