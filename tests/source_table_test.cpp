/*
 * Checks the table of source URLs and the two functions that judge a URL by its text:
 * sourceChosen, which says whether a protocol code uses it, and protocolLabel, which names its
 * protocol. The expected counts depend on each other, as 31 socks5, 30 socks4 and 47 other URLs
 * make 108, so a change to the table has to be carried through all three tests.
 */
#include "scrape/source_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace zulproxy {
namespace {

// std::tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool has(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

TEST(SourceTable, HoldsTheListsInTheirGroups) {
  int socks5 = 0;
  int socks4 = 0;
  int neither = 0;
  for (std::string_view url : proxyAPIs) {
    EXPECT_EQ(url.substr(0, 8), "https://") << url;
    const std::string l = lower(url);
    // A URL naming both would count in two groups, and the three counts would no longer add up to
    // the table's size.
    EXPECT_FALSE(has(l, "socks5") && has(l, "socks4")) << url;
    socks5 += has(l, "socks5");
    socks4 += has(l, "socks4");
    neither += !has(l, "socks5") && !has(l, "socks4");
  }
  EXPECT_EQ(proxyAPIs.size(), 108u);
  EXPECT_EQ(socks5, 31);
  EXPECT_EQ(socks4, 30);
  EXPECT_EQ(neither, 47);
  // Two listing services lead the table, then the plain-text lists.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(has(std::string(proxyAPIs[i]), "/v2/?"));
  // Positions count here: a plain-text list placed before index 7 fails the test.
  for (std::size_t i = 3; i < 7; ++i)
    EXPECT_TRUE(has(std::string(proxyAPIs[i]), "/api/v1/get?type="));
  for (std::size_t i = 7; i < proxyAPIs.size(); ++i) {
    EXPECT_EQ(proxyAPIs[i].substr(proxyAPIs[i].size() - 4), ".txt") << proxyAPIs[i];
  }
}

TEST(SourceTable, ProtocolCodeChoosesSources) {
  // Only the exact codes "socks4" and "socks5" narrow the choice. "http", "HTTP" and an unknown
  // code all take the whole table, SOCKS lists included.
  const std::map<std::string, int> expected = {{"all", 108},   {"http", 108},  {"socks4", 30},
                                               {"socks5", 31}, {"other", 108}, {"HTTP", 108}};
  for (const auto& [code, count] : expected) {
    int chosen = 0;
    for (std::string_view url : proxyAPIs) chosen += sourceChosen(url, code);
    EXPECT_EQ(chosen, count) << code;
  }
}

TEST(SourceTable, LabelsComeFromTheUrl) {
  struct Case {
    const char* url;
    const char* label;
  };
  const Case cases[] = {
      {"https://h/list/http.txt", "http"},
      {"https://h/list/SOCKS5.txt", "socks5"},
      {"https://h/list/Socks4.txt", "socks4"},
      {"https://h/socks4-and-socks5/all.txt", "socks5"},  // socks5 is tested first
      {"https://h/proxies.txt", "http"},
  };
  for (const Case& c : cases) EXPECT_EQ(protocolLabel(c.url), c.label) << c.url;

  std::map<std::string, int> labels;
  for (std::string_view url : proxyAPIs) ++labels[std::string(protocolLabel(url))];
  EXPECT_EQ(labels["http"], 47);
  EXPECT_EQ(labels["socks4"], 30);
  EXPECT_EQ(labels["socks5"], 31);
  // Chosen for a SOCKS code means labelled with it.
  for (std::string_view url : proxyAPIs) {
    if (sourceChosen(url, "socks4")) {
      EXPECT_EQ(protocolLabel(url), "socks4") << url;
    }
    if (sourceChosen(url, "socks5")) {
      EXPECT_EQ(protocolLabel(url), "socks5") << url;
    }
  }
}

}  // namespace
}  // namespace zulproxy
