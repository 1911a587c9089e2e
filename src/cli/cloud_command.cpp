/*
 * Runs one command on the configuration's cloud models: the argument text picks listing, adding,
 * editing or removing, and other text gets the usage line. Each call loads the configuration
 * afresh and works on that copy. When adding or editing, the answers gather in a Fields record and
 * refused ones are asked again until the check finds no issue; only then is the copy changed and
 * saved. A cancelled prompt returns before that, so nothing is written.
 */
#include "cli/cloud_command.h"

#include "cli/console.h"
#include "cli/startup.h"
#include "cli/strings.h"
#include "core/base/text.h"
#include "core/state/cloud_models.h"

#include <optional>
#include <vector>

namespace quindle::cli {
namespace {

using cloud_models::Field;
using cloud_models::Fields;
using cloud_models::Problem;

void say(const std::string& line) { console::write(line + "\n"); }

const char* label_key(Field field) {
  switch (field) {
    case Field::name:
      return "cloud_name";
    case Field::base_url:
      return "cloud_url";
    case Field::api_key:
      return "cloud_key";
    case Field::model:
      break;
  }
  return "cloud_model";
}

// Returns a reference into `fields`, so what ask_field assigns lands in the caller's record.
std::string& field_of(Fields& fields, Field field) {
  switch (field) {
    case Field::name:
      return fields.name;
    case Field::base_url:
      return fields.base_url;
    case Field::api_key:
      return fields.api_key;
    case Field::model:
      break;
  }
  return fields.model;
}

std::string issue_text(const cloud_models::Issue& issue, Lang lang) {
  switch (issue.problem) {
    case Problem::missing:
      return tr(lang, issue.field == Field::name ? "cloud_need_name" : "cloud_need_url");
    case Problem::taken:
      return tr(lang, "cloud_name_taken");
    case Problem::not_http:
      return tr(lang, "cloud_bad_url");
    case Problem::too_long:
      break;
  }
  return format(lang, "cloud_too_long", {std::to_string(cloud_models::max_length(issue.field))});
}

// Asks for one field; when editing, Enter keeps what it holds (and "-" clears a key).
// False at end of input or Ctrl+C.
bool ask_field(Fields& fields, Field field, bool editing, Lang lang) {
  std::string& value = field_of(fields, field);
  const std::string label = tr(lang, label_key(field));
  const bool key = field == Field::api_key;
  std::string prompt = format(lang, "cloud_ask", {label});
  // A stored key is not shown: the prompt says only that one is saved. With no key stored, the
  // plain question is asked.
  if (editing && key && !value.empty()) {
    prompt = format(lang, "cloud_ask_keep", {label, tr(lang, "cloud_key_saved")});
  } else if (editing && !key) {
    prompt = format(lang, "cloud_ask_keep", {label, value});
  }
  // A key is typed unseen and never kept for recall.
  const console::ReadResult read = key ? console::read_secret(prompt) : console::read_line(prompt);
  if (!read.ok()) {
    console::write("\n");
    return false;
  }
  const std::string typed = text::trim(read.line);
  // Returning before the assignment is what keeps the old value. When adding, an empty answer goes
  // on and is stored as empty.
  if (editing && typed.empty()) return true;
  value = editing && key && typed == "-" ? "" : typed;
  return true;
}

// Fills the fields from prompts until the record takes them; false when the user
// gave up (end of input).
bool ask_fields(Fields& fields, const json& cfg, std::optional<std::size_t> editing, Lang lang) {
  std::vector<Field> asking{Field::name, Field::base_url, Field::api_key, Field::model};
  // Enter keeps the old value in the first round only. If an edited URL is refused, the next round
  // asks for it again, and an empty answer then replaces the refused text.
  for (bool first = true;; first = false) {
    for (const Field field : asking) {
      if (!ask_field(fields, field, editing.has_value() && first, lang)) return false;
    }
    const std::vector<cloud_models::Issue> issues = cloud_models::check(fields, cfg, editing);
    if (issues.empty()) return true;
    asking.clear();
    for (const cloud_models::Issue& issue : issues) {
      say(format(lang, "cloud_issue", {tr(lang, label_key(issue.field)), issue_text(issue, lang)}));
      asking.push_back(issue.field);
    }
  }
}

// The entry numbered `number` (from 1, as listed), as its position in `cloud_models`.
std::optional<std::size_t> entry_numbered(const json& cfg, const std::string& number) {
  const std::vector<std::size_t> listed = cloud_models::listed(cfg);
  const std::string digits = text::trim(number);
  // std::stoul throws on empty text and on numbers out of range, so both are refused first; six
  // digits always fit.
  if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const std::size_t n = std::stoul(digits);
  // Zero must be refused before the subtraction, which would wrap. With three entries listed, "3"
  // gives listed[2], while "0" and "4" give nothing.
  if (n < 1 || n > listed.size()) return std::nullopt;
  return listed[n - 1];
}

void list(const json& cfg, Lang lang) {
  const std::vector<std::size_t> listed = cloud_models::listed(cfg);
  if (listed.empty()) {
    say(tr(lang, "cloud_none"));
    return;
  }
  say(tr(lang, "cloud_title"));
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const Fields fields = cloud_models::fields_at(cfg, listed[i]);
    // The number shown is the place in this list plus one, which entry_numbered turns back into
    // the position in the configuration.
    say(format(lang, "cloud_line", {std::to_string(i + 1), fields.name, fields.base_url, fields.model}));
  }
}

}  // namespace

