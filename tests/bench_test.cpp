// The benchmarks' own parts: the reference schedule, the corpus, what the
// farm reads from its clients, and the farm; and the child processes of the
// tests' helper library, which the benchmarks run theirs with.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cli.hpp"
#include "corpus.hpp"
#include "echo_body.hpp"
#include "farm_wire.hpp"
#include "gtest/gtest.h"
#include "proxy_farm.hpp"
#include "stage_run.hpp"
#include "temp_dir.hpp"
#include "test_time.hpp"

namespace zulproxy::bench {
namespace {

// A hold is a time for which one slot is busy, and FIFO hands the holds out in list order to the
// first free slot. With {1000, 1000, 500, 500} on 2 slots both long ones end at 1000 and both
// short ones at 1500. The bounds in the table fit the larger of the total divided by the slots and
// the longest hold: 3000 / 2 = 1500 there, but 300 for {300, 200} on 10 slots, where 500 / 10 is
// less.
TEST(Schedule, FifoMakespanAndLooseBound) {
  struct Case {
    std::vector<std::int64_t> holds;
    std::int64_t slots;
    std::int64_t fifo;
    double bound;
  };
  const Case cases[] = {
      {{}, 3, 0, 0},
      {{1000, 1000, 1000}, 1, 3000, 3000},
      {{1000, 1000, 1000}, 3, 1000, 1000},
      {{1000, 0, 0, 1000}, 2, 1000, 1000},
      {{1000, 1000, 500, 500}, 2, 1500, 1500},
      // The order costs time: the last long hold starts only when the first ends.
      {{0, 1000, 1000, 1000}, 2, 2000, 1500},
      {{300, 200}, 10, 300, 300},
      {{0, 0, 0}, 2, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "holds " << c.holds.size() << " slots " << c.slots);
    EXPECT_EQ(fifoMakespanMs(c.holds, c.slots), c.fifo);
    EXPECT_DOUBLE_EQ(looseBoundMs(c.holds, c.slots), c.bound);
    // Equal holds take the same time in every order.
    if (std::adjacent_find(c.holds.begin(), c.holds.end(), std::not_equal_to<>()) ==
        c.holds.end()) {
      // An empty list gets here as well, having no two unlike neighbours, so the mean over
      // shuffles must come out as 0 for it.
      EXPECT_DOUBLE_EQ(meanShuffledFifoMs(c.holds, c.slots, 3, 7), static_cast<double>(c.fifo));
    }
  }
}

// Builds a corpus for several mixes and counts it again from the outside: how many proxies of each
// behaviour, how many of each label within a behaviour, and whether the endpoints differ. The
// mixes cover large and small totals and both ends of the SOCKS share, 0 and 50 percent.
TEST(Corpus, LayoutMatchesTheMix) {
  const std::vector<std::uint16_t> listen = {21000, 21001, 21002};
  const std::vector<std::uint16_t> closed = {23000, 23001};
  CorpusMix custom;
  custom.silent = 5;
  // Two closed ports with last octets 1 to 254 give 2 * 254 = 508 endpoints, so 600 refusing
  // proxies are distinct only if the corpus moves on in the upper octets too.
  custom.refuse = 600;
  custom.delayed = 700;
  custom.answer = 1;
  CorpusMix httpOnly = CorpusMix::standard(1000);
  httpOnly.socksPercent = 0;
  CorpusMix halfSocks = custom;
  halfSocks.socksPercent = 50;
  const CorpusMix mixes[] = {CorpusMix::standard(20000), CorpusMix::standard(10), custom, httpOnly,
                             halfSocks};
  for (const CorpusMix& mix : mixes) {
    SCOPED_TRACE(::testing::Message() << "total " << mix.total() << " socks " << mix.socksPercent);
    const std::vector<FarmProxy> corpus = makeCorpus(mix, listen, closed, 42);
    ASSERT_EQ(static_cast<std::int64_t>(corpus.size()), mix.total());
    std::int64_t counts[kBehaviours] = {};
    std::int64_t labels[kBehaviours][kLabels] = {};
    std::set<std::string> endpoints;
    for (const FarmProxy& p : corpus) {
      ++counts[static_cast<int>(p.kind)];
      ++labels[static_cast<int>(p.kind)][static_cast<int>(p.label)];
      endpoints.insert(p.endpoint());
      // The address is a number with the first octet on top, so this asks for 127.x.x.x, the
      // loopback network; the next two lines rule out 0 and 255 as the last octet.
      EXPECT_EQ(p.address >> 24, 127u);
      EXPECT_NE(p.address & 0xffu, 0u);
      EXPECT_NE(p.address & 0xffu, 255u);
      // A refusing proxy is one at a port where nothing listens; the others need a port the farm
      // has open.
      const auto& ports = p.kind == Behaviour::kRefuse ? closed : listen;
      EXPECT_NE(std::find(ports.begin(), ports.end(), p.port), ports.end()) << p.endpoint();
      if (p.kind == Behaviour::kDelay) {
        EXPECT_GE(p.delayMs, mix.minDelayMs);
        EXPECT_LE(p.delayMs, mix.maxDelayMs);
      } else {
        EXPECT_EQ(p.delayMs, 0);
      }
    }
    // The set drops duplicates, so an equal size means no two proxies share an address and port.
    // Returned proxies are matched by endpoint text, which a duplicate would make ambiguous.
    EXPECT_EQ(static_cast<std::int64_t>(endpoints.size()), mix.total());
    EXPECT_EQ(counts[static_cast<int>(Behaviour::kSilent)], mix.silent);
    EXPECT_EQ(counts[static_cast<int>(Behaviour::kRefuse)], mix.refuse);
    EXPECT_EQ(counts[static_cast<int>(Behaviour::kDelay)], mix.delayed);
    EXPECT_EQ(counts[static_cast<int>(Behaviour::kAnswer)], mix.answer);
    // Every kind carries each SOCKS label at the mix's share, the rest http.
    for (int k = 0; k < kBehaviours; ++k) {
      SCOPED_TRACE(behaviourName(static_cast<Behaviour>(k)));
      // Whole-number division rounds down and http takes the remainder: 5 silent proxies at 50
      // percent give 2 socks4, 2 socks5 and 5 - 4 = 1 http; a single proxy at 50 percent gives 0,
      // 0 and 1.
      const std::int64_t socks = counts[k] * mix.socksPercent / 100;
      EXPECT_EQ(labels[k][static_cast<int>(Label::kSocks4)], socks);
      EXPECT_EQ(labels[k][static_cast<int>(Label::kSocks5)], socks);
      EXPECT_EQ(labels[k][static_cast<int>(Label::kHttp)], counts[k] - 2 * socks);
    }
  }
  EXPECT_TRUE(makeCorpus(CorpusMix::standard(100), {}, closed, 1).empty());
  EXPECT_TRUE(makeCorpus(CorpusMix::standard(100), listen, {}, 1).empty());
  CorpusMix tooMuch = CorpusMix::standard(100);
  // The share counts for each of the two SOCKS labels, so 51 would ask for 102 percent of the
  // proxies; 50 is the largest that fits.
  tooMuch.socksPercent = 51;
  EXPECT_TRUE(makeCorpus(tooMuch, listen, closed, 1).empty());
}

// What a checker returned, against a corpus of one proxy of each kind.
TEST(Corpus, TallyCountsEachWorkingProxyOnce) {
  // Index i has the i-th kind and label and the address 127.20.0.(i + 1), so corpus[2] and
  // corpus[3] are the two that work and the first two must count as wrong when returned.
  std::vector<FarmProxy> corpus(4);
  const Behaviour kinds[] = {Behaviour::kSilent, Behaviour::kRefuse, Behaviour::kDelay,
                             Behaviour::kAnswer};
  const Label labels[] = {Label::kHttp, Label::kHttp, Label::kSocks4, Label::kSocks5};
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    corpus[i] = FarmProxy{(127u << 24) | (20u << 16) | static_cast<std::uint32_t>(i + 1), 21000,
                          kinds[i], labels[i], kinds[i] == Behaviour::kDelay ? 300 : 0};
  }
  const std::string silent = corpus[0].endpoint(), refuse = corpus[1].endpoint();
  const std::string delayed = corpus[2].endpoint(), answer = corpus[3].endpoint();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, double>> returned;  // a negative latency: none given
    std::int64_t found, wrong;
    std::vector<std::int64_t> byLabel;
    std::optional<double> latencyError;
  };
  // The label counts stand in the order http, socks4, socks5. The latency error is the returned
  // latency minus the told delay, over delayed proxies alone: in "both working" 310 - 300 gives
  // 10, while the other proxy's 2 ms does not enter, or the median would be 6. A second report of
  // the same proxy is counted as wrong, not as found again.
  const Case cases[] = {
      {"nothing", {}, 0, 0, {0, 0, 0}, std::nullopt},
      {"both working", {{delayed, 310}, {answer, 2}}, 2, 0, {0, 1, 1}, 10.0},
      {"a proxy returned twice", {{answer, 2}, {answer, 3}}, 1, 1, {0, 0, 1}, std::nullopt},
      {"proxies that do not work", {{silent, 1000}, {refuse, 0}}, 0, 2, {0, 0, 0}, std::nullopt},
      {"a proxy not in the corpus", {{"127.20.9.9:21000", 5}}, 0, 1, {0, 0, 0}, std::nullopt},
      {"a delayed one without a latency", {{delayed, -1}}, 1, 0, {0, 1, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReturnedTally tally(corpus);
    for (const auto& [endpoint, latency] : c.returned) {
      tally.add(endpoint, latency < 0 ? std::nullopt : std::optional<double>(latency));
    }
    EXPECT_EQ(tally.foundCount, c.found);
    EXPECT_EQ(tally.wrongCount, c.wrong);
    EXPECT_EQ(
        std::vector<std::int64_t>(std::begin(tally.foundByLabel), std::end(tally.foundByLabel)),
        c.byLabel);
    EXPECT_EQ(tally.medianLatencyErrorMs(), c.latencyError);
    EXPECT_EQ(tally.found(corpus[3]), c.byLabel[2] == 1);
  }
  // The stage's drivers write "ip:port latency" lines.
  const testing::TempDir dir;
  // The stream is a temporary and is closed at the end of this statement, so the lines are written
  // out before addFile opens the file. The delayed proxy comes at 290 against its 300, an error of
  // -10, which shows that the sign is kept.
  std::ofstream(dir.path() / "returned.txt") << delayed << " 290\n"
                                             << answer << " 1\n"
                                             << silent << " 999\n";
  ReturnedTally fromFile(corpus);
  fromFile.addFile(dir.path() / "returned.txt");
  EXPECT_EQ(fromFile.foundCount, 2);
  EXPECT_EQ(fromFile.wrongCount, 1);
  EXPECT_EQ(fromFile.medianLatencyErrorMs(), -10.0);
}

// The one runner of child processes: exit codes, its set-up, the deadline.
TEST(Child, RunsToItsEndOrItsDeadline) {
  const testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::chrono::milliseconds limit;
    std::optional<int> exitCode;  // nothing: ended at the deadline
  };
  // `sleep 30; true` makes the shell start sleep as a child and wait for it, so that row has a
  // grandchild alive at the deadline, where the row before has a single process. The 127 is the
  // status shells use for a command not found.
  const Case cases[] = {
      {"exits 0", {"true"}, std::chrono::seconds(10), 0},
      {"exits 3", {"sh", "-c", "exit 3"}, std::chrono::seconds(10), 3},
      {"not found", {"zulproxy-no-such-program"}, std::chrono::seconds(10), 127},
      {"past the deadline", {"sleep", "30"}, std::chrono::milliseconds(200), std::nullopt},
      {"a group past the deadline",
       {"sh", "-c", "sleep 30; true"},
       std::chrono::milliseconds(200),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildSetup setup;
    setup.ownGroup = true;
    const auto start = Clock::now();
    const std::optional<ChildEnd> ended = runChild(c.argv, setup, c.limit);
    // Well under the 10 s limit and the 30 s sleeps: a runner that waited for the sleep to end, or
    // for the limit after the child was done, fails here.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(ended.has_value(), c.exitCode.has_value());
    if (ended) {
      EXPECT_TRUE(ended->exited(*c.exitCode)) << ended->status;
    }
  }

  // Its folder, its input (nothing) and its output.
  ChildSetup setup;
  setup.dir = dir.path();
  setup.out = dir.path() / "out.txt";
  // `cat` copies the child's input, which is to be empty: it ends at once and adds nothing between
  // the folder and "end". An input left open would hold it until the deadline.
  const auto ended = runChild({"sh", "-c", "pwd; cat; echo end"}, setup, std::chrono::seconds(10));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited(0));
  EXPECT_EQ(dir.read("out.txt"), std::filesystem::canonical(dir.path()).string() + "\nend\n");

  // Its standard error, and the line a program that cannot start leaves there.
  const struct {
    std::vector<std::string> argv;
    ErrorsTo errors;
    std::string out;
  } streams[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, ErrorsTo::kOut, "out\nerr\n"},
      {{"sh", "-c", "echo out; echo err >&2"}, ErrorsTo::kNull, "out\n"},
      {{"zulproxy-no-such-program"}, ErrorsTo::kOut, "cannot start zulproxy-no-such-program\n"},
  };
  for (const auto& c : streams) {
    SCOPED_TRACE(c.argv.back());
    setup.errors = c.errors;
    ASSERT_TRUE(runChild(c.argv, setup, std::chrono::seconds(10)));
    EXPECT_EQ(dir.read("out.txt"), c.out);
  }
  EXPECT_TRUE(onPath("sh"));
  EXPECT_FALSE(onPath("zulproxy-no-such-program"));
}

