// An origin whose URL carries a user name and password: the player never sees them, the origin
// always gets them, and no other host ever does.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "proxy/OriginCredentials.hpp"
#include "store/ManifestController.hpp"
#include "store/VideoStorage.hpp"
#include "support/ProxyFixture.hpp"
#include "support/TestHttpServer.hpp"

namespace ombrelia::test {
namespace {

// "user" and "pa@ss", as the origin's Basic authentication wants them.
const std::string kAuthorization = "Basic dXNlcjpwYUBzcw==";

bool carriesCredentials(const std::string& text) {
  for (const char* secret : {"user", "pa%40ss", "pa@ss", "pa%2540ss", "@127.0.0.1"}) {
    if (text.find(secret) != std::string::npos) return true;
  }
  return false;
}

// Every URI of a rewritten playlist: its URI lines and URI="..." attributes.
std::vector<std::string> urisOf(const std::string& playlist) {
  std::vector<std::string> uris;
  std::istringstream lines(playlist);
  const std::regex attribute("URI=\"([^\"]*)\"");
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line[0] != '#') {
      uris.push_back(line);
      continue;
    }
    for (std::sregex_iterator it(line.begin(), line.end(), attribute), end; it != end; ++it) {
      uris.push_back((*it)[1]);
    }
  }
  return uris;
}

TEST(OriginCredentials, StayWithTheProxyAndReachTheirOriginAlone) {
  TestHttpServer origin;
  TestHttpServer cdn;
  const auto guarded = [&](const std::string& path, TestHttpResponse answer) {
    origin.route(path, [answer](const TestHttpRequest& request) {
      if (request.header("authorization") == kAuthorization) return answer;
      TestHttpResponse refused = TestHttpResponse::ok("who are you?", "text/plain");
      refused.status = 401;
      return refused;
    });
  };
  const std::string withCredentials =
      "http://user:pa%40ss@127.0.0.1:" + std::to_string(origin.port());
  // Entered through a redirect within the origin, whose final URL libcurl names with the
  // credentials it was given.
  guarded("/v/start.m3u8", TestHttpResponse::redirect("/v/master.m3u8"));
  guarded("/v/master.m3u8",
          TestHttpResponse::ok("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=500000,RESOLUTION=640x360\n"
                               "low/index.m3u8\n",
                               "application/vnd.apple.mpegurl"));
  // Segments named relative to the playlist, on the origin without and with the credentials,
  // on another host, and relative but redirected to another host.
  const std::string mediaPlaylist =
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k.key\"\n#EXTINF:2,\ns0.ts\n#EXTINF:2,\n" +
      origin.url("/v/low/s1.ts") + "\n#EXTINF:2,\n" + withCredentials + "/v/low/s2.ts\n" +
      "#EXTINF:2,\n" + cdn.url("/cdn/s3.ts") + "\n#EXTINF:2,\nmoved/s4.ts\n";
  guarded("/v/low/index.m3u8",
          TestHttpResponse::ok(mediaPlaylist, "application/vnd.apple.mpegurl"));
  guarded("/v/keys/k.key", TestHttpResponse::ok("key-bytes", "application/octet-stream"));
  for (const std::string name : {"s0", "s1", "s2"}) {
    guarded("/v/low/" + name + ".ts", TestHttpResponse::ok(name + "-bytes", "video/mp2t"));
  }
  guarded("/v/low/moved/s4.ts", TestHttpResponse::redirect(cdn.url("/cdn/s4.ts")));
  for (const std::string name : {"s3", "s4", "s5"}) {
    cdn.route("/cdn/" + name + ".ts", TestHttpResponse::ok(name + "-bytes", "video/mp2t"));
  }

  ProxyFixture proxy;
  const std::string local = proxy.local(withCredentials + "/v/start.m3u8");
  EXPECT_FALSE(carriesCredentials(local)) << local;
  const Fetched master = fetchWithCurl(local);
  ASSERT_EQ(master.status, 200) << master.body;
  EXPECT_FALSE(carriesCredentials(master.body)) << master.body;
  const auto variants = urisOf(master.body);
  ASSERT_EQ(variants.size(), 1u) << master.body;
  const Fetched media = fetchWithCurl(variants[0]);
  ASSERT_EQ(media.status, 200) << media.body;
  EXPECT_FALSE(carriesCredentials(media.body)) << media.body;

  const auto uris = urisOf(media.body);
  const std::vector<std::string> bodies = {"key-bytes", "s0-bytes", "s1-bytes",
                                           "s2-bytes",  "s3-bytes", "s4-bytes"};
  ASSERT_EQ(uris.size(), bodies.size()) << media.body;
  for (size_t i = 0; i < uris.size(); ++i) {
    const Fetched fetched = fetchWithCurl(uris[i]);
    EXPECT_EQ(fetched.status, 200) << uris[i];
    EXPECT_EQ(fetched.body, bodies[i]) << uris[i];
  }
  for (const auto& request : origin.requests()) {
    EXPECT_EQ(request.header("authorization"), kAuthorization) << request.target;
  }
  // Any page in a browser on this device can write a request of its own.
  const std::string handMade =
      "http://127.0.0.1:" + std::to_string(proxy.port()) +
      "/cdn/s5.ts?__hls_origin_url=http://x:y@127.0.0.1:" + std::to_string(cdn.port()) +
      "/cdn/s5.ts";
  EXPECT_EQ(fetchWithCurl(handMade).body, "s5-bytes");
  ASSERT_EQ(cdn.requestCount(), 3u);
  for (const auto& request : cdn.requests()) {
    EXPECT_FALSE(request.header("authorization")) << "sent to another host: " << request.target;
  }

  // What the stores keep is as credential-free as what the player saw, and the segments are
  // known by the URLs the player asks for, however the playlist wrote them.
  const auto stored = ManifestController::shared().primaryManifest();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->url().toString(), origin.url("/v/start.m3u8"));
  for (const std::string name : {"s0", "s1", "s2"}) {
    EXPECT_EQ(ManifestController::shared()
                  .getSegmentInfo(*Url::parse(origin.url("/v/low/" + name + ".ts")))
                  .size(),
              1u)
        << name;
  }
  VideoStorage::shared()->waitUntilIdle();
  const auto segments = VideoStorage::shared()->getSegments();
  EXPECT_GE(segments.size(), 3u);
  for (const auto& segment : segments) {
    EXPECT_FALSE(segment->url().userInfo()) << segment->url().toString();
  }
}

