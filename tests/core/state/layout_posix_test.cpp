// The installed layout, in a program of its own: the switch lasts for the process.
#include "core/state/config.h"

#include "core/base/text.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace config = quindle::config;
using quindle::text::to_path;

namespace {

// The checks before use_installed_layout must come first, because nothing in the process can
// switch back to the program folder as base.
TEST(InstalledLayout, BaseIsTheUsersDataFolderAndExampleModelsComeFromBesideTheProgram) {
  quindle::testing::ScratchDir data;
  // Set before the installed base is first asked for, so that the quindle folder is created in the
  // scratch folder.
  quindle::testing::set_env("XDG_DATA_HOME", data.path().c_str());
  const fs::path program = to_path(config::program_dir());
  ASSERT_TRUE(fs::equivalent(program, QUINDLE_PROGRAM_DIR));
  EXPECT_EQ(config::app_base_dir(), config::program_dir());
  EXPECT_EQ(config::shared_models_dir(), std::nullopt);

  config::use_installed_layout("../share/quindle/models");
  EXPECT_EQ(to_path(config::app_base_dir()), data.path() / "quindle");
  EXPECT_TRUE(fs::is_directory(data.path() / "quindle")) << "created on first use";
  // Path comparison is by text, so the ".." must already be resolved: /x/bin with
  // ../share/quindle/models has to read /x/share/quindle/models.
  EXPECT_EQ(config::shared_models_dir(), program.parent_path() / "share" / "quindle" / "models");
}

}  // namespace