// The benchmarks' options: each value is taken whole and within its range.
TEST(Cli, FlagsTakeWholeValuesInRange) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    std::int64_t count, share;
    std::vector<std::int64_t> sizes;
    std::vector<std::string> texts;
  };
  // A flag keeps its default when it is not given, and --sizes replaces the default list instead
  // of adding to it. In the rows with `ok` false the values after it are not compared, since flags
  // read before the bad one may have been stored already.
  const Case cases[] = {
      {"nothing", {}, true, 7, 20, {500}, {}},
      {"each kind",
       {"--count", "9", "--sizes", "1,2,30", "--run", "a", "--share", "0"},
       true,
       9,
       0,
       {1, 2, 30},
       {"a"}},
      {"the last of one flag wins", {"--count", "1", "--count", "2"}, true, 2, 20, {500}, {}},
      {"below the range", {"--count", "0"}, false, 7, 20, {500}, {}},
      {"above the range", {"--share", "51"}, false, 7, 20, {500}, {}},
      {"not a whole number", {"--count", "9x"}, false, 7, 20, {500}, {}},
      {"an empty number", {"--count", ""}, false, 7, 20, {500}, {}},
      {"a bad list item", {"--sizes", "1,,2"}, false, 7, 20, {1}, {}},
      {"text refused", {"--run", ""}, false, 7, 20, {500}, {}},
      {"an unknown name", {"--other", "1"}, false, 7, 20, {500}, {}},
      {"a name without its value", {"--count"}, false, 7, 20, {500}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t count = 7, share = 20;
    std::vector<std::int64_t> sizes = {500};
    std::vector<std::string> texts;
    // `--count 0` must be refused with no range given here, so the default lower bound is above 0;
    // --share states its own range, 0 to 50, and takes 0.
    const Flag flags[] = {
        {"--count", &count},
        {"--share", &share, 0, 50},
        {"--sizes", &sizes},
        {"--run",
         [&](const std::string& text) {
           texts.push_back(text);
           return !text.empty();
         }},
    };
    std::vector<std::string> args = {"bench"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must stay in place until parseFlags is
    // done; that is why argv is filled in a second pass, when `args` no longer grows.
    for (std::string& a : args) argv.push_back(a.data());
    EXPECT_EQ(parseFlags(static_cast<int>(argv.size()), argv.data(), flags), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(share, c.share);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(texts, c.texts);
  }
}

// A stage driver gets the list, the time-out and the slot count, and what it
// writes is read back; one that fails, writes no figures or runs too long
// gives nothing.
TEST(StageRun, ReadsWhatTheDriverWrote) {
  const testing::TempDir dir;
  std::vector<FarmProxy> corpus(2);
  corpus[0] =
      FarmProxy{(127u << 24) | (20u << 16) | 1u, 21000, Behaviour::kAnswer, Label::kSocks5, 0};
  corpus[1] =
      FarmProxy{(127u << 24) | (20u << 16) | 2u, 21000, Behaviour::kSilent, Label::kHttp, 0};
  // Returns the first proxy of its list, and its arguments as figures.
  const std::string driver =
      "head -n 1 proxies.txt | cut -d' ' -f1 | sed 's/$/ 4/' > returned.txt;"
      " echo \"12.5 $1 $2\" > stage.txt";
  // With `sh -c`, the first word after the script is $0, here "driver". The time-out and the slot
  // count that runStageDriver appends thus become $1 and $2, and the script's echo gives "12.5
  // 1000 50".
  const auto run = runStageDriver({"sh", "-c", driver, "driver"}, dir.path() / "a", corpus, 1000,
                                  50, std::chrono::seconds(10), "driver");
  ASSERT_TRUE(run);
  EXPECT_EQ(run->figures, (std::vector<double>{12.5, 1000, 50}));
  EXPECT_TRUE(run->end.exited(0));
  EXPECT_GT(run->wallMs, 0);
  EXPECT_EQ(run->tally.foundCount, 1);
  EXPECT_EQ(run->tally.wrongCount, 0);
  EXPECT_EQ(run->tally.foundByLabel[static_cast<int>(Label::kSocks5)], 1);
  // One line per proxy in corpus order: the endpoint, a space and the label. The script depends on
  // that form, as its cut takes the text before the space.
  EXPECT_EQ(dir.read("a/proxies.txt"),
            corpus[0].endpoint() + " socks5\n" + corpus[1].endpoint() + " http\n");

  // The first fails by its exit code, the second ends well without a stage.txt, the third writes
  // figures but outlives its 200 ms. They share folder b, and the one that writes stage.txt is
  // last, so the others cannot read figures it left.
  const std::pair<const char*, std::chrono::milliseconds> failing[] = {
      {"exit 1", std::chrono::seconds(10)},
      {"true", std::chrono::seconds(10)},
      {"echo 1 > stage.txt; sleep 30", std::chrono::milliseconds(200)},
  };
  for (const auto& [script, limit] : failing) {
    SCOPED_TRACE(script);
    const auto start = Clock::now();
    EXPECT_FALSE(runStageDriver({"sh", "-c", script, "driver"}, dir.path() / "b", corpus, 1000, 50,
                                limit, "driver", true));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  }
}

// Every event a client's bytes raise, fed in one piece or in pieces of
// `piece` bytes; and the scan at the end.
std::vector<ClientEvent> scanAll(Label label, std::string_view bytes, const ClientRules& rules,
                                 std::size_t piece, ClientScan* last = nullptr) {
  std::vector<ClientEvent> events;
  // The scan is a value handed in and out of scanClient. It carries the state from one piece to
  // the next, so no earlier bytes have to be kept or fed again.
  ClientScan scan = ClientScan::start(label);
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    std::string_view rest = bytes.substr(at, piece);
    // Each step takes at least one byte, so this ends.
    for (int i = 0; !rest.empty() && i < 1000; ++i) {
      const ClientStep step = scanClient(scan, rest, rules);
      EXPECT_GT(step.taken, 0u);
      EXPECT_LE(step.taken, rest.size());
      scan = step.scan;
      // remove_prefix past the end is undefined, and the check above does no more than report; the
      // min keeps a wrong `taken` from reaching it.
      rest.remove_prefix(std::min(step.taken, rest.size()));
      // How many kNeedMore steps there are depends on where the bytes are cut; leaving them out
      // makes the lists comparable for every piece size.
      if (step.event != ClientEvent::kNeedMore) events.push_back(step.event);
    }
  }
  if (last != nullptr) *last = scan;
  return events;
}

// Builds protocol bytes from numbers, zeros included, at which a string made from a plain literal
// would stop: bytes({5, 1, 0}) has length 3. Values above 127, such as 187, keep their bit pattern
// through the cast.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

const std::string kSocks5Greeting = bytes({5, 1, 0});
const std::string kSocks5ByName = bytes({5, 1, 0, 3, 11}) + "httpbin.org" + bytes({0, 80});
const std::string kSocks5ByAddress = bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});
// SOCKS4 puts the port before the address, and the last 0 ends a user id of no characters.
const std::string kSocks4 = bytes({4, 1, 0, 80, 127, 0, 0, 1, 0});
// Inside a tunnel the client speaks to the origin server, so the request line has just the path; a
// plain HTTP proxy gets the full URL of kAbsolute instead.
const std::string kTunnelled = "GET /ip HTTP/1.1\r\nHost: httpbin.org\r\nAccept: */*\r\n\r\n";
const std::string kAbsolute =
    "GET http://httpbin.org/ip HTTP/1.1\r\nHost: httpbin.org\r\nAccept: */*\r\n\r\n";