// Which requests get kept credentials, in the registry's own terms.
TEST(OriginCredentials, GoOnlyToTheSchemeHostAndPortTheyCameWith) {
  OriginCredentials credentials;
  const Url stripped = credentials.keep(*Url::parse("http://user:p@ss@Origin.example/a/m.m3u8"),
                                        OriginCredentials::Source::application);
  EXPECT_EQ(stripped.toString(), "http://Origin.example/a/m.m3u8");
  const auto sent = [&](const char* url) {
    return credentials.applied(*Url::parse(url)).userInfo().value_or("none");
  };
  // A raw "@" is escaped, or libcurl would split the authority at it.
  EXPECT_EQ(sent("http://origin.example:80/b/s.ts?x=1"), "user:p%40ss");
  EXPECT_EQ(sent("https://origin.example/b/s.ts"), "none");
  EXPECT_EQ(sent("http://origin.example:8080/b/s.ts"), "none");
  EXPECT_EQ(sent("http://cdn.example/b/s.ts"), "none");
  EXPECT_EQ(sent("http://own:x@origin.example/b/s.ts"), "own:x");

  // What a playlist or a redirect carries never replaces the application's; the application's
  // own replace what they had.
  credentials.keep(*Url::parse("http://other:o@origin.example/x"),
                   OriginCredentials::Source::found);
  EXPECT_EQ(sent("http://origin.example/"), "user:p%40ss");
  credentials.keep(*Url::parse("http://user:pa%40ss@origin.example/x"),
                   OriginCredentials::Source::application);
  EXPECT_EQ(sent("http://origin.example/"), "user:pa%40ss");
}

TEST(OriginCredentials, KeepsABoundedNumberOfOriginsAndTheApplicationsFirst) {
  OriginCredentials credentials;
  const auto keep = [&](size_t host, OriginCredentials::Source source) {
    credentials.keep(*Url::parse("http://u:p@h" + std::to_string(host) + "/"), source);
  };
  const auto kept = [&](size_t host) {
    return credentials.applied(*Url::parse("http://h" + std::to_string(host) + "/")).userInfo();
  };
  keep(0, OriginCredentials::Source::application);
  for (size_t host = 1; host <= OriginCredentials::kMaxOrigins; ++host) {
    keep(host, OriginCredentials::Source::found);
  }
  EXPECT_TRUE(kept(0)) << "a playlist naming many hosts pushed out the application's origin";
  EXPECT_FALSE(kept(1)) << "the oldest found origin went to make room";
  EXPECT_TRUE(kept(OriginCredentials::kMaxOrigins));
}

}  // namespace
}  // namespace ombrelia::test
