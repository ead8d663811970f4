#pragma once
// Any thread: a value type; each reading uses a URL handle of its own.

#include <optional>
#include <string>
#include <string_view>

#include <ombrelia/Url.hpp>

namespace ombrelia::platform {

// What libcurl makes of a URL's text with its own parser (curl_url): the origin a request for it
// goes to and the user name and password sent with it. It reads some text otherwise than the URL
// standard (UrlReference) does. It ends the authority only at "/", so for libcurl
// "http://u:1234\@host/" is the user "u" with the password "1234\" at "host", and for browsers
// it is the host "u", port 1234, without a user name. Text the two read apart cannot be told
// from its credentials, whichever reading is taken.
class CurlUrlReading {
 public:
  // Absent when libcurl refuses the text, and so would send nothing for it. With `base`, the
  // text is read against it, as libcurl follows a redirect.
  static std::optional<CurlUrlReading> of(const std::string& text,
                                          const std::string* base = nullptr);

  // "scheme://host:port" in lower case, the port always written, an IPv6 host in brackets.
  const std::string& origin() const { return origin_; }
  // Decoded as libcurl sends them; absent when the text holds none.
  const std::optional<std::string>& user() const { return user_; }
  const std::optional<std::string>& password() const { return password_; }
  // A user name or password, even an empty one or one libcurl cannot decode.
  bool holdsCredentials() const;

  // Whether `url`, the URL standard's reading of the same text, names the same scheme, host and
  // port, and the same user name and password (an empty one counts as none: both send nothing
  // else for it).
  bool agreesWith(const Url& url) const;

  // Whether libcurl, reading `text` (against `base`), finds no other origin, user name or
  // password in it than `url`, the standard's reading of it, holds. Text without an "@" holds
  // none for either; text libcurl refuses it reads none from.
  static bool readsNoOtherCredentials(std::string_view text, const Url& url,
                                      const std::string* base = nullptr);

 private:
  std::string scheme_;
  std::string host_;  // lower case, IPv6 without brackets
  int port_ = 0;
  bool zoned_ = false;  // an IPv6 zone, which the standard never reads
  bool undecodable_ = false;
  std::string origin_;
  std::optional<std::string> user_;
  std::optional<std::string> password_;
};

}  // namespace ombrelia::platform
