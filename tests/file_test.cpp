#include "platform/file.hpp"

#include <gtest/gtest.h>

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
  };
  std::filesystem::create_directory(dir.path() / "taken");
  const Case cases[] = {{"missing folder", dir.path() / "nope" / "success.txt"},
                        {"a folder of that name", dir.path() / "taken"}};
  for (const Case& c : cases) {
    const auto file = OutputFile::create(c.path);
    EXPECT_FALSE(file.ok()) << c.name;
    const std::string& error = file.reason();
    EXPECT_NE(error.find(c.path.filename().string()), std::string::npos) << c.name << ": " << error;
    EXPECT_GT(error.size(), c.path.string().size() + 7) << "a reason follows the path: " << error;
  }
}

}  // namespace
}  // namespace zulproxy::platform
