// The files waiting to go with the next message: the attach button beside the
// message box, the system's file dialog, and a row of chips above the box (name,
// size, a thumbnail for a picture, a remove button reachable with Tab and removed
// with Delete).
#pragma once

#include "core/base/attachment.h"
#include "desk/thumbnails.h"
#include "desk/tk/tk.h"
#include "desk/ui.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace quindle::desk {

class AttachmentTray {
 public:
  // The files a user picked; empty: the system's file dialog is asked.
  using ChooseFiles = std::function<std::vector<std::string>()>;
  // A refusal to show the user.
  using Report = std::function<void(const std::string& message)>;

  AttachmentTray(Ui& ui, tk::Poster poster, std::string base, Thumbnails& thumbnails, ChooseFiles choose,
                 Report report);

  // The attach button, packed at the left of w::INPUT_ROW.
  void build_button();
  void apply_texts();

  // Opens the file dialog and attaches what is chosen.
  void pick();
  // Reads and stores the files on a worker; chips appear as each is ready.
  void attach_paths(const std::vector<std::string>& paths);

  const std::vector<Attachment>& pending() const { return pending_; }
  std::set<std::string> pending_hashes() const;
  // The attachments for the message being sent; the tray is empty afterwards.
  std::vector<Attachment> take();

 private:
  void add(const Attachment& attachment);
  void remove(std::size_t index);
  void draw_chips();

  Ui& ui_;
  tk::Poster poster_;
  std::string base_;
  Thumbnails& thumbnails_;
  ChooseFiles choose_;
  Report report_;
  std::vector<Attachment> pending_;
  // Files being read: counted with the pending ones against the per-message limit.
  std::size_t loading_ = 0;
};

}  // namespace quindle::desk
