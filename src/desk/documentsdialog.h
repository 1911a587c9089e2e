// The Documents dialog from the top bar: the document collections with their folders,
// state, counts and last update, Update and Remove for each, and a row that adds a
// folder to a collection (new or existing). Indexing runs on a worker thread, one
// collection at a time, its progress in the dialog's status line; it can be cancelled.
#pragma once

#include "desk/ui.h"

#include "core/base/records.h"

#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace quindle::desk {

class DocumentsDialog {
 public:
  DocumentsDialog(Ui& ui, tk::Poster poster, std::string base);
  // A running update stops at its next file.
  ~DocumentsDialog();
  DocumentsDialog(const DocumentsDialog&) = delete;
  DocumentsDialog& operator=(const DocumentsDialog&) = delete;

  // Opens the dialog, or brings the open one forward with its lists read afresh.
  void open();
  std::string path() const;
  // Brings a collection up to date in the background (queued behind a running one).
  void update(const std::string& name);
  // Adds a folder to a collection (made when new) and indexes it; an error text, or "".
  std::string add(const std::string& name, const std::string& folder);
  // The status line's text (progress, the last outcome), also while the dialog is closed.
  const std::string& status() const { return status_; }
  bool indexing() const { return running_; }
  // Told of every status change (the task panel shows it beside its switch).
  std::function<void(const std::string&)> on_status;

 private:
  void build_lists();
  void refresh();
  void set_status(const std::string& text, const std::string& role = "muted");
  void remove(const std::string& name);
  void start_next();
  void add_from_row();
  void choose_folder();

  Ui& ui_;
  tk::Poster poster_;
  std::string base_;
  std::string dialog_;
  std::string status_;
  std::deque<std::string> queue_;
  bool running_ = false;
  // Shared with the worker, which may outlive the window.
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
};

}  // namespace quindle::desk
