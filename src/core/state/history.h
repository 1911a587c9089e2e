// Topic transcripts: plain-text records of console conversations, one folder per
// account under `history` in the base directory, one folder per topic in it, one
// file per recording session. The topic functions take the account's folder
// (account_root) as `root`.
// No topic operation reports a failure: failed writes are skipped, failed reads end early.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::history {

// The folder under the base directory that holds every topic.
inline constexpr std::string_view HISTORY_DIR = "history";

// A folder name for any text: Unicode letters and numbers of any script, "-", "_" and
// the space stay, everything else becomes "_"; surrounding spaces go; an empty result
// (or input) is "default". The result never names a path outside its parent folder.
std::string safe_topic(std::string_view name);

// The folder name of an account: letters a-z, digits, "-" and "_" stay, every other
// byte is "%XX", so two names never share a folder, also where file names ignore case,
// and no name is one Windows reserves (CON, NUL, ...).
std::string account_folder(std::string_view user);

// <base>/history/<account_folder(user)>: the folder of the account's topics (not created).
std::filesystem::path account_root(const std::filesystem::path& base, std::string_view user);

// Topics written before each account had its own folder lie directly in `history`:
// the first account that signs in gets them, moved into its folder once per base
// folder (a marker file in `history` records it). A move cut short by a crash is
// finished by the next call. Nothing is deleted.
void adopt_unowned_topics(const std::filesystem::path& base, std::string_view user);

// Deletes the account's topics; false when some could not be removed.
bool remove_account_topics(const std::filesystem::path& base, std::string_view user);

// <root>/<topic>, created with its parents when missing (failure ignored).
// The topic passes through safe_topic, so no name reaches outside `root`.
std::filesystem::path topic_dir(const std::filesystem::path& root, std::string_view topic);

// A random version-4 UUID in lower-case canonical form (36 characters).
std::string uuid_v4();

// "YYYYMMDD_HHMMSS_<8 hex>.txt" for the local time `when` and the UUID's first 8 characters.
std::string session_file_name(std::chrono::system_clock::time_point when, std::string_view uuid);

// Creates a new transcript in the topic's folder holding the system block and returns
// its path, also when it could not be written.
std::filesystem::path new_session(
    const std::filesystem::path& root, std::string_view topic, std::string_view sys_text,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Appends one "<role>\ncontent\n</role>\n\n" block, creating the file if it has gone.
void append_turn(const std::filesystem::path& path, std::string_view role,
                 std::string_view content);

// Appends the marker that says the turn after it takes the place of the transcript's
// `turn`-th user block (1 for the first) and of everything written after that block.
// Transcripts are only ever appended to: a retried or edited turn is a marker and
// the new turn's blocks.
void append_replacement(const std::filesystem::path& path, std::size_t turn);

// A transcript's text as its newest path: the blocks a marker replaced and the
// markers themselves left out.
std::string newest_path(std::string_view transcript);

// The most recent part of the topic's ".txt" transcripts (in name order), at most
// `max_chars` code points, in the form of all of them joined by one line break:
// whole transcripts newest first, then the newest blocks of the next older one,
// starting at a block; each transcript read as its newest path. Only the needed end of each file is read, so the cost
// follows the budget, not the topic's size. Stops at the first transcript that
// cannot be read or is not valid UTF-8, keeping the newer ones. 0 gives "".
// Creates the topic's folder when missing.
std::string load_topic(const std::filesystem::path& root, std::string_view topic, std::size_t max_chars);

// Names of the topic folders in `root`, in code-point order; empty when it cannot be listed.
std::vector<std::string> list_topics(const std::filesystem::path& root);

}  // namespace quindle::history
