/*
 * Checks the small rules around a probe by calling them directly on tables of inputs and expected
 * results. The order follows a probe's life: the text of an address, port and label becomes a
 * target, the time left becomes a libcurl limit, and the outcome's status, body and latency become
 * one number, 0 for a dead proxy. The slot count, which bounds how many probes run at once, comes
 * last. The tests share no state, so a table can grow without touching another, and a failing row
 * is named in its message.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "check/check_pool.hpp"
#include "check/verdict.hpp"
#include "probe/curl_limits.hpp"
#include "wire/address.hpp"
#include "wire/echo_answer.hpp"

namespace zulproxy {
namespace {

using namespace std::chrono_literals;

// One reader serves both rules: a list's address may carry leading zeros
// (read as decimal), a SOCKS5 literal may not (as inet_pton reads it).
TEST(ProxyAddress, IPv4Text) {
  // A row holds what both readers must say of one text. Where literal is true, canonical repeats
  // the text unchanged, since a form that ipv4Number takes has nothing left to normalise.
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: rejected
    bool literal;           // ipv4Number takes it, with the same value
  };
  // Leading zeros pass canonicalIPv4 only within three digits an octet: 099 is read as 99, but
  // 0004 is refused although its value is 4. Neither reader trims, so a space at either end is a
  // rejection too.
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"010.001.000.099", "10.1.0.99", false},  // decimal, never octal
      {"00.1.2.3", "0.1.2.3", false},
      {"1.2.3.09", "1.2.3.9", false},
      {"256.1.1.1", nullptr, false},
      {"1.1.1.256", nullptr, false},
      {"383.0.0.1", nullptr, false},  // would wrap to 127.0.0.1 in a byte
      {"1.2.3", nullptr, false},
      {"1.2.3.4.5", nullptr, false},
      {"1.2.3.", nullptr, false},
      {".1.2.3", nullptr, false},
      {"1..2.3", nullptr, false},
      {"1.2.3.0004", nullptr, false},
      {"1.2.3.4 ", nullptr, false},
      {" 1.2.3.4", nullptr, false},
      {"1.2.3.a", nullptr, false},
      {"-1.2.3.4", nullptr, false},
      {"", nullptr, false},
      {"::1", nullptr, false},
  };
  for (const Case& c : cases) {
    const auto got = wire::canonicalIPv4(c.text);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      EXPECT_EQ(got.value_or("<none>"), c.canonical) << c.text;
    }
    const auto number = wire::ipv4Number(c.text);
    EXPECT_EQ(number.has_value(), c.literal) << c.text;
    // The values are compared only where both readers accept. The checks above have already failed
    // if one of them wrongly refused, so skipping here hides nothing.
    if (number && got) {
      const std::string dotted =
          std::to_string(*number >> 24) + "." + std::to_string(*number >> 16 & 0xff) + "." +
          std::to_string(*number >> 8 & 0xff) + "." + std::to_string(*number & 0xff);
      EXPECT_EQ(dotted, *got) << c.text;
    }
  }
}

// Every textual form of RFC 4291, and what inet_pton rejects.
TEST(ProxyAddress, IPv6Text) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"2001:db8:0:0:8:800:200c:417a", true},
      {"2001:DB8::8:800:200C:417A", true},
      {"::", true},
      {"::1", true},
      {"1::", true},
      {"1:2:3:4:5:6:7::", true},
      {"::2:3:4:5:6:7:8", true},
      {"1:2:3:4:5:6:7:8", true},
      {"0000:0000:0000:0000:0000:0000:0000:0001", true},
      {"::ffff:24.127.96.129", true},
      {"::13.1.68.3", true},
      {"1:2:3:4:5:6:1.2.3.4", true},
      {"1::1.2.3.4", true},
      {"::ffff:0.0.0.0", true},
      {"", false},
      {":", false},
      {":::", false},
      {":1", false},
      {"1:", false},
      {":1::", false},
      {"1::2:", false},
      {"1:::2", false},
      {"1::2::3", false},
      {"1:2:3:4:5:6:7", false},      // seven groups, no elision
      {"1:2:3:4:5:6:7:8:9", false},  // nine
      {"1:2:3:4:5:6:7:8::", false},  // an elision of no group
      {"::1:2:3:4:5:6:7:8", false},  // the same at the front
      {"1::3:4:5:6:7:8:9", false},   // nine with the elision
      {"12345::", false},            // five hex digits
      {"g::", false},
      {"1.2.3.4", false},                // IPv4 alone
      {"1:2:3:4:5:6:7:1.2.3.4", false},  // 7 groups and 32 bits
      {"1::2:3:4:5:6:1.2.3.4", false},   // full, so the elision stands for nothing
      {"1:2:3:4:5:1.2.3.4", false},
      {"::1.2.3.4:5", false},
      {"::1.2.3", false},
      {"::1.2.3.256", false},
      {"::01.2.3.4", false},  // inet_pton takes no leading zero in an octet
      {"::ab.1.2.3", false},
      {"::1.2.3.4.", false},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      {" ::1", false},
      {"::1 ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::isIPv6Text(c.text), c.valid) << c.text;
}

TEST(ProxyAddress, Port) {
  // 0 can mark a rejection because port 0 is itself rejected, so no accepted port is confused with
  // it.
  struct Case {
    const char* text;
    int port;  // 0: rejected
  };
  // Values past 65535 must be refused before they are narrowed: 131152 is 2 * 65536 + 80 and would
  // pass for port 80 in 16 bits. Leading zeros are allowed, but a sign or a space is not.
  const Case cases[] = {
      {"80", 80},   {"1", 1},     {"65535", 65535}, {"08080", 8080}, {"0", 0},
      {"65536", 0}, {"99999", 0}, {"131152", 0},    {"", 0},         {"8a", 0},
      {"-80", 0},   {" 80", 0},   {"+80", 0},
  };
  for (const Case& c : cases) {
    const auto got = wire::parsePort(c.text);
    EXPECT_EQ(got ? int{*got} : 0, c.port) << c.text;
  }
}

TEST(ProxyAddress, LabelChoosesTheProtocol) {
  struct Case {
    const char* label;
    ProxyProtocol kind;
  };
  // Labels are matched exactly, with no folding of case and no trimming, and whatever isn't socks4
  // or socks5 falls back to HTTP. That is why SOCKS4 in capitals and socks5 with a trailing space
  // are probed as HTTP proxies and not refused.
  const Case cases[] = {
      {"http", ProxyProtocol::kHttp},     {"https", ProxyProtocol::kHttp},
      {"socks4", ProxyProtocol::kSocks4}, {"socks5", ProxyProtocol::kSocks5},
      {"SOCKS4", ProxyProtocol::kHttp},   {"socks5 ", ProxyProtocol::kHttp},
      {"", ProxyProtocol::kHttp},
  };
  for (const Case& c : cases) {
    const auto target = probeTarget({"9.8.7.6", "1080", c.label, 0});
    // This must stop the test, as the lines below dereference the target.
    ASSERT_TRUE(target.has_value()) << c.label;
    EXPECT_EQ(target->kind, c.kind) << c.label;
    EXPECT_EQ(target->ip, "9.8.7.6");
    EXPECT_EQ(target->port, 1080);
  }
  // A bad address or a bad port alone is enough to give no target. Each line spoils just one of
  // the two, so neither check can cover for the other.
  EXPECT_FALSE(probeTarget({"9.8.7.256", "1080", "http", 0}));
  EXPECT_FALSE(probeTarget({"9.8.7.6", "65536", "socks5", 0}));
}

TEST(EchoAnswer, Recognised) {
  struct Case {
    const char* name;
    std::string body;
    bool echo;
  };
  const Case cases[] = {
      {"httpbin's answer", "{\n  \"origin\": \"203.0.113.5\"\n}\n", true},
      {"compact", "{\"origin\":\"1.2.3.4\"}", true},
      {"forwarded chain", "{\"origin\": \"10.0.0.1, 203.0.113.5\"}", true},
      {"chain without spaces", "{\"origin\":\"10.0.0.1,203.0.113.5\"}", true},
      {"other members",
       "{\"a\": [1, -2.5e3, true, null, {\"b\": \"\\u00e9\"}], \"origin\": "
       "\"1.2.3.4\", \"z\": false}",
       true},
      {"escaped digits", "{\"origin\": \"\\u0031.2.3.4\"}", true},
      {"white space around", " \r\n\t{\"origin\":\"1.2.3.4\"} \n", true},
      {"empty body", "", false},
      {"HTML page", "<html><body>It works!</body></html>", false},
      {"plain address", "1.2.3.4", false},
      {"JSON string", "\"1.2.3.4\"", false},
      {"array", "[{\"origin\": \"1.2.3.4\"}]", false},
      {"no origin", "{\"ip\": \"1.2.3.4\"}", false},
      {"nested origin only", "{\"x\": {\"origin\": \"1.2.3.4\"}}", false},
      {"origin not a string", "{\"origin\": 16909060}", false},
      {"origin null", "{\"origin\": null}", false},
      {"IPv6", "{\"origin\": \"2001:db8::1\"}", true},
      {"IPv4-mapped IPv6", "{\"origin\": \"::ffff:24.127.96.129\"}", true},
      {"chain through a hiding proxy", "{\"origin\": \"unknown, 203.0.113.7\"}", true},
      {"chain of every kind",
       "{\"origin\": \"Unknown, 2001:DB8:0:0:8:800:200C:417A, 10.0.0.1, unknown, ::1\"}", true},
      {"unknown alone", "{\"origin\": \"unknown\"}", true},
      {"IPv6 with a zone", "{\"origin\": \"fe80::1%eth0\"}", false},
      {"IPv6 in brackets", "{\"origin\": \"[2001:db8::1]\"}", false},
      {"IPv6 with two elisions", "{\"origin\": \"2001::db8::1\"}", false},
      {"address with a port", "{\"origin\": \"1.2.3.4:5678\"}", false},
      {"unknown run on", "{\"origin\": \"unknown1.2.3.4\"}", false},
      {"another token", "{\"origin\": \"hidden, 1.2.3.4\"}", false},
      {"other members only, IPv6 and unknown", "{\"ip\": \"::1\", \"via\": \"unknown\"}", false},
      {"two origins, IPv6", "{\"origin\": \"::1\", \"origin\": \"::1\"}", false},
      {"trailing garbage after unknown", "{\"origin\": \"unknown, ::1\"}x", false},
      {"origin host name", "{\"origin\": \"example.com\"}", false},
      {"origin empty", "{\"origin\": \"\"}", false},
      {"empty list entry", "{\"origin\": \"1.2.3.4, \"}", false},
      {"bad octet", "{\"origin\": \"1.2.3.400\"}", false},
      {"two origins", "{\"origin\": \"1.2.3.4\", \"origin\": \"5.6.7.8\"}", false},
      {"cut short", "{\"origin\": \"1.2.3.4\"", false},
      {"trailing garbage", "{\"origin\": \"1.2.3.4\"} x", false},
      {"two objects", "{\"origin\": \"1.2.3.4\"}{}", false},
      {"trailing comma", "{\"origin\": \"1.2.3.4\",}", false},
      {"single quotes", "{'origin': '1.2.3.4'}", false},
      {"raw control character", "{\"origin\": \"1.2.3.4\", \"a\": \"x\ty\"}", false},
      {"bad escape", "{\"a\": \"\\x\", \"origin\": \"1.2.3.4\"}", false},
      {"lone surrogate", "{\"a\": \"\\udc00\", \"origin\": \"1.2.3.4\"}", false},
      {"leading zero number", "{\"a\": 01, \"origin\": \"1.2.3.4\"}", false},
      {"deep nesting",
       "{\"a\": " + std::string(100, '[') + std::string(100, ']') + ", \"origin\": \"1.2.3.4\"}",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::isEchoAnswer(c.body), c.echo) << c.name;
}

// libcurl takes its time limits as a long, 32 bits on 64-bit Windows: what
// is left of a long time-out is cut to the longest the option holds there,
// never wrapped to a short one, and never 0, which is no limit at all.
TEST(CurlTimeLimit, FitsTheOptionsLong) {
  // The expected values depend on the width of long, so one table serves both 64-bit Linux, where
  // long has 8 bytes, and Windows, where it has 4.
  constexpr bool kWide = sizeof(long) == 8;
  constexpr long kLongest = std::numeric_limits<long>::max();
  struct Case {
    std::chrono::milliseconds timeLeft;
    long ms;
  };
  // Time already used up gives 1 ms, so an expired probe still gets a limit. The row of 2^32 +
  // 1000 - 250 ms is chosen because it would wrap to 750 in 32 bits, a believable but far too
  // short limit; 2147483648 would wrap to a negative number.
  const Case cases[] = {
      {750ms, 750},
      {1ms, 1},
      {0ms, 1},
      {-5ms, 1},
      {2147483647ms, 2147483647},
      // A time-out of 2^32 + 1000 ms, 250 ms after the probe started.
      {4294968046ms, kWide ? static_cast<long>(4294968046) : 2147483647},
      {2147483648ms, kWide ? static_cast<long>(2147483648) : 2147483647},
      {std::chrono::milliseconds::max(), kLongest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probe::curlMilliseconds(c.timeLeft), c.ms) << c.timeLeft.count() << " ms";
  }
}

TEST(ProbeVerdict, LatencyIsTruncatedAndNeverZero) {
  struct Case {
    std::chrono::nanoseconds toHead;
    std::int64_t ms;
  };
  // Whole milliseconds are kept and the rest is dropped, so 1999us gives 1 and 57800us gives 57.
  // Anything under 1 ms is raised to 1, because a verdict of 0 means that the proxy doesn't work.
  const Case cases[] = {
      {0ns, 1}, {1ns, 1},    {900us, 1},    {999999ns, 1},
      {1ms, 1}, {1999us, 1}, {57800us, 57}, {5s, 5000},
  };
  for (const Case& c : cases) EXPECT_EQ(latencyMs(c.toHead), c.ms) << c.toHead.count() << " ns";
}

TEST(ProbeVerdict, OnlyTheEchoAnswerCounts) {
  // A good body, shared by the rows that must fail for another reason, so that the body can't be
  // what rejects them.
  const std::string echo = "{\"origin\": \"127.0.0.1\"}";
  struct Case {
    const char* name;
    probe::ProbeOutcome outcome;
    std::int64_t speed;
  };
  // An outcome is given as completed, status, body and time to the head. A working verdict needs
  // all of the first three: a finished transfer, status 200 exactly and the echo answer. Even 201
  // with the right body gives 0. When they hold, the verdict is the latency, so 57800us gives 57
  // and 400us gives 1.
  const Case cases[] = {
      {"echo answer", {true, 200, echo, 57800us}, 57},
      {"echo answer under 1 ms", {true, 200, echo, 400us}, 1},
      {"transfer failed", {false, 200, echo, 3ms}, 0},
      {"204", {true, 204, "", 3ms}, 0},
      {"201 with the answer", {true, 201, echo, 3ms}, 0},
      {"403", {true, 403, echo, 3ms}, 0},
      {"407", {true, 407, "", 3ms}, 0},
      {"200 with a web page", {true, 200, "<html>welcome</html>", 3ms}, 0},
      {"200 empty", {true, 200, "", 3ms}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(probeVerdict(c.outcome), c.speed) << c.name;
}

TEST(SlotCount, BoundedByThreadsProxiesAndDescriptors) {
  // The largest thread count a user can enter. It must be bounded by the other limits without
  // overflowing on the way: with 50 proxies it gives 50 slots.
  constexpr std::int64_t kMany = std::numeric_limits<std::int64_t>::max();
  // The result is the smallest of threads, proxies and descriptors less 64. A limit of 1024 leaves
  // 960 and one of 10000 leaves 9936, while 20000 leaves 19936, so there the 10000 threads decide.
  // Zero threads, or a limit of 16 that leaves less than nothing, are raised to 1, but with no
  // proxies the count stays 0.
  struct Case {
    std::int64_t threads;
    std::size_t proxies;
    std::int64_t fdLimit;
    std::size_t slots;
  };
  // Descriptors: 64 kept back, then one per probe, whatever its protocol.
  const Case cases[] = {
      {500, 20000, 1 << 20, 500},  {1, 3, 1 << 20, 1},       {500, 3, 1 << 20, 3},
      {10000, 20000, 1024, 960},   {1000, 1000, 256, 192},   {10000, 20000, 20000, 10000},
      {10000, 20000, 10000, 9936}, {kMany, 50, 1 << 20, 50}, {500, 0, 1 << 20, 0},
      {0, 5, 1 << 20, 1},          {500, 10, 16, 1},  // a tiny limit still lets the stage run
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slotCount(c.threads, c.proxies, c.fdLimit), c.slots)
        << c.threads << " threads, " << c.proxies << " proxies, limit " << c.fdLimit;
  }
}

}  // namespace
}  // namespace zulproxy
