// The console's /docs: document collections (list, add, remove, update) and the one
// switched on for the current topic, whose sources each turn then gets.
#pragma once

#include "core/agent/documents.h"
#include "core/base/lang.h"

#include <map>
#include <optional>
#include <string>

namespace quindle::cli {

class DocsCommand {
 public:
  DocsCommand(std::string base, Lang lang) : base_(std::move(base)), lang_(lang) {}

  // Runs /docs with what follows it on the line.
  void command(const std::string& argument, const std::string& topic);

  // The collection switched on for the topic, if any.
  std::optional<std::string> active(const std::string& topic) const;

  // Searches the topic's collection for the question and prints the trace line;
  // nullopt when no collection is on.
  std::optional<documents::Lookup> look_up(const std::string& topic, const std::string& question) const;

  // The sources a reply cited, one line each, under the answer.
  void print_cited(const std::string& reply, const documents::Lookup& lookup) const;

 private:
  void list(const std::string& topic);
  void add(const std::string& arguments);
  void switch_on(const std::string& name, const std::string& topic);
  void remove(const std::string& name);
  void update_all(const std::string& name, const std::string& topic);
  bool update(const std::string& name);

  std::string base_;
  Lang lang_;
  std::map<std::string, std::string> on_;  // topic -> collection
};

}  // namespace quindle::cli
