#include "core/platform/fileio.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace quindle;
namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

TEST(FileioTest, ReadAllRefusesFilesAboveTheBound) {
  quindle::testing::ScratchDir dir;
  const fs::path file = dir.path() / "f.json";
  write(file, "0123456789");
  EXPECT_EQ(fileio::read_all(file, 10), "0123456789");
  EXPECT_EQ(fileio::read_all(file, 9), std::nullopt);
  EXPECT_EQ(fileio::read_all(file), "0123456789");
}

TEST(FileioTest, ReplaceRemovesStaleTemporariesOfThatFileOnly) {
  quindle::testing::ScratchDir dir;
  const fs::path target = dir.path() / "config.json";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const struct {
    const char* name;
    bool old;
    bool removed;
  } cases[] = {
      {".config.json.Ab3xYz", true, true},    // left by a save that was killed
      {".config.json.Zz9Qq1", false, false},  // may belong to a save under way in another process
      {".config.json.bak", true, false},
      {".config.json.Ab3xYz7", true, false},
      {".quota.json.Ab3xYz", true, false},
      {"config.json.Ab3xYz", true, false},
  };
  for (const auto& c : cases) {
    write(dir.path() / c.name, "x");
    if (c.old) fs::last_write_time(dir.path() / c.name, old);
  }
  ASSERT_TRUE(fileio::replace_file(target, "{}"));
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{}");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
}

}  // namespace
