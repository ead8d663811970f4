// An origin whose URL carries a user name and password: the player never sees them, the origin
// always gets them, and no other host ever does.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <sstream>

#include <ombrelia/OLoggerConfig.hpp>

#include "analytics/AnalyticsService.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/url/UrlReference.hpp"
#include "proxy/HTTPLoader.hpp"
#include "proxy/OriginCredentials.hpp"
#include "proxy/PlaylistRewriter.hpp"
#include "proxy/ReverseProxyURL.hpp"
#include "store/ManifestController.hpp"
#include "store/VideoStorage.hpp"
#include "support/ProxyFixture.hpp"
#include "support/TestHttpServer.hpp"

namespace ombrelia::test {
namespace {

// "user" and "pa@ss": what an origin written as http://user:pa%40ss@... wants on every request.
const std::string kAuthorization = "Basic dXNlcjpwYUBzcw==";
const std::string kCredentials = "user:pa%40ss@";

// Answers `answer` to requests that carry the credentials, and 401 to the others.
void routeGuarded(TestHttpServer& origin, const std::string& path, TestHttpResponse answer) {
  origin.route(path, [answer](const TestHttpRequest& request) {
    if (request.header("authorization") == kAuthorization) return answer;
    TestHttpResponse refused = TestHttpResponse::ok("who are you?", "text/plain");
    refused.status = 401;
    return refused;
  });
}

// Any sign of the credentials, escaped once or not at all.
bool showsCredentials(const std::string& text) {
  return text.find("user") != std::string::npos || text.find("pa%40ss") != std::string::npos ||
         text.find("pa%2540ss") != std::string::npos || text.find("pa@ss") != std::string::npos;
}

// The local URLs in a rewritten playlist, in order.
std::vector<std::string> localUrlsIn(const std::string& playlist, int port) {
  const std::regex local("http://127\\.0\\.0\\.1:" + std::to_string(port) + "[^\"\\s]*");
  std::vector<std::string> urls;
  for (std::sregex_iterator it(playlist.begin(), playlist.end(), local), end; it != end; ++it) {
    urls.push_back(it->str());
  }
  return urls;
}

TEST(OriginCredentials, StayWithTheProxyAndReachTheirOriginAlone) {
  TestHttpServer origin;
  TestHttpServer cdn;
  const auto guarded = [&](const std::string& path, TestHttpResponse answer) {
    routeGuarded(origin, path, std::move(answer));
  };
  const std::string withCredentials =
      "http://" + kCredentials + "127.0.0.1:" + std::to_string(origin.port());
  // Entered through a redirect within the origin, whose final URL libcurl names with the
  // credentials in it.
  guarded("/v/start.m3u8", TestHttpResponse::redirect("/v/master.m3u8"));
  guarded("/v/master.m3u8", TestHttpResponse::ok("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5,"
                                                 "RESOLUTION=640x360\nlow/index.m3u8\n"));
  // A key and segments named relative to the playlist, on the origin without and with the
  // credentials, on another host, and relative but redirected to another host.
  guarded("/v/low/index.m3u8",
          TestHttpResponse::ok("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                               "#EXT-X-KEY:METHOD=AES-128,URI=\"../k.key\"\n#EXTINF:2,\ns0.ts\n"
                               "#EXTINF:2,\n" +
                               origin.url("/v/low/s1.ts") + "\n#EXTINF:2,\n" + withCredentials +
                               "/v/low/s2.ts\n#EXTINF:2,\n" + cdn.url("/cdn/s3.ts") +
                               "\n#EXTINF:2,\nmoved/s4.ts\n"));
  guarded("/v/k.key", TestHttpResponse::ok("key"));
  for (const std::string name : {"s0", "s1", "s2"}) {
    guarded("/v/low/" + name + ".ts", TestHttpResponse::ok(name, "video/mp2t"));
  }
  guarded("/v/low/moved/s4.ts", TestHttpResponse::redirect(cdn.url("/cdn/s4.ts")));
  for (const std::string name : {"s3", "s4", "s5"}) {
    cdn.route("/cdn/" + name + ".ts", TestHttpResponse::ok(name, "video/mp2t"));
  }

  ProxyFixture proxy;
  const auto noCredentials = [](const std::string& text) {
    return text.find("user") == std::string::npos && text.find("pa%") == std::string::npos &&
           text.find("@") == std::string::npos;
  };
  const std::string local = proxy.local(withCredentials + "/v/start.m3u8");
  EXPECT_TRUE(noCredentials(local)) << local;
  const Fetched master = fetchWithCurl(local);
  EXPECT_TRUE(noCredentials(master.body)) << master.body;
  const auto variants = localUrlsIn(master.body, proxy.port());
  ASSERT_EQ(variants.size(), 1u) << master.body;
  const Fetched media = fetchWithCurl(variants[0]);
  EXPECT_TRUE(noCredentials(media.body)) << media.body;
  const auto uris = localUrlsIn(media.body, proxy.port());
  const std::vector<std::string> bodies = {"key", "s0", "s1", "s2", "s3", "s4"};
  ASSERT_EQ(uris.size(), bodies.size()) << media.body;
  for (size_t i = 0; i < uris.size(); ++i) EXPECT_EQ(fetchWithCurl(uris[i]).body, bodies[i]);
  // Any page in a browser on this device can write a request of its own.
  EXPECT_EQ(fetchWithCurl("http://127.0.0.1:" + std::to_string(proxy.port()) +
                          "/cdn/s5.ts?__hls_origin_url=http://x:y@127.0.0.1:" +
                          std::to_string(cdn.port()) + "/cdn/s5.ts")
                .body,
            "s5");
  ASSERT_EQ(cdn.requestCount(), 3u);
  for (const auto& request : cdn.requests()) {
    EXPECT_FALSE(request.header("authorization")) << "sent to another host: " << request.target;
  }

  // The stores keep no credentials either, and know each segment by the URL the player asks for.
  const auto stored = ManifestController::shared().primaryManifest();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->url().toString(), origin.url("/v/start.m3u8"));
  for (const std::string name : {"s0", "s1", "s2"}) {
    const auto segment = Url::parse(origin.url("/v/low/" + name + ".ts"));
    EXPECT_EQ(ManifestController::shared().getSegmentInfo(*segment).size(), 1u) << name;
  }
  VideoStorage::shared()->waitUntilIdle();
  EXPECT_GE(VideoStorage::shared()->getSegments().size(), 3u);
  for (const auto& segment : VideoStorage::shared()->getSegments()) {
    EXPECT_TRUE(noCredentials(segment->url().toString())) << segment->url().toString();
  }
}

TEST(OriginCredentials, GoOnlyToTheSchemeHostAndPortTheyCameWithAndStayBounded) {
  OriginCredentials credentials;
  const auto sent = [&](const std::string& url) {
    return credentials.applied(*Url::parse(url)).userInfo().value_or("none");
  };
  EXPECT_EQ(credentials
                .keep(*Url::parse("http://user:p@ss@Origin.example/a/m.m3u8"),
                      OriginCredentials::Source::application)
                .toString(),
            "http://Origin.example/a/m.m3u8");
  // A raw "@" is escaped, or libcurl would end the user name and password at it.
  EXPECT_EQ(sent("http://origin.example:80/b/s.ts?x=1"), "user:p%40ss");
  for (const char* other :
       {"https://origin.example/", "http://origin.example:8080/", "http://cdn.example/"}) {
    EXPECT_EQ(sent(other), "none") << other;
  }
  // What an origin's answers carry never replaces the application's, nor pushes it out.
  for (size_t host = 0; host <= OriginCredentials::kMaxOrigins; ++host) {
    credentials.keep(*Url::parse("http://a:b@h" + std::to_string(host) + "/"),
                     OriginCredentials::Source::found);
  }
  credentials.keep(*Url::parse("http://other:o@origin.example/"), OriginCredentials::Source::found);
  EXPECT_EQ(sent("http://origin.example/"), "user:p%40ss");
  EXPECT_EQ(sent("http://h0/"), "none") << "the oldest found origin made room";
  EXPECT_EQ(sent("http://h" + std::to_string(OriginCredentials::kMaxOrigins) + "/"), "a:b");
}

// What browsers take and RFC 3986 refuses, on URLs that name the origin with its credentials,
// given by the application or written in a playlist (a URI line or a URI attribute).
TEST(OriginCredentials, StayOutOfEveryLocalUrlWhateverElseTheUrlHolds) {
  const std::string withCredentials = "http://" + kCredentials + "origin.example";
  const std::vector<std::string> uris = {
      withCredentials + "/c/seg4.ts?v={1}",
      withCredentials + "/c/seg0.ts?t=%",
      withCredentials + "/c/seg1.ts?v={1}|2",
      withCredentials + "/c/seg2.ts?x=`y`",
      withCredentials + "/c/s.ts?a\\b",
      withCredentials + "/c/s.ts#f\\{}",
      withCredentials + "/c/s%zz.ts",
      "http://" + kCredentials + "a{b}.example/s.ts",
      "http://" + kCredentials + "a`b\".example/s.ts",
  };
  OriginCredentials credentials;
  const PlaylistRewriter rewriter(8080, &credentials);
  const Url base = UrlReference::read("http://origin.example/c/media.m3u8").value();
  ProxyFixture proxy;
  for (const auto& uri : uris) {
    for (const std::string& line : {uri, "#EXT-X-KEY:METHOD=AES-128,URI=\"" + uri + "\""}) {
      const std::string rewritten = rewriter.processLine(line, base);
      EXPECT_NE(rewritten.find("http://127.0.0.1:8080/"), std::string::npos) << line;
      EXPECT_FALSE(showsCredentials(rewritten)) << line << "\n  became " << rewritten;
    }
    const std::string local = proxy.local(uri);
    EXPECT_FALSE(showsCredentials(local)) << uri << "\n  became " << local;
  }
  // URIs the proxy cannot read (a host only IDNA reads, a space in a host) would reach the player
  // as written: they are left out.
  for (const std::string& uri : {"http://" + kCredentials + "\xC3\xA9t\xC3\xA9.example/s.ts",
                                 "http://" + kCredentials + "bad host/s.ts"}) {
    EXPECT_EQ(rewriter.processLine(uri, base), "") << uri;
    EXPECT_EQ(rewriter.processLine("#EXT-X-MAP:URI=\"" + uri + "\"", base), "#EXT-X-MAP:URI=\"\"");
  }
}

// Any page in a browser on this device can write a request of its own, credentials included.
TEST(OriginCredentials, WrittenIntoARequestByHandNeverTravelWhateverElseTheUrlHolds) {
  TestHttpServer origin;
  TestHttpServer cdn;
  routeGuarded(origin, "/c/s.ts", TestHttpResponse::ok("origin", "video/mp2t"));
  cdn.route("/cdn/s.ts", TestHttpResponse::ok("cdn", "video/mp2t"));
  ProxyFixture proxy;
  proxy.local("http://" + kCredentials + "127.0.0.1:" + std::to_string(origin.port()) +
              "/c/media.m3u8");
  const auto handWritten = [&](const std::string& originURL) {
    return fetchWithCurl(
        "http://127.0.0.1:" + std::to_string(proxy.port()) +
        "/c/s.ts?__hls_origin_url=" + ReverseProxyURL::encodeQueryValue(originURL));
  };
  for (const std::string query : {"", "?v={1}", "?t=%", "?x=`y`", "?a\\b"}) {
    EXPECT_EQ(
        handWritten("http://x:y@127.0.0.1:" + std::to_string(origin.port()) + "/c/s.ts" + query)
            .body,
        "origin")
        << "the origin gets the credentials the application gave, not those of the request: "
        << query;
    EXPECT_EQ(
        handWritten("http://x:y@127.0.0.1:" + std::to_string(cdn.port()) + "/cdn/s.ts" + query)
            .body,
        "cdn")
        << query;
  }
  ASSERT_EQ(cdn.requestCount(), 5u);
  for (const auto& request : cdn.requests()) {
    EXPECT_FALSE(request.header("authorization")) << "sent to another host: " << request.target;
  }
}

// A playlist written by hand for players: every URI of it, relative or absolute, leaves the proxy
// with the credentials.
TEST(OriginCredentials, ReachTheirOriginForEveryUriABrowserTakes) {
  TestHttpServer origin;
  const std::string withCredentials =
      "http://" + kCredentials + "127.0.0.1:" + std::to_string(origin.port());
  routeGuarded(origin, "/c/media.m3u8",
               TestHttpResponse::ok("#EXTM3U\n#EXT-X-TARGETDURATION:2\n"
                                    "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin?v={1}\"\n"
                                    "#EXTINF:2,\nseg0.ts?t=%\n#EXTINF:2,\nseg1.ts?v={1}|2\n"
                                    "#EXTINF:2,\nseg2.ts?x=`y`\n#EXTINF:2,\nseg3.ts?a\\b#f{}\n"
                                    "#EXTINF:2,\n" +
                                    origin.url("/c/seg4.ts?v={1}") + "\n"));
  const std::vector<std::string> bodies = {"key", "s0", "s1", "s2", "s3", "s4"};
  routeGuarded(origin, "/c/key.bin", TestHttpResponse::ok("key"));
  for (int n = 0; n < 5; ++n) {
    routeGuarded(origin, "/c/seg" + std::to_string(n) + ".ts",
                 TestHttpResponse::ok("s" + std::to_string(n), "video/mp2t"));
  }
  ProxyFixture proxy;
  const Fetched media = fetchWithCurl(proxy.local(withCredentials + "/c/media.m3u8"));
  ASSERT_EQ(media.status, 200) << media.body;
  const auto uris = localUrlsIn(media.body, proxy.port());
  ASSERT_EQ(uris.size(), bodies.size()) << media.body;
  for (size_t i = 0; i < uris.size(); ++i) {
    EXPECT_EQ(fetchWithCurl(uris[i]).body, bodies[i]) << uris[i];
  }
  for (const auto& request : origin.requests()) {
    EXPECT_EQ(request.header("authorization"), kAuthorization) << request.target;
  }
}

// libcurl names where a redirect ended with the credentials it sent there, in text browsers may
// not read: a zone in an IPv6 host, here one that reaches this origin.
TEST(OriginCredentials, StayOutOfTheFinalUrlOfARedirectBrowsersCannotRead) {
  TestHttpServer origin;
  const std::string landing =
      "http://user:pw@[::ffff:127.0.0.1%25lo]:" + std::to_string(origin.port()) + "/landed.m3u8";
  origin.route("/go.m3u8", TestHttpResponse::redirect(landing));
  origin.route("/landed.m3u8", TestHttpResponse::ok("#EXTM3U\n", "application/x-mpegurl"));
  const auto loader =
      HTTPLoader::create(AnalyticsService::create("key"), platform::HttpClient::create(),
                         std::make_shared<OriginCredentials>());
  auto answered = std::make_shared<std::promise<HTTPLoader::Response>>();
  auto future = answered->get_future();
  OLoggerConfig::shared().setActiveLogLevel(OLogLevel::debug);
  testing::internal::CaptureStdout();
  loader->requestPlaylist(*Url::parse(origin.url("/go.m3u8")),
                          [answered](HTTPLoader::Response r) { answered->set_value(r); });
  const bool done = future.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  platform::DispatchQueue::main()->drain();
  const std::string log = testing::internal::GetCapturedStdout();
  OLoggerConfig::shared().setActiveLogLevel(OLogLevel::none);
  ASSERT_TRUE(done) << "the request never completed";
  const HTTPLoader::Response response = future.get();
  ASSERT_TRUE(response.data) << "the landing page was not reached";
  EXPECT_EQ(response.data->toString(), "#EXTM3U\n");
  EXPECT_FALSE(response.url && response.url->find("pw@") != std::string::npos) << *response.url;
  EXPECT_EQ(log.find("pw@"), std::string::npos) << log;
}

// libcurl ends a URL's authority only at "/", browsers also at "\": "http://u:1234\@host/" is the
// user "u" with the password "1234\" at host for libcurl, the host "u" and port 1234 for browsers.
// A redirect there is followed by libcurl with those credentials; nothing the player, the stores
// or the log see may then be read from that text, nor from a playlist URI written so.
TEST(OriginCredentials, StayOutOfEverythingWhenLibcurlAndBrowsersReadAUrlApart) {
  TestHttpServer origin;
  const std::string at = "127.0.0.1:" + std::to_string(origin.port());
  origin.route(
      "/land/bs.m3u8",
      TestHttpResponse::ok("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"init.mp4\"\n"
                           "#EXTINF:2,\ns0.m4s\n#EXTINF:2,\nhttp://u:1234\\@" +
                               at + "/land/s1.m4s\n",
                           "application/x-mpegurl"));
  // Where each redirect goes, and the folder relative URIs must then resolve in: the requested
  // one when the two read the final URL apart, the final one when they read it alike.
  const std::vector<std::pair<std::string, std::string>> redirects = {
      {"http://u:1234\\@" + at + "/land/bs.m3u8", "/go/"},
      {"http://u:12\\34@" + at + "/land/bs.m3u8", "/go/"},
      {"http://v:w@" + at + "/land/bs.m3u8", "/land/"},
  };
  ProxyFixture proxy;
  OLoggerConfig::shared().setActiveLogLevel(OLogLevel::debug);
  testing::internal::CaptureStdout();
  std::vector<Fetched> answers;
  for (size_t n = 0; n < redirects.size(); ++n) {
    const std::string path = "/go/" + std::to_string(n) + ".m3u8";
    origin.route(path, TestHttpResponse::redirect(redirects[n].first));
    answers.push_back(fetchWithCurl(proxy.local(origin.url(path))));
  }
  const std::string log = testing::internal::GetCapturedStdout();
  OLoggerConfig::shared().setActiveLogLevel(OLogLevel::none);

  for (size_t n = 0; n < redirects.size(); ++n) {
    const std::string& location = redirects[n].first;
    EXPECT_EQ(answers[n].status, 200) << location;
    // The URI written the same way is left out: two local URLs, not three.
    const auto uris = localUrlsIn(answers[n].body, proxy.port());
    ASSERT_EQ(uris.size(), 2u) << location << "\n" << answers[n].body;
    EXPECT_NE(uris[0].find("__hls_origin_url=http://" + at + redirects[n].second + "init.mp4"),
              std::string::npos)
        << location << "\n  gave " << uris[0];
    EXPECT_EQ(answers[n].body.find("u:12"), std::string::npos) << answers[n].body;
  }
  // The pinner's debug lines print each playlist whole, as the origin wrote it.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[HLSManifestModifier]") != std::string::npos) continue;
    for (const std::string secret : {"u:12", "1234\\", "12\\34", "v:w@"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in: " << line;
    }
  }
}

// A URL a log line names may hold a user name and password for one reader and none for another:
// the application's URL read strictly (no authority in "http:user:pw@host/"), or a request
// written by hand that libcurl and browsers read apart.
TEST(OriginCredentials, StayOutOfTheLogWhicheverReadingFindsThem) {
  TestHttpServer origin;
  origin.route("/c/s.ts", TestHttpResponse::ok("s", "video/mp2t"));
  ProxyFixture proxy;
  OLoggerConfig::shared().setActiveLogLevel(OLogLevel::debug);
  testing::internal::CaptureStdout();
  for (const std::string url :
       {"http:user:s3cr3t@xn--bad.example/x.m3u8", "http:/user:s3cr3t@xn--bad.example/x.m3u8"}) {
    EXPECT_FALSE(proxy.proxy().reverseProxyURL(*Url::parse(url))) << url;
  }
  const Fetched handWritten = fetchWithCurl(
      "http://127.0.0.1:" + std::to_string(proxy.port()) + "/c/s.ts?__hls_origin_url=" +
      ReverseProxyURL::encodeQueryValue(
          "http://user:1234\\@127.0.0.1:" + std::to_string(origin.port()) + "/c/s.ts"));
  const std::string log = testing::internal::GetCapturedStdout();
  OLoggerConfig::shared().setActiveLogLevel(OLogLevel::none);
  EXPECT_EQ(handWritten.status, 400);
  EXPECT_NE(log.find("No local URL for a URL of "), std::string::npos) << log;
  for (const std::string secret : {"s3cr3t", "user:1234", "1234\\"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
}

}  // namespace
}  // namespace ombrelia::test
