/*
 * These cases save configurations holding session tokens and API keys with `save_cfg`, read them
 * back with `load_cfg`, and check that the plaintext lives in the Secret Service and not in the
 * files. The fixture gives each test two temporary base folders, standing for two installations,
 * and skips or fails if the service does not store. Tests add their plaintexts to `secrets_` and
 * their key slots to `slots_`; TearDown first searches the folders for the plaintexts, then clears
 * the keyring and deletes the folders. `secret-tool` gives a view from outside the process.
 */
#include "core/platform/secrets.h"

#include "core/platform/fileio.h"
#include "core/base/json.h"
#include "core/state/config.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using quindle::json;
using quindle::config::Program;
using quindle::config::load_cfg;
using quindle::config::save_cfg;
namespace secrets = quindle::secrets;

// These tests need the real Secret Service. scripts/test-session provides one and
// marks its environment, so there a missing service is a failure, not a skip.
bool _service_works(const std::string& probe_dir) {
  // The slot belongs to a fresh temporary folder, so the probe cannot overwrite the token of a
  // real installation.
  const secrets::Slot probe = secrets::session_slot(probe_dir);
  // `store` returns false when the service did not take the secret, even though the value may then
  // be held in memory. That is why its result is used here and not a lookup. The probe is cleared
  // in either case.
  const bool stored = secrets::store(probe, "probe");
  secrets::clear(probe);
  return stored;
}

// The secret another process reads with the stock command-line client.
std::string _secret_tool_lookup(const std::vector<std::string>& attributes) {
  std::string command = "secret-tool lookup";
  for (const std::string& a : attributes) command += " '" + a + "'";  // temp paths hold no quotes
  // `pclose` as the deleter closes the pipe and reaps the client on each return path; it is not
  // called for a null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  // A text that no test expects, so a failed launch cannot pass for "no such secret", which is the
  // empty string.
  if (!pipe) return "<popen failed>";
  std::string out;
  std::array<char, 256> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

std::string _make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "quindle-sec-XXXXXX").string();
  // `mkdtemp` writes the chosen name over the X's in place, so `pattern` must be writable and
  // names the new folder afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  // The path serves as the `base_dir` attribute in lookups, which match by exact text, so symbolic
  // links are resolved once here.
  return fs::canonical(pattern).string();
}

class SecretStoreTest : public ::testing::Test {
 protected:
  // Googletest runs TearDown even when this method fails or skips, so the base folders may still
  // be empty strings by then.
  void SetUp() override {
    for (auto* dir : {&base_a_, &base_b_}) {
      *dir = _make_temp_dir();
      ASSERT_FALSE(dir->empty());
    }
    if (!_service_works(base_a_)) {
      if (std::getenv("QUINDLE_IN_TEST_SESSION") != nullptr) {
        FAIL() << "scripts/test-session is running but its Secret Service does not store secrets";
      }
      GTEST_SKIP() << "No Secret Service reachable; run the tests through scripts/test-session";
    }
  }

  // The search has to come first: saving rewrites the configuration, and removing the folder would
  // leave nothing to search. Every regular file below the base is read, so copies or temporary
  // files holding a secret are found too.
  void TearDown() override {
    for (const std::string& base : {base_a_, base_b_}) {
      if (base.empty()) continue;
      for (const std::string& secret : secrets_) {
        for (const auto& entry : fs::recursive_directory_iterator(base)) {
          if (!entry.is_regular_file()) continue;
          const auto content = quindle::fileio::read_all(entry.path()).value_or("");
          EXPECT_EQ(content.find(secret), std::string::npos) << entry.path() << " holds a secret";
        }
      }
      // Leave nothing behind in the keyring either.
      json cfg = load_cfg(base, Program::desk);
      // Saving a null session removes the stored token. The API keys stay with their entries, so
      // they are cleared through `slots_`.
      cfg["session"] = nullptr;
      save_cfg(base, cfg);
      // Runs once for each base folder, so slots are cleared twice; the second pass finds them
      // empty.
      for (const auto& slot : slots_) secrets::clear(slot);
      std::error_code ec;
      // The `error_code` form keeps a failed removal from throwing out of TearDown.
      fs::remove_all(base, ec);
    }
  }

  static json cloud_entry(const std::string& id, const std::string& base_url, const std::string& key) {
    return {{"id", id}, {"name", id}, {"base_url", base_url}, {"api_key", key}, {"model", "m"}};
  }
  static json session(const std::string& token) {
    return {{"user", "amy"}, {"token", token}, {"email", "a@example.org"}, {"email_bound", true}};
  }

  std::string base_a_;
  std::string base_b_;
  // Plaintexts that must not be in any file below either folder when the test ends. A secret not
  // added here is not searched for.
  std::vector<std::string> secrets_;
  // API key slots to clear at the end; a test that saves keys must list them or they stay in the
  // keyring.
  std::vector<secrets::Slot> slots_;
};

