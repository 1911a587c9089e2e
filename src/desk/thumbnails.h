// Small pictures of image attachments as Tk photos, one per stored picture. The
// thumbnail file is made on a worker from the copy kept for sending and kept beside
// it, so the window never decodes a large picture and reads each one once.
#pragma once

#include "core/base/attachment.h"
#include "desk/tk/tk.h"
#include "desk/ui.h"

#include <set>
#include <string>

namespace quindle::desk {

class Thumbnails {
 public:
  Thumbnails(Ui& ui, tk::Poster poster, std::string base);

  // The photo of an image attachment: filled now when its thumbnail is on disk, else
  // once a worker has made it (a widget showing it grows then). Empty for other kinds
  // and for pictures that have none (a WEBP).
  std::string photo(const Attachment& attachment);

 private:
  void fill(const std::string& photo, const std::string& file);

  Ui& ui_;
  tk::Poster poster_;
  std::string base_;
  std::set<std::string> photos_;
};

}  // namespace quindle::desk
