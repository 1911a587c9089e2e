/*
 * Builds one Tk dialog that serves both for adding and for editing a cloud model, depending on
 * whether a position is passed in. A table of rows drives the layout, the error display and the
 * focus, so the widget paths made while building are the ones the save step reads back. Saving
 * collects the texts, has them checked against the configuration and either shows the issues and
 * stays open, or changes the configuration, writes it, refreshes the model list and closes. The
 * configuration is not touched before the check comes back empty.
 */
#include "desk/taskpanel.h"

#include "core/base/text.h"
#include "core/state/cloud_models.h"
#include "desk/i18n.h"

// The task panel's cloud model dialog: add or edit an entry, each field's issue beside it.
namespace quindle::desk {

// `editing` is tested for presence, not value: position 0 still means editing the first entry, and
// only an empty optional means adding.
void TaskPanel::cloud_dialog(std::optional<std::size_t> editing) {
  using cloud_models::Field;
  const std::string dialog =
      ui_.new_dialog("cloud", ui_.t(editing ? "edit_cloud" : "add_cloud"), 360, 240);
  struct Row {
    Field field;
    const char* label_key;
    const char* name;  // of the entry widget
  };
  // Static, so the save callback can still walk the table after this function has returned,
  // without capturing it.
  static constexpr Row rows[] = {{Field::name, "cloud_name", "name"},
                                 {Field::base_url, "cloud_url", "base_url"},
                                 {Field::api_key, "cloud_key", "api_key"},
                                 {Field::model, "cloud_model", "model"}};
  const cloud_models::Fields initial =
      editing ? cloud_models::fields_at(*links_.cfg, *editing) : cloud_models::Fields{};
  // Indexed below by the numeric value of `Field`, so this order must match the enumerators: name,
  // base_url, api_key, model.
  const std::string* initial_text[] = {&initial.name, &initial.base_url, &initial.api_key, &initial.model};
  // Each field takes two grid rows, the entry and its error under it: the fields start at 0, 2, 4
  // and 6, and the buttons land on row 8.
  int grid_row = 0;
  for (const Row& row : rows) {
    const std::string label = dialog + "." + row.name + "_label";
    const std::string entry = dialog + "." + row.name;
    const std::string error = dialog + "." + row.name + "_error";
    ui_.make("label", label, {"-text", ui_.t(row.label_key), "-font", ui_.font(10), "-bg", ui_.colour("panel"),
                              "-fg", ui_.colour("muted"), "-anchor", "w"});
    ui_.tk.call({"grid", label, "-row", grid_row, "-column", 0, "-sticky", "w", "-padx", ui_.px(12), "-pady", ui_.px(6)});
    std::vector<tk::Obj> options{"-width", 30};
    if (row.field == Field::api_key) {
      options.emplace_back("-show");
      options.emplace_back("*");
    }
    ui_.dialog_entry(entry, options);
    ui_.tk.call({entry, "insert", 0, *initial_text[static_cast<int>(row.field)]});
    ui_.tk.call({"grid", entry, "-row", grid_row, "-column", 1, "-padx", ui_.px(8), "-pady", ui_.px(6)});
    // What is wrong with the field shows under it, only while something is.
    ui_.make("label", error, {"-text", "", "-font", ui_.font(9), "-bg", ui_.colour("panel"), "-fg", ui_.colour("error"),
                              "-anchor", "w", "-justify", "left", "-wraplength", ui_.px(260)});
    ui_.tk.call({"grid", error, "-row", grid_row + 1, "-column", 1, "-sticky", "w", "-padx", ui_.px(8)});
    // `grid remove` hides the label but keeps its cell options, so a bare `grid configure` later
    // brings it back in the same place.
    ui_.tk.call({"grid", "remove", error});
    grid_row += 2;
  }
  // Captures by value, as it runs from the button or a key long after the locals here are gone.
  auto save = [this, dialog, editing] {
    if (!ui_.tk.exists(dialog)) return;
    auto field = [&](const char* name) { return ui_.tk.call({dialog + "." + name, "get"}).value; };
    const cloud_models::Fields fields{field("name"), field("base_url"), field("api_key"), field("model")};
    const std::vector<cloud_models::Issue> issues = cloud_models::check(fields, *links_.cfg, editing);
    // Goes over every row, not just the faulty ones, so a message from an earlier attempt
    // disappears once its field is right. If a field has several issues, the last one is shown.
    for (const Row& row : rows) {
      const std::string error = dialog + "." + row.name + "_error";
      std::string message;
      for (const cloud_models::Issue& issue : issues) {
        if (issue.field == row.field) message = cloud_issue_text(issue);
      }
      ui_.set_text(error, message);
      ui_.tk.call({"grid", message.empty() ? "remove" : "configure", error});
    }
    if (!issues.empty()) {
      // To the first field to put right.
      for (const Row& row : rows) {
        // Follows the order of `issues`, not of the rows: the first issue reported gets the focus.
        if (issues.front().field == row.field) ui_.tk.call({"focus", dialog + "." + row.name});
      }
      return;
    }
    if (editing) {
      cloud_models::update(*links_.cfg, *editing, fields);
    } else {
      cloud_models::add(*links_.cfg, fields);
    }
    links_.save_cfg();
    refresh_models();
    ui_.tk.call({"destroy", dialog});
  };
  auto cancel = [this, dialog] { ui_.tk.call({"destroy", dialog}); };
  ui_.dialog_button(dialog, dialog + ".save", ui_.t("save"), true, save);
  ui_.tk.call({"grid", dialog + ".save", "-row", grid_row, "-column", 0, "-padx", ui_.px(12), "-pady", ui_.px(12)});
  ui_.dialog_button(dialog, dialog + ".cancel", ui_.t("cancel"), false, cancel);
  ui_.tk.call({"grid", dialog + ".cancel", "-row", grid_row, "-column", 1, "-sticky", "w", "-padx", ui_.px(8),
               "-pady", ui_.px(12)});
  if (editing) {
    const std::size_t index = *editing;
    ui_.dialog_button(dialog, dialog + ".remove", ui_.t("remove"), false, [this, dialog, index] {
      ui_.tk.call({"destroy", dialog});
      remove_cloud_model(index);
    });
    // Shares its cell with Cancel, which sticks to the left edge while this sticks to the right.
    ui_.tk.call({"grid", dialog + ".remove", "-row", grid_row, "-column", 1, "-sticky", "e", "-padx", ui_.px(8),
                 "-pady", ui_.px(12)});
  }
  ui_.dialog_keys(dialog, save, cancel);
  ui_.tk.call({"focus", dialog + ".name"});
}

std::string TaskPanel::cloud_issue_text(const cloud_models::Issue& issue) const {
  using cloud_models::Field;
  using cloud_models::Problem;
  switch (issue.problem) {
    case Problem::missing:
      // Only the name has its own text; a missing issue on any other field gets the URL one.
      return ui_.t(issue.field == Field::name ? "cloud_need_name" : "cloud_need_url");
    case Problem::taken:
      return ui_.t("cloud_name_taken");
    case Problem::not_http:
      return ui_.t("cloud_bad_url");
    case Problem::too_long:
      // Leaves the switch for the return below, which puts the field's own limit into the text.
      break;
  }
  return i18n::fill_counts(ui_.t("cloud_too_long"), static_cast<long long>(cloud_models::max_length(issue.field)), 0);
}

}  // namespace quindle::desk
