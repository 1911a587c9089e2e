// Export of a conversation (a desktop task or a console topic) to a file a person
// reads or a program loads: Markdown, JSON or one self-contained HTML page, chosen
// by the file's extension. Written whole; an existing file only when allowed.
#pragma once

#include "core/base/json.h"
#include "core/base/records.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quindle::exporter {

enum class Format { markdown, json, html };

// .md and .markdown, .json, .html and .htm (any case); nullopt for anything else.
std::optional<Format> format_of(const std::filesystem::path& file);

struct Conversation {
  std::string title;  // the task's or topic's name
  std::string model;  // the model's name, when one is known
  // Messages with "role", "content" and, where known, "ts", "model", "reasoning",
  // "tool_calls" (each with "name" and "arguments") and, for role "tool", "name".
  std::vector<ChatMessage> messages;
  json stored;  // the task or topic as stored: the JSON export
  // Where the messages' attachments are stored (attachments_dir of the base folder);
  // empty: they are only named.
  std::filesystem::path attachments;
};

struct Options {
  bool reasoning = false;  // the model's reasoning goes into Markdown and HTML
};

// The folder beside a Markdown export that holds its attachments: "<stem>_files".
std::string files_folder_for(const std::filesystem::path& file);

// `files_folder`: the folder, relative to the export file, that holds copies of the
// attachments; empty: they are only named.
std::string to_markdown(const Conversation& conversation, const Options& options = {},
                        const std::string& files_folder = "");
// One page with its styles inside it, no script and nothing fetched from elsewhere:
// raw HTML in messages is escaped, links keep only http, https and mailto, images
// become their text and address, tool calls fold into <details>. Attached pictures
// are inlined as data URLs (the copy made for sending), other attachments listed.
std::string to_html(const Conversation& conversation, const Options& options = {});
// The stored form with the members that could hold a secret removed.
std::string to_json(const Conversation& conversation);

enum class Outcome { written, exists, no_folder, failed, unknown_format };

// Renders by the file's extension and writes it whole (temporary file and rename).
// An existing file is replaced only with `replace`; a missing folder is not created.
// Markdown copies the attachments into files_folder_for(file) first.
Outcome write(const std::filesystem::path& file, const Conversation& conversation, bool replace,
              const Options& options = {});

// "<name>-YYYYMMDD_HHMMSS.md": a file name for the conversation, from its name made
// safe for a file name and the local time.
std::string default_file_name(const std::string& name,
                              std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// A console topic as stored: its transcripts (<root>/<topic>/*.txt, `root` the
// account's folder of topics), oldest first,
// as {"topic", "sessions": [{"file", "started", "messages": [{"role", "content"}]}]},
// and the messages of all of them in order (system blocks left out). The lines a
// transcript records for attachments become the messages' attachments.
Conversation topic_conversation(const std::filesystem::path& root, const std::string& topic,
                                const std::string& model);

}  // namespace quindle::exporter