void cloud_command(const std::string& base, const std::string& args, Lang lang) {
  json cfg = load_config(base);
  const json before = cfg;
  const std::string rest = text::trim(args);
  const std::string verb = rest.substr(0, rest.find(' '));
  // "edit 2" splits into "edit" and " 2", and entry_numbered trims the space. A lone "edit" leaves
  // this empty and ends at the no-such-entry message.
  const std::string number = verb.size() < rest.size() ? rest.substr(verb.size()) : "";

  if (rest.empty()) {
    list(cfg, lang);
  } else if (verb == "add" && number.empty()) {
    Fields fields;
    if (!ask_fields(fields, cfg, std::nullopt, lang)) {
      say(tr(lang, "cloud_cancel"));
      return;
    }
    cloud_models::add(cfg, fields);
    save_config(base, cfg, before);
    say(format(lang, "cloud_added", {cloud_models::tidy(fields).name}));
  } else if (verb == "edit" || verb == "remove") {
    const std::optional<std::size_t> index = entry_numbered(cfg, number);
    if (!index) {
      say(format(lang, "cloud_no_such", {text::trim(number)}));
      return;
    }
    // Copied out before any change, so the name is still at hand for the message after the entry
    // is removed.
    Fields fields = cloud_models::fields_at(cfg, *index);
    if (verb == "remove") {
      const console::ReadResult answer =
          console::read_line(format(lang, "cloud_remove_confirm", {fields.name}), console::Recall::Forget);
      // A failed read counts as an empty answer, so only a typed y or yes, in upper or lower case,
      // removes the entry.
      const std::string yes = answer.ok() ? text::to_lower(text::trim(answer.line)) : "";
      if (yes != "y" && yes != "yes") {
        if (!answer.ok()) console::write("\n");
        say(tr(lang, "cloud_cancel"));
        return;
      }
      cloud_models::remove(cfg, *index);
      save_config(base, cfg, before);
      say(format(lang, "cloud_removed", {fields.name}));
      return;
    }
    if (!ask_fields(fields, cfg, index, lang)) {
      say(tr(lang, "cloud_cancel"));
      return;
    }
    cloud_models::update(cfg, *index, fields);
    save_config(base, cfg, before);
    say(format(lang, "cloud_saved", {cloud_models::tidy(fields).name}));
  } else {
    say(tr(lang, "cloud_usage"));
  }
}

}  // namespace quindle::cli
