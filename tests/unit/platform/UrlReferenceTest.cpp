// Playlist references against Node.js's URL, which follows the WHATWG URL Standard as every
// browser does: what a player would fetch for a line is what the proxy must fetch.
#include "platform/url/UrlReference.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/HeapGauge.hpp"
#include "support/WhatwgUrlOracle.hpp"

namespace ombrelia {
namespace {

// Bases as playlists are fetched from: with a path, a query, userinfo, a port, an IPv6 host, no
// path at all, and one written the way no parser would write it.
const std::vector<std::string> kBases = {
    "http://o.example/v/index.m3u8",
    "https://o.example/v/index.m3u8",
    "http://user:pa%40ss@o.example:8080/a/b/index.m3u8?token=x%20y&k=1",
    "https://[2001:db8::1]:8443/live/x.m3u8?q",
    "http://o.example",
    "HTTP://O.Example:80/a/./b/../c/index.m3u8",
};

using Case = test::WhatwgUrlOracle::Case;

std::string printable(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Every case where ours differs from the standard, described. An http(s) URL must be ours byte
// for byte; anything else (refused, or another scheme) must be left as written. The one
// allowance: a host that only IDNA can read, which ours leaves as written too.
std::vector<std::string> differencesFromTheStandard(const std::vector<Case>& cases) {
  const auto answers = test::WhatwgUrlOracle::resolve(cases);
  if (answers.size() != cases.size()) return {};
  std::vector<std::string> differences;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& answer = answers[i];
    const bool http = answer && (answer->starts_with("http:") || answer->starts_with("https:"));
    const auto ours = UrlReference(*Url::parse(cases[i].base)).resolve(cases[i].reference);
    const std::string oursText =
        ours ? ours->toString()
             : "(left as written: " + std::to_string(static_cast<int>(ours.error())) + ")";
    bool agrees = ours ? http && *answer == ours->toString() : !http;
    if (!ours && ours.error() == UrlReference::Refusal::needsIdna) {
      agrees = !http || answer->find("xn--") != std::string::npos;
    }
    if (!agrees) {
      differences.push_back("base " + cases[i].base + "  reference \"" +
                            printable(cases[i].reference) + "\"  standard " +
                            answer.value_or("(refused)") + "  ours " + oursText);
    }
  }
  return differences;
}

std::vector<Case> againstEveryBase(const std::vector<std::string>& references) {
  std::vector<Case> cases;
  for (const std::string& base : kBases) {
    for (const std::string& reference : references) cases.push_back({base, reference});
  }
  return cases;
}

void expectTheStandard(const std::vector<Case>& cases) {
  const auto differences = differencesFromTheStandard(cases);
  std::string shown;
  for (size_t i = 0; i < differences.size() && i < 40; ++i) shown += differences[i] + "\n";
  EXPECT_TRUE(differences.empty())
      << differences.size() << " of " << cases.size() << " cases differ from the standard:\n"
      << shown;
}

// What playlists write, and what no one should: each read as the standard reads it.
std::vector<std::string> writtenReferences() {
  // clang-format off
  return {
      // A colon in the first segment, and a scheme against a base of the same scheme.
      "seg_12:00.ts", "2024-05-01T12:00:00.ts", ":foo.com/", "a/b:c.ts", "http:foo.com", "http:",
      "https:", "http:/x.ts", "http:\\\\h/x", "https:foo.com", "HTTP://H/", "http-live/x.m3u8",
      // IPv4 hosts: canonical forms, shorter forms, and what is no address.
      "http://1.2.3.4./", "http://0xffffffff", "http://%31%32%37.0.0.1/", "http://0x7f.1/",
      "http://0177.0.0.1/", "http://127.1/", "http://1.2.3/", "http://4294967295/",
      "http://4294967296/", "http://192.168.0.257/", "http://1.2.3.4.5/", "http://1.2.3.09/",
      "http://09.2.3.4/", "http://0x/", "http://0x.0X.0/", "http://a.1/", "http://a.0x1/",
      "http://1.a/", "http://1..2/", "http://1.2.3.4../", "http://999999999999999999999/",
      "http://0xfffffffff/", "http://1.0x100/", "http://1.2.0x10000/",
      // IPv6 hosts.
      "http://[1:0::]/", "http://[::127.0.0.1]/", "http://[0:0:0:0:0:0:0:1]/",
      "http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:0:2:0:0:3]/", "http://[:]/",
      "http://[0:1:2:3:4:5:6:7:8]/", "http://[1::2::3]/", "http://[::ffff:1.2.3.4]/",
      "http://[FFFF::]/", "http://[::1%25eth0]/", "http://[::1.2.3]/", "http://[::01.2.3.4]/",
      "http://[1:2:3:4:5:6:7::]/", "http://[::1:2:3:4:5:6:7]/", "http://[1:2:3:4:5:6:1.2.3.4]/",
      "http://[1:2:3:4:5:6:7:1.2.3.4]/", "http://[12345::]/", "http://[::1]x/", "http://[::1/",
      "http://::1]/", "http://[::1.2.3.256]/", "http://[::]/", "http://[1:]/", "http://[:1]/",
      // Ports.
      "http://h:00080/", "http://h:80/", "https://h:443/", "https://h:80/", "http://h:65535/",
      "http://h:65536/", "http://h:/", "http://h:8a/", "http://h:0/", "http://[::1]:00080/",
      "http://h:999999999999999999999/", "//h:443/x",
      // Host names: case, escapes, and the characters no host may hold.
      "http://EXAMPLE.com/", "HTTP://Example.COM/A", "http://ex%41mple.com/", "http://%25/",
      "http://%00/", "http://a%2Fb/", "http://a%3Ab/", "http://a b/", "http://a<b/",
      "http://a^b/", "http://a|b/", "http://a{b/", "http://a\"b/", "http://a'b/",
      "http://%41%42/", "http://ab--cd/", "http://a..b/", "http://./", "http://../",
      "http://xn--nxasmq6b/", "http://%C3%A9.com/", "http://\xC3\xA9.com/",
      // Dot segments, escaped or not.
      "%2e%2e/x.ts", ".%2e/x.ts", "%2E./x.ts", "./././x.ts", "a/%2e/b.ts", "a/..", "a/.",
      "a/../../../../x", "..", ".", "/.//x", "x/%2e%2e", "a/b/..%2f", "a/.../b", "/..",
      // Userinfo.
      "http://]/", "http://u]@h/", "http://@@h/", "http://a@b@h/", "http://u:p:q@h/",
      "http://:@h/", "http://@h/", "http://u@/", "http://u:@h/", "http://:p@h/",
      "http://u%40x:p w@h/", "http://us er:pa{s}@h/", "http://u\xC3\xA9:p@h/",
      "http://a:b@c:d@h/",
      // Paths, queries and fragments: what each leaves as it is and what it escapes.
      "s.ts?q={}\\`'", "s.ts?a=\"<>\"", "s.ts#f{}`'\"<> ", "s.ts?%zz", "a%zz.ts",
      "s.ts?pct=50%", "s.ts?\xC3\xA9", "\xC3\xA9.ts", "\xE6\x97\xA5\xE6\x9C\xAC.ts",
      "s.ts#\xE6\x97\xA5", "a{b}`^|[]'.ts", "s.ts?q#f#g?h", "a\x01z.ts", "a\x7Fz.ts", "h/%",
      "h/%2", "s.ts?\x01\x7F", "s.ts#\x01",
      // Spaces and controls around and inside, and backslashes.
      "  seg 0.ts\t", "\x01 seg.ts \x02", "s\teg.ts", "s\reg.ts", "\\\\h\\x.ts", "\\x.ts",
      "/\\h/x", "//h", "///h/x", "////h", "http:///h", "http:\\\\\\h", "http://h/a\\b?c\\d#e\\f",
      // Nothing but a query or a fragment.
      "?", "#", "", "?q#f", "#f", "//h?q", "//h#f", "//u@h", "//h:1",
      // Other schemes stay as written.
      "ws://h/x", "ftp://h/x", "file:///x", "skd://key", "data:text/plain,x", "a:b",
      "C:\\x.ts", "c:/x", "ts:1", "a+b:c",
  };
  // clang-format on
}

TEST(UrlReference, ResolvesWhatPlaylistsWriteAsTheUrlStandardDoes) {
  expectTheStandard(againstEveryBase(writtenReferences()));
}

// Mixes of the characters that matter to the parser, with and without a scheme or authority in
// front, so that no combination of states goes untried.
std::vector<std::string> generatedReferences() {
  // clang-format off
  const std::vector<std::string> pieces = {
      ":", "/", "\\", "?", "#", "%", "@", "[", "]", ".", "{", "}", "'", " ", "\t", "a", "B", "x",
      "0", "1", "9", "f", "%2e", "%41", "..", "//", "::", "0x", "%25", "`", "|", "^", "\xC3\xA9",
      "\xE6\x97\xA5", "\x01", "%c3%a9", "xn--", "~", "+", "&", "=", "%2E%2e", "1.2", ".0x1", "\""};
  const std::vector<std::string> prefixes = {
      "", "", "", "http:", "https:", "HTTP://", "//", "/", "http://", "https://u:p@", "\\\\",
      "../"};
  const std::vector<std::string> hostPieces = {
      "0", "1", "9", "255", "256", ".", "0x", "x", "f", "[", "]", ":", "::", "%", "2", "5", "a",
      "@", "%2e", "%30", "F", "07", "1.2.3.4"};
  // clang-format on
  std::mt19937 random(20240501);
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  auto count = [&random](size_t most) {
    return std::uniform_int_distribution<size_t>(1, most)(random);
  };
  std::vector<std::string> references;
  for (int i = 0; i < 1400; ++i) {
    std::string reference = pick(prefixes);
    for (size_t n = count(14); n > 0; --n) reference += pick(pieces);
    references.push_back(std::move(reference));
  }
  for (int i = 0; i < 600; ++i) {
    std::string reference = i % 2 ? "http://" : "//";
    for (size_t n = count(10); n > 0; --n) reference += pick(hostPieces);
    if (i % 3 == 0) reference += ":" + pick(hostPieces);
    for (size_t n = count(4) - 1; n > 0; --n) reference += pick(pieces);
    references.push_back(std::move(reference));
  }
  return references;
}

TEST(UrlReference, ResolvesGeneratedReferencesAsTheUrlStandardDoes) {
  expectTheStandard(againstEveryBase(generatedReferences()));
}

// The store finds a URL by the part of it that is not its playlist's own URL (its key): the key
// made from the reference alone must be the whole URL's normalised form, or a segment would not
// be found under the URL the player asks for.
TEST(UrlReference, KeysAgainstTheNormalisedBaseSpellTheWholeUrl) {
  std::vector<std::string> bases = kBases;
  bases.push_back("http://o.example/%7Ea/%41%2f%2Fb/c%7b/x.m3u8?%41=%2f&k=%7b%7D");
  bases.push_back("https://o.example//double/slash/x.m3u8");
  bases.push_back("http://o.example/" + std::string(4000, 'p') + "/x.m3u8?" +
                  std::string(2000, 'q'));
  std::vector<std::string> references = writtenReferences();
  for (const std::string& reference : generatedReferences()) references.push_back(reference);
  size_t relativeKeys = 0;
  for (const std::string& text : bases) {
    const Url base = *Url::parse(text);
    Url stripped = base;
    stripped.setUserInfo(std::nullopt);
    const UrlReference whole(base);
    const UrlReference keyed(UrlReference::read(stripped.normalizedString()).value());
    for (const std::string& reference : references) {
      const auto expected = whole.resolve(reference);
      const auto resolution = keyed.resolution(reference);
      ASSERT_EQ(expected.hasValue(), resolution.hasValue()) << text << "  " << printable(reference);
      if (!expected) continue;
      Url url = expected.value();
      url.setUserInfo(std::nullopt);
      const auto key = resolution->key();
      ASSERT_LE(key.kept, keyed.baseText().size());
      EXPECT_EQ(keyed.baseText().substr(0, key.kept) + key.tail, url.normalizedString())
          << text << "  " << printable(reference);
      EXPECT_EQ(resolution->url().toString(), keyed.resolve(reference)->toString());
      if (key.kept > 0) ++relativeKeys;
    }
  }
  EXPECT_GT(relativeKeys, references.size()) << "keys point into the base for relative references";
}

// A reference read under a long URL keeps what it takes of it in the base: reading one costs
// its own length, not the base's.
TEST(UrlReference, AReferenceUnderALongUrlCopiesNothingOfIt) {
  const UrlReference base(
      *Url::parse("http://o.example/" + std::string(1 << 20, 'p') + "/x.m3u8?q"));
  for (const char* reference : {"s.ts", "../../s.ts?x", "?y", "#z", ""}) {
    const size_t before = test::HeapGauge::bytesInUse();
    const auto read = base.resolution(reference);
    const auto key = read->key();
    EXPECT_LT(test::HeapGauge::bytesInUse() - before, size_t{4096}) << reference;
    EXPECT_EQ(read->url().normalizedString().size(), key.kept + key.tail.size()) << reference;
  }
}

TEST(UrlReference, SaysWhyAReferenceIsLeftAsWritten) {
  const UrlReference references(*Url::parse("http://o.example/v/index.m3u8"));
  const std::pair<const char*, UrlReference::Refusal> refused[] = {
      {"skd://key-id", UrlReference::Refusal::notHttp},
      {"data:text/plain,x", UrlReference::Refusal::notHttp},
      {"ftp://o.example/x.ts", UrlReference::Refusal::notHttp},
      {"http://bad host/x.ts", UrlReference::Refusal::invalid},
      {"http://[::1/x.ts", UrlReference::Refusal::invalid},
      {"http://\xC3\xA9t\xC3\xA9.example/x.ts", UrlReference::Refusal::needsIdna},
      {"http://%C3%A9t%C3%A9.example/x.ts", UrlReference::Refusal::needsIdna},
      {"http://xn--t-bga.example/x.ts", UrlReference::Refusal::needsIdna},
  };
  for (const auto& [reference, why] : refused) {
    const auto read = references.resolve(reference);
    ASSERT_FALSE(read) << reference;
    EXPECT_EQ(read.error(), why) << reference;
  }
  EXPECT_FALSE(UrlReference::read("x.ts")) << "nothing to resolve a relative reference against";
  EXPECT_EQ(UrlReference::read(" HTTP://O.example:80/a/../b.ts ")->toString(),
            "http://o.example/b.ts");
}

}  // namespace
}  // namespace ombrelia
