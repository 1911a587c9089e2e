/*
 * Writes a topic's conversation to a file and tells the user how it went. It settles the path,
 * builds the conversation, and tries to write without replacing; only if the file exists does it
 * ask and write a second time. The final outcome picks the message.
 */
#include "cli/export_command.h"

#include "cli/console.h"
#include "cli/strings.h"
#include "core/base/attachment.h"
#include "core/base/text.h"
#include "core/state/exporter.h"

#include <filesystem>

namespace quindle::cli {

void export_topic(const std::string& base, const std::filesystem::path& topics, const std::string& topic,
                  const std::string& model_name, Lang lang, const std::string& argument) {
  namespace fs = std::filesystem;
  const std::string name = text::trim(argument);
  fs::path file;
  if (name.empty()) {
    const fs::path folder = text::to_path(base) / "exports";
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    file = folder / text::to_path(exporter::default_file_name(topic));
  } else {
    file = text::to_path(name);
    // Relative names start at the base directory, not the current one: "out/a.md" goes to "out"
    // under base.
    if (file.is_relative()) file = text::to_path(base) / file;
  }
  const std::string shown = text::from_path(file);
  exporter::Conversation conversation = exporter::topic_conversation(topics, topic, model_name);
  conversation.attachments = attachments_dir(text::to_path(base));
  exporter::Outcome outcome = exporter::write(file, conversation, false);
  if (outcome == exporter::Outcome::exists) {
    const console::ReadResult answer = console::read_line(format(lang, "export_exists", {shown}), console::Recall::Forget);
    // After end of input or an interrupt the cursor is still on the question's line.
    if (!answer.ok()) console::write("\n");
    // Only "y" or "yes" replaces the file, in any case and with blanks around it; Enter alone or a
    // failed read keeps it.
    const std::string said = answer.ok() ? text::to_lower(text::trim(answer.line)) : "";
    if (said != "y" && said != "yes") {
      console::write(tr(lang, "export_kept") + "\n");
      return;
    }
    outcome = exporter::write(file, conversation, true);
  }
  std::string key;
  switch (outcome) {
    case exporter::Outcome::written: key = "export_done"; break;
    case exporter::Outcome::no_folder: key = "export_no_folder"; break;
    case exporter::Outcome::unknown_format: key = "export_format"; break;
    default: key = "export_failed"; break;
  }
  const std::string subject =
      outcome == exporter::Outcome::no_folder ? text::from_path(file.parent_path()) : shown;
  console::write(format(lang, key, {subject}) + "\n");
}

}  // namespace quindle::cli
