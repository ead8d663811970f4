#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/LoopbackClient.hpp"
#include "support/RawHttpResponse.hpp"
#include "webserver/core/WebServer.hpp"
#include "webserver/core/WebServerFunctions.hpp"
#include "webserver/responses/WebServerDataResponse.hpp"

using namespace ombrelia;
using ombrelia::test::LoopbackClient;
using ombrelia::test::RawHttpResponse;

namespace {

RawHttpResponse get(uint16_t port, const std::string &request) {
  auto client = LoopbackClient::connect(port);
  if (!client)
    return {};
  client->send(request);
  auto parsed = RawHttpResponse::parse(client->readAll());
  EXPECT_TRUE(parsed.has_value());
  return parsed.value_or(RawHttpResponse{});
}

std::shared_ptr<WebServer> securedServer(WebServerAuthenticationMethod method) {
  auto server = WebServer::create();
  server->addDefaultHandlerForMethod("GET", WebServerRequestClass<WebServerRequest>(),
                                     [](const std::shared_ptr<WebServerRequest> &) {
                                       return WebServerDataResponse::responseWithText("secret");
                                     });
  WebServerOptions options;
  options.bindToLocalhost = true;
  options.authenticationMethod = method;
  options.authenticationRealm = "Vault";
  options.authenticationAccounts = {{"alice", "wonderland"}};
  EXPECT_TRUE(server->startWithOptions(options));
  return server;
}

std::string digestAuthorization(const std::string &nonce, const std::string &user,
                                const std::string &password, const std::string &realm = "Vault") {
  const std::string ha1 = WebServerComputeMD5Digest(user + ":" + realm + ":" + password);
  const std::string ha2 = WebServerComputeMD5Digest("GET:/doc");
  const std::string response = WebServerComputeMD5Digest(ha1 + ":" + nonce + ":" + ha2);
  return "Authorization: Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" +
         nonce + "\", uri=\"/doc\", response=\"" + response + "\"\r\n";
}

class Folder {
public:
  Folder() {
    root_ = std::filesystem::temp_directory_path() / ("served-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root_ / "sub");
    write("a.ts", std::string(1000, 'a'));
    write("<b>&.txt", "bee");
    write("sub/index.html", "<p>index</p>");
    write(".hidden", "h");
    outside_ = root_.string() + "-outside";
    std::ofstream(outside_) << "outside";
    std::filesystem::create_symlink(outside_, root_ / "escape");
  }
  ~Folder() {
    std::filesystem::remove_all(root_);
    std::filesystem::remove(outside_);
  }
  std::string path() const { return root_.string(); }

private:
  void write(const std::string &name, const std::string &content) {
    std::ofstream(root_ / name, std::ios::binary) << content;
  }
  std::filesystem::path root_;
  std::string outside_;
};

} // namespace

TEST(WebServerAuthentication, BasicAcceptsTheAccountAndRefusesOthers) {
  auto server = securedServer(WebServerAuthenticationMethod::basic);
  const auto refused = get(server->port(), "GET /doc HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.header("WWW-Authenticate"), "Basic realm=\"Vault\"");
  // "alice:wonderland" and "alice:rabbit" in Base64.
  EXPECT_EQ(get(server->port(),
                "GET /doc HTTP/1.1\r\nAuthorization: Basic YWxpY2U6d29uZGVybGFuZA==\r\n\r\n")
                .body,
            "secret");
  EXPECT_EQ(
      get(server->port(), "GET /doc HTTP/1.1\r\nAuthorization: Basic YWxpY2U6cmFiYml0\r\n\r\n")
          .status,
      401);
}

TEST(WebServerAuthentication, DigestAcceptsTheAccountAndRefusesAWrongPasswordOrAnUnknownUser) {
  auto server = securedServer(WebServerAuthenticationMethod::digestAccess);
  const auto challenge = get(server->port(), "GET /doc HTTP/1.1\r\n\r\n");
  ASSERT_EQ(challenge.status, 401);
  const auto header = challenge.header("WWW-Authenticate").value_or("");
  const auto nonce = WebServerExtractHeaderValueParameter(header, "nonce");
  ASSERT_TRUE(nonce) << header;
  EXPECT_EQ(WebServerExtractHeaderValueParameter(header, "realm"), "Vault");

  const std::string request = "GET /doc HTTP/1.1\r\n";
  EXPECT_EQ(
      get(server->port(), request + digestAuthorization(*nonce, "alice", "wonderland") + "\r\n")
          .body,
      "secret");
  EXPECT_EQ(
      get(server->port(), request + digestAuthorization(*nonce, "alice", "rabbit") + "\r\n").status,
      401);
  const auto stale =
      get(server->port(), request + digestAuthorization("old", "alice", "wonderland") + "\r\n");
  EXPECT_EQ(stale.status, 401);
  EXPECT_NE(stale.header("WWW-Authenticate").value_or("").find("stale=TRUE"), std::string::npos);
}

TEST(WebServerGETHandlers, ServeAFolderWithoutLettingAPathLeaveIt) {
  Folder folder;
  auto server = WebServer::create();
  server->addGETHandlerForBasePath("/files/", folder.path(), std::string("index.html"), 30, true);
  WebServerOptions options;
  options.bindToLocalhost = true;
  ASSERT_TRUE(server->startWithOptions(options));
  const auto listing = get(server->port(), "GET /files/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(listing.status, 200);
  EXPECT_NE(listing.body.find("<li><a href=\"a.ts\">a.ts</a></li>"), std::string::npos)
      << listing.body;
  EXPECT_NE(listing.body.find("<li><a href=\"%3Cb%3E%26.txt\">&lt;b&gt;&amp;.txt</a></li>"),
            std::string::npos)
      << listing.body;
  EXPECT_NE(listing.body.find("<li><a href=\"sub/\">sub/</a></li>"), std::string::npos);
  EXPECT_EQ(listing.body.find(".hidden"), std::string::npos);
  EXPECT_EQ(listing.body.find("escape"), std::string::npos); // links are neither files nor folders
  EXPECT_EQ(get(server->port(), "GET /files/sub/ HTTP/1.1\r\n\r\n").body, "<p>index</p>");
  EXPECT_EQ(get(server->port(), "GET /files/a.ts HTTP/1.1\r\nRange: bytes=-10\r\n\r\n").status,
            206);
  EXPECT_EQ(get(server->port(), "GET /files/missing HTTP/1.1\r\n\r\n").status, 404);
  EXPECT_EQ(get(server->port(), "GET /files/../x HTTP/1.1\r\n\r\n").status, 403);
  EXPECT_EQ(get(server->port(), "GET /files/%2e%2e/x HTTP/1.1\r\n\r\n").status, 403);
  EXPECT_EQ(get(server->port(), "GET /files/a.ts%00.txt HTTP/1.1\r\n\r\n").status, 403);
  EXPECT_EQ(get(server->port(), "GET /files/escape HTTP/1.1\r\n\r\n").status, 403);
}
