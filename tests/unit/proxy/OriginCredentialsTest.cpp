// An origin whose URL carries a user name and password: the player never sees them, the origin
// always gets them, and no other host ever does.
#include <gtest/gtest.h>

#include <regex>

#include "proxy/OriginCredentials.hpp"
#include "store/ManifestController.hpp"
#include "store/VideoStorage.hpp"
#include "support/ProxyFixture.hpp"
#include "support/TestHttpServer.hpp"

namespace ombrelia::test {
namespace {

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
    origin.route(path, [answer](const TestHttpRequest& request) {
      // "user" and "pa@ss"
      if (request.header("authorization") == "Basic dXNlcjpwYUBzcw==") return answer;
      TestHttpResponse refused = TestHttpResponse::ok("who are you?", "text/plain");
      refused.status = 401;
      return refused;
    });
  };
  const std::string withCredentials =
      "http://user:pa%40ss@127.0.0.1:" + std::to_string(origin.port());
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

}  // namespace
}  // namespace ombrelia::test