TEST_F(SecretStoreTest, SessionTokenGoesToTheServiceAndBack) {
  json cfg = load_cfg(base_a_, Program::cli);
  cfg["session"] = session("tok-svc-1");
  save_cfg(base_a_, cfg);
  secrets_.push_back("tok-svc-1");

  // Stored in the service itself, so another process (the other program) finds it.
  EXPECT_EQ(_secret_tool_lookup({"base_dir", base_a_, "kind", "session_token"}), "tok-svc-1");
  const json loaded = load_cfg(base_a_, Program::desk);
  // Compares the whole object: the token is put back in its place and the other fields come
  // through unchanged.
  EXPECT_EQ(loaded["session"], session("tok-svc-1"));

  // A token typed into the file by hand wins over the stored one.
  json hand = load_cfg(base_a_, Program::cli);
  hand["session"]["token"] = "tok-hand-2";
  // `hand` came from `load_cfg`, so it holds secrets in plain text, and writing it with
  // `replace_file` goes past `save_cfg`. The token now stands in the file while the store still
  // has "tok-svc-1".
  quindle::fileio::replace_file(fs::path(base_a_) / "config.json", quindle::jsonutil::dump_file(hand));
  EXPECT_EQ(load_cfg(base_a_, Program::cli)["session"]["token"], "tok-hand-2");
  // Loading and saving moves the typed token into the store in place of the old one and takes it
  // out of the file. Without this step TearDown would find "tok-hand-2" in `config.json`.
  save_cfg(base_a_, load_cfg(base_a_, Program::cli));
  secrets_.push_back("tok-hand-2");
  EXPECT_EQ(load_cfg(base_a_, Program::cli)["session"]["token"], "tok-hand-2");
}

