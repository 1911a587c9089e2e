// Programs sharing one base folder: their turns meet at the quota store.
#include "core/agent/conversation.h"
#include "core/state/quota.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace quindle;
using namespace quindle::conversation;
using quindle::testing::ScratchDir;

constexpr const char* kHost = "lumbra.test";

ModelConfig lumbra() {
  ModelConfig m;
  m.id = "cloud:lumbra-qwen";  // 30 a day
  m.type = "openai";
  m.base_url = std::string("https://") + kHost + "/v1";
  return m;
}

// Runs `turns` gated turns in a child process; every third one is abandoned (its count
// given back). Exits with the number of turns answered.
pid_t run_turns_in_child(const std::filesystem::path& base, int turns) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  int answered = 0;
  const Conversation talk({base, "ann"}, kHost);
  for (int i = 0; i < turns; ++i) {
    Turn turn{lumbra(), {}, "question", "", false, "en"};
    if (talk.admit(turn).exhausted()) continue;
    Outcome outcome;
    outcome.ending = i % 3 == 2 ? Ending::abandoned : Ending::answered;
    talk.keep(turn, outcome, {});
    if (outcome.kept()) ++answered;
  }
  ::_exit(answered);
}

TEST(ConversationProcesses, TwoProgramsTogetherNeverPassTheLimitNorLoseACount) {
  ScratchDir dir;
  const pid_t first = run_turns_in_child(dir.path(), 200);
  const pid_t second = run_turns_in_child(dir.path(), 200);
  int answered = 0;
  for (const pid_t pid : {first, second}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    answered += WEXITSTATUS(status);
  }
  EXPECT_EQ(answered, 30);
  EXPECT_EQ(quota::check(dir.path(), "ann", "cloud:lumbra-qwen"), 30);
}

}  // namespace
