#include "proxy/HLSProxyServer.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <ombrelia/OmbreliaLogger.hpp>

#include "platform/ApplicationLifecycle.hpp"
#include "platform/CurlUrlReading.hpp"
#include "platform/LoggedUrl.hpp"
#include "proxy/OriginCredentials.hpp"
#include "proxy/PlaylistAnswer.hpp"
#include "proxy/PlaylistContent.hpp"
#include "proxy/PlaylistRewriter.hpp"
#include "proxy/PlaylistWork.hpp"
#include "proxy/PlaylistWorkBudget.hpp"
#include "proxy/PluginActivator.hpp"
#include "proxy/ReverseProxyURL.hpp"
#include "webserver/core/WebServer.hpp"
#include "webserver/requests/WebServerRequest.hpp"
#include "webserver/responses/WebServerDataResponse.hpp"
#include "webserver/responses/WebServerErrorResponse.hpp"
#include "webserver/responses/WebServerStreamedResponse.hpp"

namespace ombrelia {
namespace {

std::string loweredView(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string regexEscapedDot(std::string_view alternatives) {
  return std::string(alternatives);  // "mp4|ts|m4s|aac" holds no character special in a group
}

std::shared_ptr<WebServerResponse> statusOnly(int status) {
  return WebServerErrorResponse::responseWithStatusCode(status);
}

// The player's Range header, passed on for general and segment requests.
std::optional<std::string> rangeOf(const WebServerRequest& request) {
  return request.headerValue("Range");
}

ProxyStartError startError(const WebServerError& error, uint16_t port) {
  ProxyStartError failure{ProxyStartError::Cause::other, port, error.description};
  if (error.domain == kWebServerPosixErrorDomain) {
    if (error.code == EADDRINUSE) failure.cause = ProxyStartError::Cause::portInUse;
    if (error.code == EACCES || error.code == EPERM) {
      failure.cause = ProxyStartError::Cause::permissionDenied;
    }
  }
  return failure;
}

}  // namespace

std::string HLSProxyServer::generalPathPattern() {
  return "^(?!^/.*\\." + std::string(kPlaylistFileType) + "$|^/.*\\.(" +
         regexEscapedDot(kSegmentFileTypes) + ")$).*";
}

std::string HLSProxyServer::playlistPathPattern() {
  return "^/.*\\." + std::string(kPlaylistFileType) + "$";
}

std::string HLSProxyServer::segmentPathPattern() {
  return "^/.*\\.(" + regexEscapedDot(kSegmentFileTypes) + ")$";
}

std::shared_ptr<HLSProxyServer> HLSProxyServer::create(
    std::string videoID, std::string clientID, std::shared_ptr<AnalyticsFeed> analyticsService) {
  auto server = std::shared_ptr<HLSProxyServer>(
      new HLSProxyServer(std::move(videoID), std::move(clientID), std::move(analyticsService)));
  server->addRequestHandlers();
  return server;
}

HLSProxyServer::HLSProxyServer(std::string videoID, std::string clientID,
                               std::shared_ptr<AnalyticsFeed> analyticsService)
    : webServer_(WebServer::create()),
      credentials_(std::make_shared<OriginCredentials>()),
      pluginActivator_(PluginActivator::create(std::move(videoID), std::move(clientID),
                                               std::move(analyticsService), nullptr,
                                               credentials_)) {}

HLSProxyServer::~HLSProxyServer() { stop(); }

std::optional<ProxyStartError> HLSProxyServer::start(uint16_t port) {
  if (webServer_->isRunning()) {
    // Listening, or in the background, where it listens again once the application comes back.
    if (webServer_->isListening() || platform::ApplicationLifecycle::shared().isInBackground()) {
      return std::nullopt;
    }
    // Back in the foreground without listening: the port was taken meanwhile. Only a new start
    // tries it again.
    webServer_->stop();
  }
  askedPort_.store(port);
  WebServerOptions options;
  options.port = port;
  // Loopback only: a proxy on every address would let anyone on the network fetch any URL
  // through this device.
  options.bindToLocalhost = true;
  // A player is held to no average rate of reading, only to the write timeout (60 s without a
  // byte taken, as nginx's send_timeout): one that pauses early in a large answer is left alone,
  // as a direct fetch leaves it. What an answer holds is given back under the rules of its own
  // budget, only while another waits for it: a playlist's text by the playlist budget, which
  // resets the answer read least; a streamed segment's look-ahead by the HTTP client's, which
  // ends a reader idle for seconds; a stored segment's bytes are the store's.
  options.minResponseBytesPerSecond = 0;
  // nginx's backlog: a burst of players connecting at once while the accepting loop is busy
  // would otherwise overflow the default 16, and each connection dropped waits a SYN
  // retransmission (1 s, then 3 s) before it is even accepted.
  options.maxPendingConnections = kListenBacklog;
  const auto result = webServer_->startWithOptions(options);
  if (!result.ok()) {
    const WebServerError& error = result.error();
    auto failure = startError(error, port);
    OmbreliaLogger::error("Cannot listen on port " + std::to_string(port) + ": " +
                              error.description + "; no local URL is given until the proxy listens",
                          OLogModule::proxy);
    return failure;
  }
  if (const auto listening = this->port()) rewritePort_.store(*listening);
  if (const auto ipv6 = webServer_->ipv6Error()) {
    // Local URLs name 127.0.0.1, so the player is served all the same; said once per start.
    OmbreliaLogger::log("Cannot listen on [::1]:" + std::to_string(this->port().value_or(port)) +
                            ": " + ipv6->description + "; the proxy listens on 127.0.0.1 only",
                        OLogModule::proxy, OLogLevel::error, "Warning");
  }
  return std::nullopt;
}

std::optional<ProxyStartError> HLSProxyServer::resumeFailure() const {
  const auto error = webServer_->resumeError();
  if (!error) return std::nullopt;
  return startError(*error, static_cast<uint16_t>(askedPort_.load()));
}

void HLSProxyServer::stop() {
  if (!webServer_->isRunning()) return;
  webServer_->stop();
}

std::optional<int> HLSProxyServer::port() const {
  // The server's own port, 0 whenever it does not listen: the application may have gone to the
  // background, or come back to find the port taken.
  const int port = webServer_->port();
  if (port == 0) return std::nullopt;
  return port;
}

int HLSProxyServer::rewritePort() const {
  const auto listening = port();
  if (!listening) return rewritePort_.load();
  rewritePort_.store(*listening);
  return *listening;
}

std::optional<Url> HLSProxyServer::reverseProxyURL(const Url& originURL) const {
  const auto listening = port();
  if (!listening) return std::nullopt;
  // Read as browsers read it, as every URI of its playlists and the origin URL of every request
  // are: its credentials are then kept under the origin those name ("[0::1]" and "[::1]", "%41"
  // and "a" alike), and a URL the proxy could never read back gets no local URL at all.
  const std::string text = originURL.toString();
  const auto read = Url::parseAsBrowser(text);
  // libcurl and browsers read some text apart ("http://u:1234\@host/": a user name and password
  // for libcurl, a host and port for browsers); the local URL would show the player what
  // libcurl takes for the password.
  const bool readAlike = read && platform::CurlUrlReading::readsNoOtherCredentials(text, *read);
  if (!readAlike) {
    // Taken out by the strict reading, the credentials may still be there for another one.
    OmbreliaLogger::error(
        "No local URL for " +
            platform::LoggedUrl::of(OriginCredentials::withoutUserInfo(originURL).toString()) +
            (read ? ": libcurl and browsers read its user name and password apart"
                  : ": not an http(s) URL as browsers read one"),
        OLogModule::proxy);
    return std::nullopt;
  }
  const Url origin = credentials_->keep(*read, OriginCredentials::Source::application);
  auto local = ReverseProxyURL::make(origin, *listening);
  if (!local) {
    OmbreliaLogger::error(ReverseProxyURL::tooLongLine(origin.toString().size(),
                                                       origin.scheme() + "://" + *origin.host(),
                                                       ReverseProxyURL::localLength(origin)),
                          OLogModule::proxy);
  }
  return local;
}

void HLSProxyServer::addRequestHandlers() {
  addGeneralHandler();
  addPlaylistHandler();
  addSegmentHandler();
}

bool HLSProxyServer::hostIsLoopback(const WebServerRequest& request) {
  // A page in a browser on this device could otherwise reach the proxy through a DNS name that
  // it rebinds to 127.0.0.1.
  const auto host = request.headerValue("Host");
  if (!host) return false;
  std::string name = loweredView(*host);
  if (name.starts_with("[")) {
    const size_t close = name.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = name.substr(close + 1);
    if (!rest.empty() &&
        (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) {
      return false;
    }
    name = name.substr(1, close - 1);
    return name == "::1";
  }
  const size_t colon = name.find(':');
  if (colon != std::string::npos) {
    if (name.find_first_not_of("0123456789", colon + 1) != std::string::npos) return false;
    name.resize(colon);
  }
  return name == "127.0.0.1" || name == "localhost";
}

std::optional<Url> HLSProxyServer::originURL(const WebServerRequest& request) const {
  const auto& query = request.query();
  const auto found = query.find(ReverseProxyURL::kOriginURLKey);
  if (found == query.end()) return std::nullopt;
  return ReverseProxyURL::originURL(found->second);
}

std::shared_ptr<WebServerResponse> HLSProxyServer::responseFor(const HTTPLoader::Response& r) {
  if (r.stream && r.contentType) return streamedResponseFor(r);
  if (!r.data || !r.contentType) return statusOnly(500);
  // A playlist holds its share of the playlist work budget until it has been written.
  if (r.playlistWork) return playlistAnswerFor(r, {*r.data});
  auto response = WebServerDataResponse::responseWithData(*r.data, *r.contentType);
  // The origin's own status reaches the player: a missing segment stays a 404.
  if (r.statusCode != 0) response->setStatusCode(r.statusCode);
  if (r.contentRange) response->setValueForAdditionalHeader("Content-Range", *r.contentRange);
  return response;
}

std::shared_ptr<WebServerResponse> HLSProxyServer::playlistAnswerFor(const HTTPLoader::Response& r,
                                                                     std::vector<Data> pieces) {
  if (!r.contentType) return statusOnly(500);
  auto response =
      std::make_shared<PlaylistAnswer>(std::move(pieces), *r.contentType, r.playlistWork);
  if (r.statusCode != 0) response->setStatusCode(r.statusCode);
  if (r.contentRange) response->setValueForAdditionalHeader("Content-Range", *r.contentRange);
  return response;
}

std::shared_ptr<WebServerResponse> HLSProxyServer::streamedResponseFor(
    const HTTPLoader::Response& r) {
  auto response = WebServerStreamedResponse::responseWithContentTypeAsync(
      *r.contentType, [stream = r.stream](WebServerReadCompletion completion) {
        stream->readNext([completion = std::move(completion)](std::optional<Data> piece) {
          // The body broke off and could not go on from where it was: the player's connection
          // is reset (or answered 500 when nothing was sent yet), never ended as though whole.
          if (!piece) {
            completion(WebServerReadResult::failure(
                WebServerMakeError(kWebServerErrorGeneric, "the origin's answer broke off")));
            return;
          }
          completion(WebServerReadResult::success(std::move(*piece)));
        });
      });
  // With the length known the player can tell a body cut short from a whole one; without it
  // (content coding decoded on the way, or none declared) the answer is chunked, and a missing
  // last chunk tells the same.
  if (const auto& length = r.stream->expectedLength()) response->setContentLength(*length);
  if (r.statusCode != 0) response->setStatusCode(r.statusCode);
  return response;
}

bool HLSProxyServer::looksLikePlaylist(const HTTPLoader::Response& r) {
  return PlaylistContent::looksLikePlaylist(r);
}

void HLSProxyServer::rewriteThenAnswer(
    HTTPLoader::Response response, const Url& base, HTTPLoader::Cancellation cancellation,
    std::function<void(std::shared_ptr<WebServerResponse>)> completion) {
  if (!response.playlistWork) {
    response.playlistWork = PlaylistWorkBudget::shared()->begin();
    response.playlistWork->holdExactly(response.data->size());
  }
  auto work = response.playlistWork;
  work->stopWaitingOnceCancelled(cancellation);
  const size_t pinning = HLSManifestModifier::mostHeldBytes(response.data->view());
  work->hold(pinning, [self = shared_from_this(), response = std::move(response), base,
                       cancellation = std::move(cancellation),
                       completion = std::move(completion)]() mutable {
    // Its player has gone: nobody reads the answer, and its share goes back with it.
    if (cancellation && cancellation->isCancelled()) return completion(statusOnly(500));
    // The pinned text takes the body's place, and the body goes (unless the store keeps it).
    response.data = self->manifestModifier_.modifyManifest(*response.data, cancellation.get());
    response.playlistWork->holdExactly(response.data->size());
    self->rewritePinnedThenAnswer(std::move(response), base, std::move(cancellation),
                                  std::move(completion));
  });
}

void HLSProxyServer::rewritePinnedThenAnswer(
    HTTPLoader::Response response, const Url& base, HTTPLoader::Cancellation cancellation,
    std::function<void(std::shared_ptr<WebServerResponse>)> completion) {
  auto work = response.playlistWork;
  const size_t most = PlaylistRewriter::mostRewrittenBytes(response.data->view(), base);
  const size_t working = PlaylistRewriter::workingBytes(base);
  if (most <= PlaylistRewriter::kMaxRewrittenBytes) {
    // Room for the most its text may take, and what building it holds besides.
    work->hold(most + working, [self = shared_from_this(), response = std::move(response), base,
                                cancellation = std::move(cancellation),
                                completion = std::move(completion), most]() mutable {
      self->rewriteThenAnswerAs(std::move(response), base, std::move(cancellation),
                                std::move(completion), std::nullopt, most);
    });
    return;
  }
  // It may pass its bound: its length is measured first, within what measuring holds, and a
  // text that would pass it is refused before anything of it is built; else room is taken for
  // exactly that length.
  work->hold(working, [self = shared_from_this(), response = std::move(response), base,
                       cancellation = std::move(cancellation),
                       completion = std::move(completion)]() mutable {
    if (cancellation && cancellation->isCancelled()) return completion(statusOnly(500));
    const auto length =
        PlaylistRewriter(self->rewritePort(), self->credentials_.get())
            .rewrittenLength(response.data->view(), base, PlaylistRewriter::kMaxRewrittenBytes,
                             cancellation.get());
    if (!length) return completion(statusOnly(500));
    if (*length > PlaylistRewriter::kMaxRewrittenBytes) {
      return self->rewriteThenAnswerAs(std::move(response), base, std::move(cancellation),
                                       std::move(completion), length);
    }
    auto work = response.playlistWork;
    work->hold(*length,
               [self, response = std::move(response), base, cancellation = std::move(cancellation),
                completion = std::move(completion), length]() mutable {
                 self->rewriteThenAnswerAs(std::move(response), base, std::move(cancellation),
                                           std::move(completion), length);
               });
  });
}

void HLSProxyServer::rewriteThenAnswerAs(
    HTTPLoader::Response response, const Url& base, HTTPLoader::Cancellation cancellation,
    std::function<void(std::shared_ptr<WebServerResponse>)> completion,
    std::optional<size_t> length, std::optional<size_t> most) {
  if (cancellation && cancellation->isCancelled()) return completion(statusOnly(500));
  auto pieces = PlaylistRewriter(rewritePort(), credentials_.get())
                    .rewriteInPieces(response.data->view(), base, cancellation.get(), length, most);
  // Too large once rewritten (logged): an error, which the player can retry.
  if (!pieces) return completion(statusOnly(500));
  response.data.reset();
  std::vector<Data> answer;
  answer.reserve(pieces->size());
  size_t held = 0;
  for (std::string& piece : *pieces) {
    held += piece.capacity();
    answer.emplace_back(std::move(piece));
  }
  response.playlistWork->holdExactly(held);
  completion(playlistAnswerFor(response, std::move(answer)));
}

void HLSProxyServer::addHandler(const std::string& pattern, Dispatch dispatch) {
  std::weak_ptr<HLSProxyServer> weak = weak_from_this();
  webServer_->addHandlerForMethodPathRegex(
      "GET", pattern, WebServerRequestClass<WebServerRequest>(),
      [weak, dispatch](const std::shared_ptr<WebServerRequest>& request,
                       WebServerCompletionBlock completion) {
        auto self = weak.lock();
        if (!self) return completion(WebServerDataResponse::responseWithStatusCode(500));
        if (!hostIsLoopback(*request)) return completion(statusOnly(400));
        const auto origin = self->originURL(*request);
        if (!origin) return completion(statusOnly(400));
        dispatch(self, *request, *origin, std::move(completion));
      });
}

void HLSProxyServer::addGeneralHandler() {
  addHandler(generalPathPattern(), [](const std::shared_ptr<HLSProxyServer>& self,
                                      const WebServerRequest& request, const Url& originURL,
                                      WebServerCompletionBlock completion) {
    std::weak_ptr<HLSProxyServer> weakServer = self;
    const auto cancellation = request.cancellation();
    self->pluginActivator_->generalData(
        originURL,
        [weakServer, originURL, cancellation, completion](HTTPLoader::Response response) {
          // A playlist served from a path without ".m3u8" is pinned and rewritten all the
          // same (pinning leaves media playlists alone), or the player would choose among all
          // variants and relative URIs would reach the proxy without their origin.
          auto server = weakServer.lock();
          if (server && looksLikePlaylist(response)) {
            const Url base = response.finalURL(originURL);
            return server->rewriteThenAnswer(std::move(response), base, cancellation, completion);
          }
          completion(responseFor(response));
        },
        rangeOf(request), cancellation);
  });
}

void HLSProxyServer::addPlaylistHandler() {
  addHandler(playlistPathPattern(), [](const std::shared_ptr<HLSProxyServer>& self,
                                       const WebServerRequest& request, const Url& originURL,
                                       WebServerCompletionBlock completion) {
    const auto cancellation = request.cancellation();
    // The playlist completion keeps the proxy alive until it has answered.
    self->pluginActivator_->playlistData(
        originURL,
        [self, originURL, cancellation, completion](HTTPLoader::Response response) {
          if (response.data && response.contentType && response.statusCode == 200) {
            // Reduce first, then rewrite, against where the fetch ended after redirects.
            const Url base = response.finalURL(originURL);
            return self->rewriteThenAnswer(std::move(response), base, cancellation, completion);
          }
          completion(responseFor(response));
        },
        cancellation);
  });
}

void HLSProxyServer::addSegmentHandler() {
  addHandler(segmentPathPattern(), [](const std::shared_ptr<HLSProxyServer>& self,
                                      const WebServerRequest& request, const Url& originURL,
                                      WebServerCompletionBlock completion) {
    self->pluginActivator_->segmentData(
        originURL,
        [completion](HTTPLoader::Response response) { completion(responseFor(response)); },
        rangeOf(request), request.cancellation());
  });
}

}  // namespace ombrelia