TEST(FarmWire, ClientBytesRaiseTheProxysMoves) {
  using E = ClientEvent;
  ClientRules byAddress;
  byAddress.address = 0x7f000001;  // what the echo host resolves to, for this table
  const ClientRules anyAddress;
  struct Case {
    const char* name;
    Label label;
    std::string bytes;
    std::vector<E> events;
    const ClientRules* rules = nullptr;  // byAddress unless set
    bool connect = false;                // an HTTP CONNECT
  };
  const std::string longHead =
      "GET http://httpbin.org/ip HTTP/1.1\r\nX: " + std::string(kMaxRequestHead, 'a') + "\r\n\r\n";
  // Some wrong rows are cut short: BIND over SOCKS5 is four bytes long, so the verdict cannot wait
  // for an address. Others go on after the fault, as nine SOCKS4 bytes do at a SOCKS5 proxy, and
  // their single kWrong asks that the rest is taken without a further event.
  const Case cases[] = {
      {"http absolute form", Label::kHttp, kAbsolute, {E::kRequest}},
      {"http CONNECT",
       Label::kHttp,
       "CONNECT 127.0.0.1:80 HTTP/1.0\r\n\r\n",
       {E::kRequest},
       nullptr,
       true},
      {"http head cut short", Label::kHttp, kAbsolute.substr(0, kAbsolute.size() - 1), {}},
      {"http bytes after the head are ignored", Label::kHttp, kAbsolute + "junk", {E::kRequest}},
      {"http head too long", Label::kHttp, longHead, {E::kWrong}},

      {"socks5 by name",
       Label::kSocks5,
       kSocks5Greeting + kSocks5ByName + kTunnelled,
       {E::kSocks5Method, E::kSocks5Reply, E::kRequest}},
      {"socks5 by name, any case",
       Label::kSocks5,
       kSocks5Greeting + bytes({5, 1, 0, 3, 11}) + "HttpBin.ORG" + bytes({0, 80}) + kTunnelled,
       {E::kSocks5Method, E::kSocks5Reply, E::kRequest}},
      {"socks5 by address",
       Label::kSocks5,
       kSocks5Greeting + kSocks5ByAddress + kTunnelled,
       {E::kSocks5Method, E::kSocks5Reply, E::kRequest}},
      {"socks5 by any address when none is known",
       Label::kSocks5,
       kSocks5Greeting + bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}) + kTunnelled,
       {E::kSocks5Method, E::kSocks5Reply, E::kRequest},
       &anyAddress},
      {"socks5 request line without headers",
       Label::kSocks5,
       kSocks5Greeting + kSocks5ByName + "GET /ip HTTP/1.1\r\n\r\n",
       {E::kSocks5Method, E::kSocks5Reply, E::kRequest}},
      {"socks5 greeting cut short", Label::kSocks5, bytes({5, 1}), {}},
      {"socks5 greeting offering two methods", Label::kSocks5, bytes({5, 2, 0, 1}), {E::kWrong}},
      {"socks5 greeting of version 4", Label::kSocks5, bytes({4, 1, 0}), {E::kWrong}},
      {"socks5 BIND",
       Label::kSocks5,
       kSocks5Greeting + bytes({5, 2, 0, 3}),
       {E::kSocks5Method, E::kWrong}},
      {"socks5 reserved byte set",
       Label::kSocks5,
       kSocks5Greeting + bytes({5, 1, 1, 3}),
       {E::kSocks5Method, E::kWrong}},
      {"socks5 IPv6 address",
       Label::kSocks5,
       kSocks5Greeting + bytes({5, 1, 0, 4}),
       {E::kSocks5Method, E::kWrong}},
      {"socks5 another address",
       Label::kSocks5,
       kSocks5Greeting + bytes({5, 1, 0, 1, 127, 0, 0, 2, 0, 80}),
       {E::kSocks5Method, E::kWrong}},
      {"socks5 another name",
       Label::kSocks5,
       kSocks5Greeting + bytes({5, 1, 0, 3, 11}) + "httpbin.net" + bytes({0, 80}),
       {E::kSocks5Method, E::kWrong}},
      {"socks5 a shorter name",
       Label::kSocks5,
       kSocks5Greeting + bytes({5, 1, 0, 3, 10}) + "httpbin.or" + bytes({0, 80}),
       {E::kSocks5Method, E::kWrong}},
      {"socks5 another port",
       Label::kSocks5,
       kSocks5Greeting + bytes({5, 1, 0, 3, 11}) + "httpbin.org" + bytes({1, 187}),
       {E::kSocks5Method, E::kWrong}},
      {"socks5 absolute form through the tunnel",
       Label::kSocks5,
       kSocks5Greeting + kSocks5ByName + kAbsolute,
       {E::kSocks5Method, E::kSocks5Reply, E::kWrong}},
      {"socks5 request cut short",
       Label::kSocks5,
       kSocks5Greeting + kSocks5ByName + kTunnelled.substr(0, kTunnelled.size() - 2),
       {E::kSocks5Method, E::kSocks5Reply}},

      {"socks4", Label::kSocks4, kSocks4 + kTunnelled, {E::kSocks4Reply, E::kRequest}},
      {"socks4 with a user id",
       Label::kSocks4,
       bytes({4, 1, 0, 80, 127, 0, 0, 1}) + "bench" + bytes({0}) + kTunnelled,
       {E::kSocks4Reply, E::kRequest}},
      {"socks4 with the longest user id",
       Label::kSocks4,
       bytes({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(kMaxUserId, 'u') + bytes({0}),
       {E::kSocks4Reply}},
      {"socks4 user id too long",
       Label::kSocks4,
       bytes({4, 1, 0, 80, 127, 0, 0, 1}) + std::string(kMaxUserId + 1, 'u') + bytes({0}),
       {E::kWrong}},
      {"socks4 any address when none is known",
       Label::kSocks4,
       bytes({4, 1, 0, 80, 10, 9, 8, 7, 0}) + kTunnelled,
       {E::kSocks4Reply, E::kRequest},
       &anyAddress},
      {"socks4 another address",
       Label::kSocks4,
       bytes({4, 1, 0, 80, 127, 0, 0, 2, 0}),
       {E::kWrong}},
      {"socks4 another port", Label::kSocks4, bytes({4, 1, 1, 187, 127, 0, 0, 1, 0}), {E::kWrong}},
      {"socks4 BIND", Label::kSocks4, bytes({4, 2, 0, 80, 127, 0, 0, 1, 0}), {E::kWrong}},
      {"socks4 to a socks5 proxy", Label::kSocks5, kSocks4, {E::kWrong}},
      {"socks5 to a socks4 proxy", Label::kSocks4, kSocks5Greeting, {E::kWrong}},
      {"socks4 absolute form through the tunnel",
       Label::kSocks4,
       kSocks4 + kAbsolute,
       {E::kSocks4Reply, E::kWrong}},
      {"socks4 bytes after the request are ignored",
       Label::kSocks4,
       kSocks4 + kTunnelled + "x",
       {E::kSocks4Reply, E::kRequest}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClientRules& rules = c.rules != nullptr ? *c.rules : byAddress;
    // Where a client's bytes are cut must not matter.
    for (const std::size_t piece : {c.bytes.size() + 1, std::size_t{1}, std::size_t{7}}) {
      // The first size feeds everything at once, and single bytes cut at every place. Sevens let a
      // piece span two messages: the first 7 bytes of a SOCKS5 client are the 3 of its greeting
      // and 4 of its request.
      SCOPED_TRACE(::testing::Message() << "pieces of " << piece);
      ClientScan last;
      EXPECT_EQ(scanAll(c.label, c.bytes, rules, piece, &last), c.events);
      EXPECT_EQ(last.connectMethod, c.connect);
    }
  }
}

// What a raw HTTP proxy request to a farm proxy brings back.
struct Observed {
  int connectErrno = 0;
  std::string reply;
  std::chrono::milliseconds elapsed{0};
};

Observed probe(const FarmProxy& p, std::chrono::milliseconds wait) {
  Observed seen;
  const auto start = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(p.port);
  addr.sin_addr.s_addr = htonl(p.address);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept before close, which may set errno itself.
    seen.connectErrno = errno;
    ::close(fd);
    return seen;
  }
  const std::string request =
      "GET http://httpbin.org/ip HTTP/1.1\r\nHost: httpbin.org\r\nAccept: */*\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error that the check reports; a
  // SIGPIPE would end the whole test program.
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  const auto deadline = start + wait;
  for (int i = 0; i < 100; ++i) {
    // Counted afresh in each round, so that an answer in many small pieces cannot stretch the wait
    // beyond the deadline. The cast drops fractions, so less than a millisecond left counts as
    // none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // 0 means the proxy closed the connection, the usual end of an answer sent with Connection:
    // close. An error ends the reading the same way, and the reply so far is kept.
    if (n <= 0) break;
    seen.reply.append(buf, static_cast<std::size_t>(n));
    seen.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
  }
  ::close(fd);
  return seen;
}

