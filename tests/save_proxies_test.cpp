/*
 * Calls saveProxiesIn with a fixed time and a temporary directory, then checks the files on disk,
 * the lines printed and the SavedFiles result. The fixed time makes the file names predictable:
 * sampleTime corresponds to kStamp, and fileOf builds the name for a label from it. Colour is off
 * where whole lines are compared, and on where the test looks for styled pieces.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <map>

#include "capture_writer.hpp"
#include "platform/file.hpp"
#include "results/save_proxies.hpp"
#include "temp_dir.hpp"

namespace zulproxy {
namespace {

using testing::CapturedConsole;
using testing::printed;
using testing::TempDir;

// std::tm counts years from 1900 and months from 0, so month 2 is March. The single-digit values
// make missing zero padding visible.
std::tm sampleTime() {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 3;
  return t;
}

// Must stay in step with sampleTime, since every expected file name is built from it;
// TimestampFormat compares the two.
constexpr const char* kStamp = "2025-03-07_09-05-03";

// fileOf("http") gives "working_http_2025-03-07_09-05-03.txt".
std::string fileOf(const char* label) {
  return std::string("working_") + label + "_" + kStamp + ".txt";
}

// The last field is fixed at 42. No expected file or summary line contains it, as the files hold
// only address and port.
ProxyInfo proxy(const char* ip, const char* port, const char* protocol) {
  return ProxyInfo{ip, port, protocol, 42};
}

// The summary lines as printed with colour off, in order.
std::vector<std::string> summaryOf(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    // The folder sign marks the summary lines; the header and subtitle lines begin differently and
    // drop out.
    if (l.starts_with("  📁 ")) out.push_back(l);
  }
  return out;
}

// The second time has two digits in each field and sits at the end of the year, where month 11
// must come out as 12.
TEST(SaveProxies, TimestampFormat) {
  EXPECT_EQ(resultTimestamp(sampleTime()), kStamp);
  std::tm late{};
  late.tm_year = 1999 - 1900;
  late.tm_mon = 11;
  late.tm_mday = 31;
  late.tm_hour = 23;
  late.tm_min = 59;
  late.tm_sec = 59;
  EXPECT_EQ(resultTimestamp(late), "1999-12-31_23-59-59");
}

// The protocol code decides which per-protocol files are written, while the all file is written
// for each code tried here. The summary does not follow the code: it has a line for each label
// present in the list, so "http" with mixed proxies still counts the socks4 and socks5 ones.
TEST(SaveProxies, FilesBySelection) {
  const ProxyList mixed = {
      proxy("1.1.1.1", "80", "http"),     proxy("2.2.2.2", "1080", "socks5"),
      proxy("3.3.3.3", "4145", "socks4"), proxy("4.4.4.4", "8080", "http"),
      proxy("5.5.5.5", "1081", "socks5"), proxy("6.6.6.6", "3128", "SOCKS5"),
  };
  const std::string all =
      "1.1.1.1:80\n2.2.2.2:1080\n3.3.3.3:4145\n4.4.4.4:8080\n5.5.5.5:1081\n6.6.6.6:3128\n";
  const std::string http = "1.1.1.1:80\n4.4.4.4:8080\n6.6.6.6:3128\n";
  const std::string socks4 = "3.3.3.3:4145\n";
  const std::string socks5 = "2.2.2.2:1080\n5.5.5.5:1081\n";
  const ProxyList onlySocks5 = {proxy("2.2.2.2", "1080", "socks5")};
  const ProxyList onlySocks4 = {proxy("3.3.3.3", "4145", "socks4"),
                                proxy("7.7.7.7", "4153", "socks4")};

  struct Case {
    const char* name;
    ProxyList proxies;
    const char* protocol;
    std::map<std::string, std::string> files;
    // In the order http, socks4, socks5, all; a label with no proxies has no line.
    std::vector<std::string> summary;
  };
  const Case cases[] = {
      {"all with every label",
       mixed,
       "all",
       {{fileOf("all"), all},
        {fileOf("http"), http},
        {fileOf("socks4"), socks4},
        {fileOf("socks5"), socks5}},
       {"  📁 " + fileOf("http") + " (3 proxies)", "  📁 " + fileOf("socks4") + " (1 proxies)",
        "  📁 " + fileOf("socks5") + " (2 proxies)", "  📁 " + fileOf("all") + " (6 proxies)"}},
      {"http keeps socks files back",
       mixed,
       "http",
       {{fileOf("all"), all}, {fileOf("http"), http}},
       {"  📁 " + fileOf("http") + " (3 proxies)", "  📁 " + fileOf("socks4") + " (1 proxies)",
        "  📁 " + fileOf("socks5") + " (2 proxies)", "  📁 " + fileOf("all") + " (6 proxies)"}},
      {"socks5 code",
       mixed,
       "socks5",
       {{fileOf("all"), all}, {fileOf("socks5"), socks5}},
       {"  📁 " + fileOf("http") + " (3 proxies)", "  📁 " + fileOf("socks4") + " (1 proxies)",
        "  📁 " + fileOf("socks5") + " (2 proxies)", "  📁 " + fileOf("all") + " (6 proxies)"}},
      {"socks4 only",
       onlySocks4,
       "socks4",
       {{fileOf("all"), "3.3.3.3:4145\n7.7.7.7:4153\n"},
        {fileOf("socks4"), "3.3.3.3:4145\n7.7.7.7:4153\n"}},
       {"  📁 " + fileOf("socks4") + " (2 proxies)", "  📁 " + fileOf("all") + " (2 proxies)"}},
      {"http code, socks5 only",
       onlySocks5,
       "http",
       {{fileOf("all"), "2.2.2.2:1080\n"}},
       {"  📁 " + fileOf("socks5") + " (1 proxies)", "  📁 " + fileOf("all") + " (1 proxies)"}},
  };
  for (const Case& c : cases) {
    // A new directory for each case, so files from an earlier case cannot appear in the listing
    // below.
    TempDir dir;
    CapturedConsole cc(false);
    saveProxiesIn(cc.con, dir.path(), c.proxies, c.protocol, sampleTime());
    std::vector<std::string> wantNames;
    for (const auto& [name, content] : c.files) {
      wantNames.push_back(name);
      EXPECT_EQ(dir.read(name), content) << c.name << ": " << name;
    }
    // The map iterates in key order and files() sorts its names, so the two lists compare
    // directly. Equality also rules out extra files.
    EXPECT_EQ(dir.files(), wantNames) << c.name;
    const auto lines = cc.writer.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "") << "line feed before the SAVED header";
    EXPECT_EQ(lines[1], "") << "the header's own empty line";
    // Compares only up to the bracket, leaving the length of the rule open. Without a ']' npos + 1
    // wraps to 0, and the empty piece fails the comparison.
    EXPECT_EQ(lines[2].substr(0, lines[2].find(']') + 1), "  ┌─[ SAVED ]");
    EXPECT_EQ(lines[3], "  │ Files created successfully!");
    EXPECT_EQ(summaryOf(lines), c.summary) << c.name;
  }
}

// Not even the SAVED header is printed, and no empty all file is left behind.
TEST(SaveProxies, EmptyListDoesNothing) {
  TempDir dir;
  CapturedConsole cc(true);
  saveProxiesIn(cc.con, dir.path(), {}, "all", sampleTime());
  EXPECT_TRUE(dir.files().empty());
  EXPECT_TRUE(cc.writer.pieces.empty());
}

// The platform's words for why `path` cannot be created.
std::string whyNot(const std::filesystem::path& path) {
  // The text comes from a real attempt, because the wording differs between platforms.
  return platform::OutputFile::create(path).reason();
}

// A file that cannot be created is said on its own line, in red, with the
// platform's reason; the others are still written, and the subtitle says
// that not every file is whole.
TEST(SaveProxies, UncreatableFilesAreReportedNotSkipped) {
  TempDir dir;
  const auto missing = dir.path() / "no-such-folder";
  CapturedConsole cc(false);
  const SavedFiles none =
      saveProxiesIn(cc.con, missing, {proxy("1.1.1.1", "80", "http")}, "all", sampleTime());
  // The missing folder must not be created on the way.
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(none.allFileWhole);
  EXPECT_FALSE(none.everyFileWhole);
  // Both files fail for the same reason, the missing folder, so the reason found for one serves
  // for both lines.
  const std::string noEntry = "(not created: " + whyNot(missing / fileOf("all")) + ")";
  EXPECT_EQ(summaryOf(cc.writer.lines()),
            (std::vector<std::string>{"  📁 " + fileOf("http") + " " + noEntry,
                                      "  📁 " + fileOf("all") + " " + noEntry}));

  // Only the all file's name taken by a folder: the http file is still
  // written, and counted.
  TempDir partly;
  std::filesystem::create_directory(partly.path() / fileOf("all"));
  CapturedConsole cc2(true);
  const SavedFiles some =
      saveProxiesIn(cc2.con, partly.path(), {proxy("1.1.1.1", "80", "http")}, "all", sampleTime());
  EXPECT_FALSE(some.allFileWhole);
  EXPECT_FALSE(some.everyFileWhole);
  EXPECT_EQ(partly.read(fileOf("http")), "1.1.1.1:80\n");
  const std::string text = cc2.writer.text();
  EXPECT_NE(text.find(printed(neonRed, "  │ Some files could not be written in full!\n")),
            std::string::npos);
  EXPECT_EQ(text.find("Files created successfully!"), std::string::npos);
  // The name and the outcome are separate styled pieces: the name is dim, a count is green and a
  // failure is red.
  EXPECT_NE(
      text.find(printed(dimWhite, fileOf("http") + " ") + printed(neonGreen, "(1 proxies)\n")),
      std::string::npos);
  EXPECT_NE(
      text.find(printed(dimWhite, fileOf("all") + " ") +
                printed(neonRed, "(not created: " + whyNot(partly.path() / fileOf("all")) + ")\n")),
      std::string::npos);
}

// The same time gives the same file name. The old content is 39 bytes and the new one 11, so a
// file that was overwritten without being truncated would keep a visible tail.
TEST(SaveProxies, RerunInTheSameSecondTruncates) {
  TempDir dir;
  {
    // The inner block closes the stream, so the old content is on disk before the save starts.
    std::ofstream old(dir.path() / fileOf("all"), std::ios::binary);
    old << "9.9.9.9:9999\n8.8.8.8:8888\n7.7.7.7:7777\n";
  }
  CapturedConsole cc(false);
  saveProxiesIn(cc.con, dir.path(), {proxy("1.1.1.1", "80", "socks4")}, "socks4", sampleTime());
  EXPECT_EQ(dir.read(fileOf("all")), "1.1.1.1:80\n");
  EXPECT_EQ(dir.read(fileOf("socks4")), "1.1.1.1:80\n");
}

#ifndef _WIN32
TEST(SaveProxies, FilesAreReadableAndWritableByAll) {
  TempDir dir;
  // The umask takes bits away from the mode a file is created with; at 0 the requested mode shows
  // in full. It applies to the whole process, so the old value is put back right after the save.
  const mode_t old = ::umask(0);
  CapturedConsole cc(false);
  saveProxiesIn(cc.con, dir.path(), {proxy("1.1.1.1", "80", "http")}, "all", sampleTime());
  ::umask(old);
  for (const char* label : {"all", "http"}) {
    const auto perms = std::filesystem::status(dir.path() / fileOf(label)).permissions();
    // The mask keeps the nine read, write and execute bits. Comparing for equality also rejects an
    // execute bit.
    EXPECT_EQ(perms & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                  std::filesystem::perms::group_read | std::filesystem::perms::group_write |
                  std::filesystem::perms::others_read | std::filesystem::perms::others_write)
        << label;
  }
}
#endif

TEST(SaveProxies, SummaryPieces) {
  TempDir dir;
  CapturedConsole cc(true);
  saveProxiesIn(cc.con, dir.path(), {proxy("1.1.1.1", "80", "socks5")}, "all", sampleTime());
  const std::string text = cc.writer.text();
  // Searched as one unbroken string, so nothing may come between the two lines. The folder sign is
  // pink for socks5 and white for the all file.
  EXPECT_NE(text.find(printed(neonPink, "  📁 ") + printed(dimWhite, fileOf("socks5") + " ") +
                      printed(neonGreen, "(1 proxies)\n") + printed(neonWhite, "  📁 ") +
                      printed(dimWhite, fileOf("all") + " ") + printed(neonGreen, "(1 proxies)\n")),
            std::string::npos);
  // The two empty lines come before any colour sequence.
  EXPECT_EQ(text.substr(0, 2), "\n\n");
}

}  // namespace
}  // namespace zulproxy
