#include <ombrelia/Url.hpp>

#include <gtest/gtest.h>

using ombrelia::Url;
using ombrelia::UrlQueryItem;

namespace {
std::string resolve(const char* base, const char* ref) {
  auto b = Url::parse(base);
  EXPECT_TRUE(b) << base;
  auto r = b->resolving(ref);
  EXPECT_TRUE(r) << ref;
  return r ? r->toString() : "";
}
}  // namespace

TEST(Url, ParsesComponentsAndComposesTheSameText) {
  auto url = Url::parse("HTTPS://user@Example.com:8443/a/b%20c.m3u8?x=1&y#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->userInfo(), "user");
  EXPECT_EQ(url->host(), "Example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b%20c.m3u8");
  EXPECT_EQ(url->query(), "x=1&y");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->toString(), "https://user@Example.com:8443/a/b%20c.m3u8?x=1&y#frag");
  EXPECT_EQ(url->lastPathComponent(), "b c.m3u8");
  EXPECT_EQ(url->pathExtension(), "m3u8");

  auto v6 = Url::parse("http://[::1]:8080/p");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_EQ(v6->toString(), "http://[::1]:8080/p");
  EXPECT_EQ(Url::parse("http://h/p?")->query(), "") << "an empty query is not an absent one";
  EXPECT_FALSE(Url::parse("http://h/p")->query().has_value());
}

TEST(Url, RefusesInvalidReferences) {
  for (const char* bad :
       {"http://h/a b", "http://h/%zz", "http://h/%4", "http://h:99999/", "http://h:12ab/",
        "1http://h/", "http://[::1/", "http://h/\x01", "http://h/\xc3\xa9", "a\"b"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
  EXPECT_FALSE(Url::parseAbsolute("/relative/path"));
  EXPECT_FALSE(Url::parseAbsolute("mailto:x@y"));
  EXPECT_TRUE(Url::parseAbsolute("http://h"));
}

TEST(Url, ResolvesTheNormalExamplesOfRfc3986) {
  const char* base = "http://a/b/c/d;p?q";
  const std::pair<const char*, const char*> cases[] = {
      {"g:h", "g:h"},
      {"./g", "http://a/b/c/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
  };
  for (const auto& [ref, expected] : cases) EXPECT_EQ(resolve(base, ref), expected) << ref;
}

TEST(Url, ResolvesPlaylistStyleReferencesOnTheirEncodedForm) {
  const char* base = "https://cdn.example/live/v0/index.m3u8?token=abc";
  EXPECT_EQ(resolve(base, "seg1.ts"), "https://cdn.example/live/v0/seg1.ts");
  EXPECT_EQ(resolve(base, "../v1/seg1.ts"), "https://cdn.example/live/v1/seg1.ts");
  EXPECT_EQ(resolve(base, "a%20b%2Fc.ts"), "https://cdn.example/live/v0/a%20b%2Fc.ts");
  EXPECT_EQ(resolve(base, "x%3Fy.ts"), "https://cdn.example/live/v0/x%3Fy.ts");
  EXPECT_EQ(resolve(base, "//other.example/x.ts"), "https://other.example/x.ts");
  EXPECT_EQ(resolve(base, "http-live/x.m3u8"), "https://cdn.example/live/v0/http-live/x.m3u8");
  EXPECT_EQ(resolve("http://h", "x.ts"), "http://h/x.ts");
}

TEST(Url, PercentCodingRoundTripsEveryByte) {
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string encoded = Url::percentEncode(all);
  EXPECT_EQ(Url::percentDecode(encoded), all);
  EXPECT_FALSE(Url::percentDecode("%"));
  EXPECT_FALSE(Url::percentDecode("%4"));
  EXPECT_FALSE(Url::percentDecode("%G0"));
}

// An application's origin URL is read where it is still text: once read as browsers read it,
// "http://u:1234\@host/" is "http://u:1234/@host/", which libcurl reads alike, and nothing later
// can tell that libcurl takes "1234\" for a password in what the application wrote.
TEST(Url, ReadingAsBrowsersRefusesTextLibcurlReadsOtherwise) {
  for (const char* apart :
       {"http://u:1234\\@127.0.0.1:8080/m.m3u8", "http://u:p\\@h/", "https://x\\@h/y"}) {
    EXPECT_FALSE(Url::parseAsBrowser(apart)) << apart;
  }
  for (const char* alike : {"http://u:1234@127.0.0.1:8080/m.m3u8", "http://h/a@b",
                            "http://h/x?q=\\@", "HTTP://Host/{x}|%zz"}) {
    EXPECT_TRUE(Url::parseAsBrowser(alike)) << alike;
  }
}