TEST(Farm, EachKindBehavesAsTold) {
  FarmListeners listeners = openListeners(2, 24000, 24999);
  const std::vector<std::uint16_t> closed = findClosedPorts(1, 26000, 26999);
  ASSERT_EQ(listeners.ports.size(), 2u);
  ASSERT_EQ(closed.size(), 1u);
  CorpusMix mix;
  mix.silent = 1;
  mix.refuse = 1;
  mix.delayed = 1;
  mix.answer = 1;
  // The least delay equals the greatest, so the delayed proxy has 250 ms exactly and its time can
  // be checked from both sides.
  mix.minDelayMs = 250;
  mix.maxDelayMs = 250;
  const std::vector<FarmProxy> corpus = makeCorpus(mix, listeners.ports, closed, 3);
  ASSERT_EQ(corpus.size(), 4u);
  std::optional<FarmProcess> farm = FarmProcess::start(corpus, listeners, std::chrono::seconds(30));
  ASSERT_TRUE(farm);

  const std::string body = testing::echoBody("127.0.0.1");
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  struct Case {
    Behaviour kind;
    int connectErrno;
    std::string reply;
    std::int64_t minMs;
    std::int64_t maxMs;
  };
  // Answers are waited for as long as a busy machine may take; an answer
  // too early, or late by far more than such a machine makes it, fails.
  const std::int64_t late = testing::kLateness.count();
  const Case cases[] = {
      {Behaviour::kSilent, 0, "", 0, 0},
      {Behaviour::kRefuse, ECONNREFUSED, "", 0, 0},
      // The farm's timers count whole milliseconds: up to one early.
      {Behaviour::kDelay, 0, answer, 249, 250 + late},
      {Behaviour::kAnswer, 0, answer, 0, late},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(behaviourName(c.kind));
    const auto p = std::find_if(corpus.begin(), corpus.end(),
                                [&](const FarmProxy& f) { return f.kind == c.kind; });
    ASSERT_NE(p, corpus.end());
    // The silent one is given 600 ms to say nothing.
    const Observed seen =
        probe(*p, c.reply.empty() ? std::chrono::milliseconds(600) : testing::kAmpleTimeout);
    EXPECT_EQ(seen.connectErrno, c.connectErrno);
    EXPECT_EQ(seen.reply, c.reply);
    if (!c.reply.empty()) {
      EXPECT_GE(seen.elapsed.count(), c.minMs);
      EXPECT_LE(seen.elapsed.count(), c.maxMs);
    }
  }

  // Stopped after the last probe, which is when the figures are complete. The refusing proxy has
  // no count here, as its port is closed and the farm sees no connection; the two answers are the
  // delayed and the prompt one.
  const std::optional<FarmStats> stats = farm->stop();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->accepted[static_cast<int>(Behaviour::kSilent)], 1u);
  EXPECT_EQ(stats->accepted[static_cast<int>(Behaviour::kDelay)], 1u);
  EXPECT_EQ(stats->accepted[static_cast<int>(Behaviour::kAnswer)], 1u);
  EXPECT_EQ(stats->answered, 2u);
  EXPECT_EQ(stats->errors, 0u);
  EXPECT_EQ(stats->open, 0u);
}

