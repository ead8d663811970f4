#pragma once
// Any thread: a value type.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ombrelia/Export.hpp>

namespace ombrelia {

// One query item, percent-decoded. An item written without "=" has no value.
struct UrlQueryItem {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const UrlQueryItem&, const UrlQueryItem&) = default;
};

// A URL or relative reference as RFC 3986 defines it. Components are kept in their
// percent-encoded form, exactly as written, so composing a parsed URL gives back its text;
// the decoded forms are read-outs.
class OMBRELIA_API Url {
 public:
  Url() = default;

  // Parses an absolute URL or a relative reference. Absent when the text is not a valid
  // reference (bad scheme, bad port, bad percent escape, spaces or control characters).
  static std::optional<Url> parse(std::string_view text);
  // Parses and requires a scheme and an authority (http://host/...).
  static std::optional<Url> parseAbsolute(std::string_view text);
  // Reads an absolute http(s) URL as browsers read one (the WHATWG URL Standard's parser): what
  // they take but RFC 3986 refuses ("{", "|", "`", a "%" that starts no escape) is kept, and every
  // component comes out as a browser writes it ("HTTP://Host:80/a/../b" is "http://host/b").
  // Absent for another scheme, for what browsers refuse, for a host only IDNA can read
  // (non-ASCII letters, or an "xn--" label), and for text libcurl reads apart where a user name
  // and password may stand ("http://u:1234\@host/": the user u at host for libcurl, the host u
  // for browsers), which names no one URL.
  static std::optional<Url> parseAsBrowser(std::string_view text);

  // Components, percent-encoded as written. Absent components differ from empty ones
  // ("http://h/p?" has an empty query, "http://h/p" has none).
  const std::string& scheme() const { return scheme_; }  // lower case
  const std::optional<std::string>& userInfo() const { return userInfo_; }
  const std::optional<std::string>& host() const { return host_; }  // IPv6 without brackets
  std::optional<int> port() const { return port_; }
  const std::string& path() const { return path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  bool hasAuthority() const { return host_.has_value(); }
  bool isAbsolute() const { return !scheme_.empty(); }

  void setScheme(std::string scheme);
  void setUserInfo(std::optional<std::string> percentEncodedUserInfo);
  void setHost(std::optional<std::string> host);
  void setPort(std::optional<int> port);
  void setPath(std::string percentEncodedPath);
  void setQuery(std::optional<std::string> percentEncodedQuery);
  void setFragment(std::optional<std::string> percentEncodedFragment);

  // The whole reference as text.
  std::string toString() const;
  // "host" or "host:port", IPv6 hosts in brackets; empty without an authority.
  std::string authority() const;

  // The decoded path.
  std::string decodedPath() const;
  // The last path component, decoded, without a trailing "/"; "/" for the root path.
  std::string lastPathComponent() const;
  // The decoded extension of the last path component, without the dot; empty when none.
  std::string pathExtension() const;
  // Path operations, on the encoded path; the component is percent-encoded as a path segment.
  Url appendingPathComponent(std::string_view component) const;
  Url deletingLastPathComponent() const;
  // The URL with "." and ".." segments removed from its path (RFC 3986 5.2.4).
  Url standardized() const;

  // Query items, decoded ("+" is kept as written: it is not a space in a URL query).
  std::vector<UrlQueryItem> queryItems() const;
  // Replaces the query with the given items, percent-encoding each name and value so that
  // it decodes back to the same items ("&", "=", "+", "#" and "%" are always encoded).
  void setQueryItems(const std::vector<UrlQueryItem>& items);

  // Resolves a reference against this URL as base (RFC 3986 5.2).
  Url resolving(const Url& reference) const;
  std::optional<Url> resolving(std::string_view reference) const;

  // A form for comparing two URLs: scheme and host in lower case, the scheme's default port
  // dropped, dot segments removed, an empty path of an http(s) URL made "/", the fragment
  // dropped; the query is kept.
  std::string normalizedString() const;

  friend bool operator==(const Url& a, const Url& b) { return a.toString() == b.toString(); }

  // Percent-encoding helpers. `keep` lists the characters besides unreserved ones that stay.
  static std::string percentEncode(std::string_view text, std::string_view keep = {});
  // Absent when an escape is malformed.
  static std::optional<std::string> percentDecode(std::string_view text);

 private:
  std::string scheme_;
  std::optional<std::string> userInfo_;
  std::optional<std::string> host_;
  std::optional<int> port_;
  std::string path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace ombrelia