TEST_F(SecretStoreTest, ABusAddressNamingNoSocketMeansSecretsStayInMemory) {
  const std::string real = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string missing = "unix:path=" + base_a_ + "/no-bus";
  const secrets::Slot slot = secrets::session_slot(base_a_);
  // Both spellings of the address name a socket that does not exist; the second adds the guid part
  // that real session addresses can carry.
  for (const std::string& address : {missing, missing + ",guid=0123456789abcdef"}) {
    SCOPED_TRACE(address);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    EXPECT_FALSE(secrets::service_reachable());
    // False says that the service did not take the secret. The value is kept in this process all
    // the same, which the lookup that follows shows.
    EXPECT_FALSE(secrets::store(slot, "tok-memory"));
    EXPECT_EQ(secrets::lookup(slot), "tok-memory");
    // Drops the value held in memory, so the second round cannot succeed with what the first one
    // left.
    secrets::clear(slot);
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", real.c_str(), 1);
  // The address the session gives (a path and its guid) reaches the store.
  EXPECT_TRUE(secrets::service_reachable());
  // The token was only ever in memory, so the service has none. The real address must be back by
  // now, because the client inherits this environment.
  EXPECT_EQ(_secret_tool_lookup({"base_dir", base_a_, "kind", "session_token"}), "");
}

TEST_F(SecretStoreTest, TwoInstallationsKeepTheirOwnSecrets) {
  const std::string url = "http://127.0.0.1:9/v1";
  json a = load_cfg(base_a_, Program::desk);
  a["session"] = session("tok-a");
  // Id and URL are the same in both installations, so the base folder alone tells the two keys
  // apart.
  a["cloud_models"].push_back(cloud_entry("cloud:x", url, "sk-a"));
  save_cfg(base_a_, a);
  json b = load_cfg(base_b_, Program::desk);
  b["session"] = session("tok-b");
  b["cloud_models"].push_back(cloud_entry("cloud:x", url, "sk-b"));
  save_cfg(base_b_, b);
  secrets_ = {"tok-a", "tok-b", "sk-a", "sk-b"};
  slots_ = {secrets::api_key_slot(base_a_, "cloud:x", url, 0), secrets::api_key_slot(base_b_, "cloud:x", url, 0)};

  EXPECT_EQ(load_cfg(base_a_, Program::desk)["session"]["token"], "tok-a");
  EXPECT_EQ(load_cfg(base_a_, Program::desk)["cloud_models"][0]["api_key"], "sk-a");
  EXPECT_EQ(load_cfg(base_b_, Program::desk)["session"]["token"], "tok-b");
  EXPECT_EQ(load_cfg(base_b_, Program::desk)["cloud_models"][0]["api_key"], "sk-b");

  // Signing out of one leaves the other signed in.
  a["session"] = nullptr;
  save_cfg(base_a_, a);
  EXPECT_TRUE(load_cfg(base_a_, Program::desk)["session"].is_null());
  // Asks the store directly, as a null session in the file would not show that the token itself is
  // gone.
  EXPECT_FALSE(secrets::lookup(secrets::session_slot(base_a_)).has_value());
  EXPECT_EQ(load_cfg(base_b_, Program::desk)["session"]["token"], "tok-b");
}

TEST_F(SecretStoreTest, EntriesSharingAnIdEachKeepTheirKeyAndKeysFollowTheirServer) {
  const std::string url1 = "http://127.0.0.1:1/v1";
  const std::string url2 = "http://127.0.0.1:2/v1";
  json cfg = load_cfg(base_a_, Program::desk);
  cfg["cloud_models"] = json::array({cloud_entry("cloud:same", url1, "sk-first"),
                                     cloud_entry("cloud:same", url1, "sk-second"),
                                     cloud_entry("cloud:same", url2, "sk-third")});
  save_cfg(base_a_, cfg);
  secrets_ = {"sk-first", "sk-second", "sk-third"};
  // The last argument counts entries that share both id and URL. The first two entries get 0 and
  // 1; the third has another URL, so its count starts at 0 again.
  slots_ = {secrets::api_key_slot(base_a_, "cloud:same", url1, 0),
            secrets::api_key_slot(base_a_, "cloud:same", url1, 1),
            secrets::api_key_slot(base_a_, "cloud:same", url2, 0)};

  json loaded = load_cfg(base_a_, Program::cli);
  ASSERT_EQ(loaded["cloud_models"].size(), 3u);
  EXPECT_EQ(loaded["cloud_models"][0]["api_key"], "sk-first");
  EXPECT_EQ(loaded["cloud_models"][1]["api_key"], "sk-second");
  EXPECT_EQ(loaded["cloud_models"][2]["api_key"], "sk-third");

  // Pointing an entry at another server by hand must not hand it the old key.
  json file = quindle::jsonutil::parse(quindle::fileio::read_all(fs::path(base_a_) / "config.json").value()).value();
  // The key was stored under the URL with port 2. With port 3 the slot is a different one that was
  // never filled, so the entry loads with an empty key.
  file["cloud_models"][2]["base_url"] = "http://127.0.0.1:3/v1";
  quindle::fileio::replace_file(fs::path(base_a_) / "config.json", quindle::jsonutil::dump_file(file));
  EXPECT_EQ(load_cfg(base_a_, Program::cli)["cloud_models"][2]["api_key"], "");
}

TEST_F(SecretStoreTest, KeysOfEntriesGoneFromTheFileLeaveTheStoreAtTheNextSave) {
  const std::string url = "http://127.0.0.1:7/v1";
  json cfg = load_cfg(base_a_, Program::cli);
  cfg["cloud_models"] = json::array({cloud_entry("cloud:stay", url, "sk-stay"), cloud_entry("cloud:gone", url, "sk-gone")});
  save_cfg(base_a_, cfg);
  json other = load_cfg(base_b_, Program::cli);
  other["cloud_models"] = json::array({cloud_entry("cloud:gone", url, "sk-other")});
  save_cfg(base_b_, other);
  secrets_ = {"sk-stay", "sk-gone", "sk-other"};
  slots_ = {secrets::api_key_slot(base_a_, "cloud:stay", url, 0), secrets::api_key_slot(base_a_, "cloud:gone", url, 0),
            secrets::api_key_slot(base_b_, "cloud:gone", url, 0)};
  // The same attributes that `api_key_slot(base_a_, "cloud:gone", url, 0)` stands for, spelt out
  // for the client, with the count as text.
  const std::vector<std::string> gone_key = {"base_dir", base_a_, "kind", "api_key", "entry_id", "cloud:gone",
                                             "base_url", url, "occurrence", "0"};
  // Has to hold before going on: the empty result expected later would prove nothing if this
  // lookup had never found the key.
  ASSERT_EQ(_secret_tool_lookup(gone_key), "sk-gone");

  // The entry removed from the file by hand; whichever program saves next drops its key.
  json file = quindle::jsonutil::parse(quindle::fileio::read_all(fs::path(base_a_) / "config.json").value()).value();
  file["cloud_models"].erase(1);
  quindle::fileio::replace_file(fs::path(base_a_) / "config.json", quindle::jsonutil::dump_file(file));
  // The configuration saved here no longer mentions "cloud:gone", so `save_cfg` has to find the
  // leftover key in the store by itself.
  save_cfg(base_a_, load_cfg(base_a_, Program::desk));

  EXPECT_EQ(_secret_tool_lookup(gone_key), "");
  EXPECT_EQ(load_cfg(base_a_, Program::cli)["cloud_models"][0]["api_key"], "sk-stay");
  // Another installation's key of the same name stays.
  EXPECT_EQ(load_cfg(base_b_, Program::cli)["cloud_models"][0]["api_key"], "sk-other");
}

}  // namespace