// One client connection to a farm proxy: send, then read what comes back
// within a wait.
class Client {
 public:
  explicit Client(const FarmProxy& p) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(p.port);
    addr.sin_addr.s_addr = htonl(p.address);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  // The descriptor belongs to this object and is closed in the destructor, hence the deleted
  // copies: a second owner would close the same number again, perhaps after it was given to
  // another socket.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  bool closed() const { return closed_; }

  void send(const std::string& bytes) {
    EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }

  /// Up to `want` bytes, or fewer when the proxy closes or `wait` passes.
  std::string read(std::size_t want, std::chrono::milliseconds wait) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (int i = 0; i < 100 && got.size() < want && !closed_; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[1024];
      // Not reading past `want` leaves the bytes of a later reply in the socket, for the next
      // call.
      const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, want - got.size()));
      if (n <= 0) {
        // Set by an orderly end and by a read error alike; a passed deadline leaves it false,
        // which is how the test tells a silent proxy from one that closed.
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closed_ = false;
};

TEST(Farm, SocksProxiesSpeakTheirProtocol) {
  FarmListeners listeners = openListeners(1, 24000, 24999);
  ASSERT_EQ(listeners.ports.size(), 1u);
  const std::uint16_t port = listeners.ports[0];
  struct Step {
    std::string send;
    std::string reply;  // expected at once, or (the last step) the proxy's answer
  };
  struct Case {
    const char* name;
    Label label;
    Behaviour kind;
    std::vector<Step> steps;
    bool wrong = false;  // the last step's bytes make the proxy close
  };
  const std::string body = testing::echoBody("127.0.0.1");
  const std::string echo = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  const std::string granted5 = bytes({5, 0});
  const std::vector<Case> cases = {
      {"socks5 answers",
       Label::kSocks5,
       Behaviour::kAnswer,
       {{kSocks5Greeting, granted5}, {kSocks5ByName, "reply5"}, {kTunnelled, echo}}},
      {"socks5 by address",
       Label::kSocks5,
       Behaviour::kAnswer,
       {{kSocks5Greeting, granted5}, {kSocks5ByAddress, "reply5"}, {kTunnelled, echo}}},
      {"socks5 delayed",
       Label::kSocks5,
       Behaviour::kDelay,
       {{kSocks5Greeting, granted5}, {kSocks5ByName, "reply5"}, {kTunnelled, echo}}},
      {"socks4 answers",
       Label::kSocks4,
       Behaviour::kAnswer,
       {{kSocks4, "reply4"}, {kTunnelled, echo}}},
      {"socks4 delayed",
       Label::kSocks4,
       Behaviour::kDelay,
       {{kSocks4, "reply4"}, {kTunnelled, echo}}},
      {"socks5 silent", Label::kSocks5, Behaviour::kSilent, {{kSocks5Greeting, ""}}},
      {"socks4 silent", Label::kSocks4, Behaviour::kSilent, {{kSocks4 + kTunnelled, ""}}},
      {"socks5 greeting offering GSS-API too",
       Label::kSocks5,
       Behaviour::kAnswer,
       {{bytes({5, 2, 0, 1}), ""}},
       true},
      {"socks5 absolute form through the tunnel",
       Label::kSocks5,
       Behaviour::kAnswer,
       {{kSocks5Greeting, granted5}, {kSocks5ByName, "reply5"}, {kAbsolute, ""}},
       true},
      {"socks4 another address",
       Label::kSocks4,
       Behaviour::kDelay,
       {{bytes({4, 1, 0, 80, 127, 0, 0, 2, 0}), ""}},
       true},
      {"http request to a socks4 proxy",
       Label::kSocks4,
       Behaviour::kAnswer,
       {{kAbsolute, ""}},
       true},
  };
  // One proxy per case, on distinct addresses of the one listener.
  std::vector<FarmProxy> corpus;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    FarmProxy p;
    p.address = (127u << 24) | (20u << 16) | static_cast<std::uint32_t>(i + 1);
    p.port = port;
    p.kind = cases[i].kind;
    p.label = cases[i].label;
    // Far longer than a handshake takes on a busy machine, so one held
    // back by the delay shows.
    p.delayMs = p.kind == Behaviour::kDelay ? 2000 : 0;
    corpus.push_back(p);
  }
  ClientRules rules;
  rules.address = 0x7f000001;
  std::optional<FarmProcess> farm =
      FarmProcess::start(corpus, listeners, std::chrono::seconds(30), rules);
  ASSERT_TRUE(farm);

  std::uint64_t answered[kLabels] = {};
  std::uint64_t wrong[kLabels] = {};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const FarmProxy& p = corpus[i];
    SCOPED_TRACE(c.name);
    // The grants carry the proxy's own address and port as the bound ones.
    const std::string address = bytes({127, 20, 0, static_cast<int>(i + 1)});
    const std::string portBytes = bytes({p.port >> 8, p.port & 0xff});
    const auto start = std::chrono::steady_clock::now();
    Client client(p);
    ASSERT_TRUE(client.connected());
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
      // A middle step reads as many bytes as its reply has and returns as soon as they are here,
      // because the proxy then waits for the client. The last step asks for up to 4096, so it
      // reads on until the proxy closes and also catches bytes sent in excess.
      const bool last = k + 1 == c.steps.size();
      std::string expected = c.steps[k].reply;
      // The names in the table are placeholders, since the grant depends on the proxy's address
      // and port. SOCKS5 sends version, success, reserved, type 1, address, port; SOCKS4 sends 0,
      // the code 0x5a and the port ahead of the address.
      if (expected == "reply5") expected = bytes({5, 0, 0, 1}) + address + portBytes;
      if (expected == "reply4") expected = bytes({0, 0x5a}) + portBytes + address;
      client.send(c.steps[k].send);
      // A proxy that does not answer is read for a while; one that closes
      // or answers is read to the end, however long a busy machine takes.
      const std::string got = client.read(
          expected.empty() || last ? 4096 : expected.size(),
          expected.empty() && !c.wrong ? std::chrono::milliseconds(400) : testing::kAmpleTimeout);
      EXPECT_EQ(got, expected) << "step " << k;
      const auto elapsed = std::chrono::steady_clock::now() - start;
      if (!last) {
        // The handshake is answered at once, delayed or not: before any
        // delay is over.
        EXPECT_LT(elapsed, std::chrono::milliseconds(2000)) << "step " << k;
      } else if (c.kind == Behaviour::kDelay && !c.wrong) {
        // The farm's timers count whole milliseconds.
        EXPECT_GE(elapsed, std::chrono::milliseconds(p.delayMs - 1));
      }
    }
    // A silent proxy keeps the connection open through the 400 ms; one that answered or was sent
    // wrong bytes closes it, and the last read has seen that by now.
    EXPECT_EQ(client.closed(), c.wrong || c.kind != Behaviour::kSilent);
    if (c.wrong) ++wrong[static_cast<int>(c.label)];
    if (!c.wrong && c.kind != Behaviour::kSilent) ++answered[static_cast<int>(c.label)];
  }

  const std::optional<FarmStats> stats = farm->stop();
  ASSERT_TRUE(stats);
  for (int k = 0; k < kLabels; ++k) {
    SCOPED_TRACE(labelName(static_cast<Label>(k)));
    EXPECT_EQ(stats->answeredByLabel[k], answered[k]);
    EXPECT_EQ(stats->wrongBytes[k], wrong[k]);
  }
  // Of the eleven cases five are socks4 and six socks5. Two stay silent and four send wrong bytes,
  // which leaves 11 - 2 - 4 = 5 answered.
  EXPECT_EQ(stats->acceptedByLabel[static_cast<int>(Label::kSocks4)], 5u);
  EXPECT_EQ(stats->acceptedByLabel[static_cast<int>(Label::kSocks5)], 6u);
  EXPECT_EQ(stats->answered, 5u);
  EXPECT_EQ(stats->errors, 0u);
  EXPECT_EQ(stats->open, 0u);
}

}  // namespace
}  // namespace zulproxy::bench
