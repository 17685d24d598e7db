/*
 * Runs OutputFile on real files in a fresh TempDir, then reads the bytes back from disk. The write
 * and cut tests repeat the same steps under both durability modes, because contents, sizes and
 * refusals after close must not depend on the mode. Failed creation is judged by the reason it
 * hands back.
 */
#include "platform/file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "temp_dir.hpp"

namespace zulproxy::platform {
namespace {

using zulproxy::testing::TempDir;

TEST(OutputFile, CreateWriteSyncAndMove) {
  for (const auto durability :
       {OutputFile::Durability::kCached, OutputFile::Durability::kEachWrite}) {
    SCOPED_TRACE(durability == OutputFile::Durability::kCached ? "cached" : "each write on disk");
    TempDir dir;
    auto file = OutputFile::create(dir.path() / "success.txt", durability);
    ASSERT_TRUE(file.ok());
    EXPECT_TRUE(file->write("1.2.3.4:80\n"));
    EXPECT_TRUE(file->sync());
    OutputFile moved = std::move(*file);
    // Using the source after the move is deliberate: its write must be refused, and the read-back
    // at the end shows that "lost" never reached the file.
    EXPECT_FALSE(file->write("lost\n")) << "a moved-from file is closed";
    EXPECT_TRUE(moved.write("5.6.7.8:1080\n"));
    moved.close();
    EXPECT_FALSE(moved.write("after close\n"));
    EXPECT_FALSE(moved.sync());
    EXPECT_EQ(dir.read("success.txt"), "1.2.3.4:80\n5.6.7.8:1080\n");
  }
}

TEST(OutputFile, FailureCarriesItsReason) {
  TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path path;
    int error;  ///< what POSIX says
  };
  // A directory already at the target path gives EISDIR. The other case's parent folder stays
  // absent, so create must report ENOENT and not make it.
  std::filesystem::create_directory(dir.path() / "taken");
  const Case cases[] = {{"missing folder", dir.path() / "nope" / "success.txt", ENOENT},
                        {"a folder of that name", dir.path() / "taken", EISDIR}};
  for (const Case& c : cases) {
    const auto file = OutputFile::create(c.path);
    EXPECT_FALSE(file.ok()) << c.name;
    EXPECT_FALSE(file.reason().empty()) << c.name;
#ifndef _WIN32
    EXPECT_EQ(file.reason(), std::strerror(c.error)) << c.name << ": the platform's own words";
#endif
  }
}

// Cutting back leaves whole lines and the next write goes on from the cut,
// with no gap; the size follows every write and cut.
TEST(OutputFile, CutBackThenWriteOn) {
  for (const auto durability :
       {OutputFile::Durability::kCached, OutputFile::Durability::kEachWrite}) {
    TempDir dir;
    auto file = OutputFile::create(dir.path() / "success.txt", durability);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->write("1.2.3.4:80\n5.6.7.8:10"));
    // The whole first line is 11 bytes with its line feed and the torn second one 10, hence 21.
    // Cutting to 11 drops only the torn part, and 13 more bytes make 24.
    EXPECT_EQ(file->size(), 21u);
    ASSERT_TRUE(file->cutTo(11));
    EXPECT_EQ(file->size(), 11u);
    ASSERT_TRUE(file->write("9.9.9.9:3128\n"));
    EXPECT_EQ(file->size(), 24u);
    EXPECT_TRUE(file->close());
    EXPECT_TRUE(file->close()) << "a second close does nothing";
    EXPECT_FALSE(file->write("x\n")) << "a closed file takes nothing";
    // Had this cut gone through, the read-back below would find an empty file.
    EXPECT_FALSE(file->cutTo(0));
    EXPECT_EQ(dir.read("success.txt"), "1.2.3.4:80\n9.9.9.9:3128\n");
  }
}

}  // namespace
}  // namespace zulproxy::platform
