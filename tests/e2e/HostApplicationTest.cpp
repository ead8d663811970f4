// The example host application as a newcomer runs it: a child process playing or serving a
// stream that nginx serves, to the example's own player or to ffmpeg.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.hpp"
#include "support/HostProgram.hpp"
#include "support/HostViewer.hpp"
#include "support/LocalTracker.hpp"
#include "support/SampleStream.hpp"
#include "support/StreamOrigin.hpp"
#include "support/WaitScale.hpp"

namespace ombrelia::test {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The summary table: "name   value" lines after the URL line.
std::map<std::string, std::string> table(const std::string& output) {
  std::map<std::string, std::string> rows;
  std::istringstream lines(output);
  const std::regex row(R"(^([a-z][a-z ]*[a-z]) {2,}(.+)$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, row)) rows[m[1]] = m[2];
  }
  return rows;
}

int64_t bytesServed(const StreamOrigin& origin) {
  int64_t total = 0;
  const std::regex entry(R"(" (\d{3}) (\d+) ")");
  for (const auto& line : origin.accessLog()) {
    std::smatch m;
    if (std::regex_search(line, m, entry)) total += std::stoll(m[2]);
  }
  return total;
}

// Reads the viewers' output until `done` holds or `bound` (scaled) has passed; whether it holds.
bool pollUntil(const std::vector<HostViewer*>& viewers, Clock::duration bound,
               const std::function<bool()>& done) {
  const auto deadline = Clock::now() + test::scaledWait(bound);
  while (!done() && Clock::now() < deadline) {
    for (auto* viewer : viewers) viewer->poll();
  }
  return done();
}

// An HLS client that is not ours reads the whole stream, as fast as it comes or, `paced`, at the
// pace of playback, and copies every packet of every stream into one hash: two reads agree only
// when they got the same media. The viewers' output is read meanwhile, so that a verbose one
// never blocks on a full pipe.
std::string mediaHash(const std::string& url, const std::vector<HostViewer*>& viewers = {},
                      bool paced = false) {
  std::vector<std::string> command{"ffmpeg", "-v", "error", "-nostdin"};
  if (paced) command.push_back("-re");
  for (const char* argument : {"-i", url.c_str(), "-map", "0", "-c", "copy", "-f", "hash", "-"})
    command.emplace_back(argument);
  ChildProcess ffmpeg(command, ChildProcess::Settings{.captureStdout = true});
  std::optional<std::string> hash;
  pollUntil(viewers, 60s, [&] {
    if (!hash) hash = ffmpeg.readLine(20ms);
    return hash || ffmpeg.wait(0ms);
  });
  if (!hash) hash = ffmpeg.readLine(1s);  // written just before it exited
  EXPECT_EQ(ffmpeg.wait(test::scaledWait(10s)), 0) << "ffmpeg could not read " << url;
  EXPECT_TRUE(hash && hash->starts_with("SHA256=")) << "ffmpeg wrote no hash for " << url;
  return hash.value_or("");
}

// Interrupts each viewer and reads its output until its table is out; whether every one printed
// it and exited cleanly.
bool interruptAndReadTables(const std::vector<HostViewer*>& viewers) {
  for (auto* viewer : viewers) ::kill(viewer->process().pid(), SIGINT);
  const bool printed = pollUntil(viewers, 15s, [&] {
    for (auto* viewer : viewers) {
      if (!viewer->finished()) return false;
    }
    return true;
  });
  bool clean = printed;
  for (auto* viewer : viewers) {
    while (viewer->process().readLine(1s)) {
    }  // the rest of its output, so it never blocks on a full pipe
    clean = viewer->process().wait(test::scaledWait(10s)) == 0 && clean;
  }
  return clean;
}

TEST(HostApplication, PlayPrintsATableWhoseOriginBytesMatchWhatTheOriginServed) {
  StreamOrigin origin(SampleStream::folder("ts3"));
  ASSERT_TRUE(origin.running());
  const auto r = ChildProcess::run(
      {kHost, "play", origin.url("/master.m3u8"), "--port", "0", "--speed", "8", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  const auto rows = table(r.output);
  EXPECT_EQ(rows.at("result"), "played");
  EXPECT_EQ(rows.at("segments"), "4");
  EXPECT_EQ(rows.at("stalls"), "0");
  EXPECT_EQ(rows.at("bytes from peers"), "0");
  EXPECT_EQ(std::stoll(rows.at("bytes from origin")), bytesServed(origin));
}

TEST(HostApplication, ServePrintsAUrlFfmpegCanReadAndStopsCleanlyOnSigterm) {
  StreamOrigin origin(SampleStream::folder("ts3"));
  const int port = freeLoopbackPort();
  for (int round = 0; round < 2; ++round) {
    // The second round binds the same port at once: the first freed it.
    ChildProcess serve({kHost, "serve", origin.url("/master.m3u8"), "--port", std::to_string(port)},
                       ChildProcess::Settings{.captureStdout = true});
    const auto url = serve.readLine(std::chrono::seconds(10));
    ASSERT_TRUE(url) << "no URL line";
    EXPECT_TRUE(url->starts_with("http://127.0.0.1:" + std::to_string(port) + "/master.m3u8?"))
        << *url;
    const auto probe = ChildProcess::run(
        {"ffprobe", "-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0", *url});
    EXPECT_EQ(probe.exitCode, 0);
    EXPECT_NE(probe.output.find("256"), std::string::npos) << probe.output;
    EXPECT_EQ(serve.stop(SIGTERM, std::chrono::seconds(10)), 0) << "round " << round;
  }
}

TEST(HostApplication, ServeWritesItsUrlFirstAmongLogLinesAndItsTableWhenInterrupted) {
  StreamOrigin origin(SampleStream::folder("ts3"));
  ASSERT_TRUE(origin.running());
  // The most verbose level: the library logs from the start, and from its own threads (here the
  // signalling client, failing to reach the closed loopback port it is given without --tracker).
  HostViewer serve(
      "serve", std::make_unique<ChildProcess>(
                   std::vector<std::string>{kHost, "serve", origin.url("/master.m3u8"), "--port",
                                            "0", "--log-level", "4"},
                   ChildProcess::Settings{.captureStdout = true, .discardStderr = true}));
  ASSERT_TRUE(pollUntil({&serve}, 10s, [&] { return !serve.lines().empty(); }));
  const std::string url = serve.lines().front();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << "first line: " << url;
  const std::string hash = mediaHash(url, {&serve});

  ASSERT_TRUE(interruptAndReadTables({&serve}));
  EXPECT_EQ(serve.row("result"), "served");
  EXPECT_EQ(serve.row("stalls"), "-") << "the host cannot see an external player's stalls";
  // Without a stated buffer every segment comes from the origin.
  EXPECT_EQ(serve.number("bytes from peers"), 0);
  EXPECT_EQ(serve.number("bytes from origin"), bytesServed(origin));
  EXPECT_EQ(hash, mediaHash(origin.url("/v0/index.m3u8")));
}

// Two viewers serve the stream to ffmpeg through the test tracker, each stating the buffer its
// player keeps. The second one's player starts once the first one's has read the whole stream:
// its segments come from the first viewer, byte for byte the origin's.
TEST(HostApplication, ServeViewersThatStateTheirPlayersBufferTakeSegmentsFromEachOther) {
  LocalTracker tracker(/*groupAfterUuid=*/true);
  ASSERT_TRUE(tracker.url()) << "no tracker";
  // Eight segments: the second player reads the first few at once while it learns the streams,
  // the rest at the pace of playback.
  StreamOrigin origin(SampleStream::folder("ts3", 16));
  ASSERT_TRUE(origin.running());
  auto start = [&](const std::string& name) {
    return HostViewer(name, tracker.startHost("serve", origin.url("/master.m3u8"),
                                              {"--assume-buffer", "10", "--client-id", name,
                                               "--log-level", "3"}));
  };
  HostViewer first = start("viewer-1");
  ASSERT_TRUE(pollUntil({&first}, 10s, [&] { return first.uuid().has_value(); }))
      << "the first viewer never got its identifier";
  ASSERT_TRUE(first.lines().front().starts_with("http://127.0.0.1:")) << first.lines().front();
  const std::string firstHash = mediaHash(first.lines().front(), {&first});

  HostViewer second = start("viewer-2");
  ASSERT_TRUE(pollUntil({&first, &second}, 20s, [&] { return second.channelOpen(); }))
      << "the viewers never opened their channel";
  ASSERT_TRUE(second.lines().front().starts_with("http://127.0.0.1:")) << second.lines().front();
  // Its first segment starts its subscription to the first viewer, confirmed two round trips
  // later; a segment asked before then comes from the origin. A player asks the next one as it
  // plays: read as fast as it comes, the whole stream could be asked before, on a loaded machine.
  const std::string secondHash =
      mediaHash(second.lines().front(), {&first, &second}, /*paced=*/true);

  // The second first: it counts its peers when it stops, and the first is still there.
  ASSERT_TRUE(interruptAndReadTables({&second}));
  ASSERT_TRUE(interruptAndReadTables({&first}));
  const int64_t served = bytesServed(origin);
  std::printf(
      "first: %lld bytes from origin, %lld from peers; second: %lld from origin, %lld "
      "from peers\n",
      first.number("bytes from origin"), first.number("bytes from peers"),
      second.number("bytes from origin"), second.number("bytes from peers"));
  EXPECT_EQ(first.number("bytes from peers"), 0);
  EXPECT_GT(second.number("bytes from peers"), 0) << "no segment came from the first viewer";
  EXPECT_GT(first.number("bytes sent to peers"), 0);
  // Both players read the same playlists and segments once: what the second did not take from
  // the origin came from the first, and the origin served the rest.
  EXPECT_EQ(second.number("bytes from origin") + second.number("bytes from peers"),
            first.number("bytes from origin"));
  EXPECT_EQ(first.number("bytes from origin") + second.number("bytes from origin"), served);
  EXPECT_GE(second.number("peers connected"), 1);
  const std::string originHash = mediaHash(origin.url("/v0/index.m3u8"));
  EXPECT_EQ(firstHash, originHash);
  EXPECT_EQ(secondHash, originHash) << "the second player's media differ from the origin's";
  if (::testing::Test::HasFailure()) {
    second.printLinesWith({"to the origin", "not asked of a peer", "PeerMessagesController"});
  }
}

TEST(HostApplication, RefusesABadCommandLine) {
  EXPECT_EQ(ChildProcess::run({kHost}).exitCode, 2);
  EXPECT_EQ(ChildProcess::run({kHost, "play", "file:///etc/passwd"}).exitCode, 2);
  EXPECT_EQ(ChildProcess::run({kHost, "serve", "http://h/x.m3u8", "--port", "99999"}).exitCode, 2);
  for (const char* seconds : {"-1", "nan", "inf", "ten"}) {
    EXPECT_EQ(
        ChildProcess::run({kHost, "serve", "http://h/x.m3u8", "--assume-buffer", seconds}).exitCode,
        2)
        << seconds;
  }
  // A tracker URL it cannot use would otherwise leave it on the built-in one, silently.
  for (const char* tracker : {"not a url", "http://127.0.0.1:9/", "wss:///path", "wss:x"}) {
    EXPECT_EQ(ChildProcess::run({kHost, "serve", "http://h/x.m3u8", "--tracker", tracker},
                                std::chrono::seconds(10))
                  .exitCode,
              2)
        << tracker;
  }
  // The paced player reports its own buffer.
  EXPECT_EQ(ChildProcess::run({kHost, "play", "http://h/x.m3u8", "--assume-buffer", "10"}).exitCode,
            2);
}

// --help prints the usage and exits 0; a number not whole where a whole one is asked, a number
// out of its range, or an option the command does not take is refused with exit 2, and the line
// that refuses it names what is taken.
TEST(HostApplication, HelpsAndRefusesEachWrongOptionNamingWhatItTakes) {
  const auto run = [](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kHost});
    return ChildProcess::run(arguments, std::chrono::seconds(20));
  };
  for (const auto& help : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"serve", "http://h/x.m3u8", "--help"}, {"play", "-h"}}) {
    const auto r = run(help);
    EXPECT_EQ(r.exitCode, 0) << help.back();
    EXPECT_NE(r.output.find("usage: ombrelia-host"), std::string::npos) << r.output;
  }
  const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
      {{"serve", "http://h/x.m3u8", "--level", "1.5"}, "from 0 to 1000000"},
      {{"serve", "http://h/x.m3u8", "--level", "1e30"}, "from 0 to 1000000"},
      {{"serve", "http://h/x.m3u8", "--level", "-1"}, "from 0 to 1000000"},
      {{"serve", "http://h/x.m3u8", "--port", "8101.7"}, "from 0 to 65535"},
      {{"serve", "http://h/x.m3u8", "--log-level", "2.5"}, "from 0 to 4"},
      {{"play", "http://h/x.m3u8", "--speed", "2000"}, "at most 1000"},
      {{"serve", "http://h/x.m3u8", "--seconds", "5"}, "--seconds is for play"},
      {{"serve", "http://h/x.m3u8", "--speed", "2"}, "--speed is for play"},
      {{"serve", "http://h/x.m3u8", "--quiet"}, "--quiet is for play"},
      {{"serve", "http://h/x.m3u8", "--digests"}, "--digests is for play"},
      {{"serve", "http://h/x.m3u8", "--stay"}, "--stay is for play"},
  };
  for (const auto& [arguments, bound] : refused) {
    const auto r = run(arguments);
    EXPECT_EQ(r.exitCode, 2) << arguments[2] << " " << arguments.back();
    EXPECT_NE(r.output.find("ombrelia-host: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(bound), std::string::npos) << r.output.substr(0, 300);
  }
}

// What it writes when it cannot serve a URL, or cannot read its command line, never shows the
// password of a URL it was given: a 60 KB query makes a URL no proxy serves.
TEST(HostApplication, NoLineItWritesShowsThePasswordOfAUrlItWasGiven) {
  const std::string url = "http://user:s3cr3t@127.0.0.1:9/x.m3u8?q=" + std::string(60000, 'a');
  const auto everything = [](std::vector<std::string> command) {
    command.insert(command.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kHost});
    return ChildProcess::run(command);
  };
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"serve", url, "--port", "0", "--log-level", "4"},
           {"serve", "http://h/x.m3u8", "--port", "0", "http://user:s3cr3t@h/x.m3u8"},
           {"http://user:s3cr3t@h/x.m3u8", "http://h/x.m3u8"},
       }) {
    const auto r = everything(command);
    EXPECT_NE(r.exitCode, 0) << command[0];
    EXPECT_NE(r.output.find("ombrelia-host: "), std::string::npos) << r.output.substr(0, 300);
    EXPECT_EQ(r.output.find("s3cr3t"), std::string::npos) << r.output.substr(0, 600);
  }
}

// Read as browsers read it, "http://u:13579\@host/" is the host u at port 13579, and its text
// as such gives the same reading to libcurl: only the text as given tells that libcurl takes
// 13579 for a password. It is refused there, and the line that says so does not show it.
TEST(HostApplication, RefusesAnOriginUrlLibcurlAndBrowsersReadApartWithoutShowingIt) {
  const auto r =
      ChildProcess::run({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kHost, "serve",
                         "http://u:13579\\@127.0.0.1:9/m.m3u8", "--port", "0", "--log-level", "4"},
                        std::chrono::seconds(10));
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.output.find("ombrelia-host: "), std::string::npos) << r.output.substr(0, 300);
  EXPECT_EQ(r.output.find("13579"), std::string::npos) << r.output.substr(0, 600);
}

}  // namespace
}  // namespace ombrelia::test
