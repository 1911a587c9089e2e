// The base directory and the configuration file `config.json` kept in it.
//
// The configuration record is the file's JSON object, member order kept and unknown
// members kept. Secrets (`session.token`, each cloud model's `api_key`) are plain
// fields in memory; on disk they live in protected storage (core/platform/secrets.h) and
// the file holds an empty text in their place.
#pragma once

#include "core/base/json.h"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quindle::config {

// Which program's defaults apply when the file is missing or unreadable.
enum class Program { desk, cli };

// The folder of the running executable; the working directory when that cannot
// be found. Absolute, no trailing separator (except for the root itself).
std::string program_dir();

// A portable copy keeps every file beside its executable. An installed program (the
// Debian package, the Windows installer) cannot write there, so main() of an installed
// build switches, before anything else runs, to the installed layout: the user's data
// folder (fileio::user_data_dir) as base directory, and the example models installed
// with the program offered from `shared_models`, a read-only folder named relative to
// the program's folder.
void use_installed_layout(const std::string& shared_models);

// The base directory: program_dir() in a portable copy; in the installed layout the
// user's data folder, created when missing (program_dir() when the user has no home).
std::string app_base_dir();

// The installed layout's folder of example models; nullopt in a portable copy.
std::optional<std::filesystem::path> shared_models_dir();

// A fresh copy of the program's default record.
json default_cfg(Program program);

// The record from `<base_dir>/config.json` with the secrets filled in, or the
// program's defaults. Never fails; a member of the wrong type reads as the default
// (or as absent when the program has no default for it).
json load_cfg(const std::string& base_dir, Program program);

// Moves the secrets into protected storage and writes the record, with empty
// texts in their place, to `<base_dir>/config.json` in one step; stored keys of
// cloud model entries that are gone, or whose `api_key` is null (cleared), are removed. `cfg` itself is not changed.
// Failures are ignored silently, except that an API key typed into the file in
// plain stays there when protected storage would not take it: the ids of such
// entries are returned, for the program to tell the user.
std::vector<std::string> save_cfg(const std::string& base_dir, const json& cfg);

// What a program saves while other programs may share the folder: the members it
// changed in its record since `before` (the record as it last loaded or saved it) are
// written onto the file as it is now, under the file's lock, so what another program
// saved meanwhile stays. Cloud models count one by one (by id), so two programs adding
// entries keep both. `cfg` is the merged record, with this program's secrets; the
// program holds it as its record and as the next save's `before`. Secrets as save_cfg.
struct Saved {
  json cfg;
  std::vector<std::string> kept_in_file;
};
Saved save_cfg(const std::string& base_dir, const json& cfg, const json& before);

// The record's `recall_chars`: the most characters of topic history the console
// recalls as context, 0 for none. Missing, or anything but a whole number from 0
// up, reads as the default.
inline constexpr std::size_t DEFAULT_RECALL_CHARS = 24000;
std::size_t recall_chars(const json& cfg);

// The two halves of the merging save_cfg, for a program that keeps protected storage
// (which may wait on a locked keyring) off its UI thread: write_cfg_file merges and
// writes the file and returns the merged record, which store_secrets then takes.
// store_secrets returns the ids of the keys it left to the file.
std::vector<std::string> store_secrets(const std::string& base_dir, const json& cfg);
json write_cfg_file(const std::string& base_dir, const json& cfg, const json& before);

}  // namespace quindle::config
