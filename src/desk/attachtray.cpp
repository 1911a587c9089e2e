/*
 * Collects files for the next message and shows them as chips. Paths come from the button or a
 * caller; each file is read on a thread of its own, and the result is posted back, where it joins
 * pending_ and the row is redrawn. The reading itself touches neither pending_ nor loading_, which
 * change only in the posted step and in the tray's own methods. build_button has to run first,
 * because the chips live in the frame it makes.
 */
#include "desk/attachtray.h"

#include "core/base/text.h"
#include "core/engine/attachment_parts.h"
#include "core/state/attachments/store.h"
#include "core/state/config.h"
#include "desk/widgets.h"

#include <thread>

namespace quindle::desk {

namespace {

// Path of the chip at that position in pending_; draw_chips creates it and remove focuses it, so
// both go through here.
std::string chip(std::size_t index) { return w::CHIPS + ".c" + std::to_string(index); }

}  // namespace

AttachmentTray::AttachmentTray(Ui& ui, tk::Poster poster, std::string base, Thumbnails& thumbnails, ChooseFiles choose,
                               Report report)
    : ui_(ui),
      poster_(std::move(poster)),
      base_(std::move(base)),
      thumbnails_(thumbnails),
      choose_(std::move(choose)),
      report_(std::move(report)) {}

void AttachmentTray::build_button() {
  // A glyph of the Basic Multilingual Plane: Tk on Windows draws nothing beyond it.
  ui_.make_flat_button(w::ATTACH, "input", "text",
                       {"-text", "⎘", "-font", ui_.font(14), "-width", 2, "-pady", ui_.px(6),
                        "-command", ui_.tk.command([this] { pick(); })});
  // Packing before the message box gives the button the left edge, so the box must be packed
  // already.
  ui_.pack(w::ATTACH, {"-side", "left", "-padx", ui_.px2(0, 8), "-before", w::INPUT_BOX});
  // Tab follows where it stands, left of the message box: from the box, Send and the
  // task list stay one and two stops away.
  ui_.tk.call({"lower", w::ATTACH, w::INPUT_BOX});
  ui_.hover_tip(w::ATTACH, [this](int, int) { return ui_.t("attach_tip"); });
  ui_.make("frame", w::CHIPS, {"-bd", 0, "-highlightthickness", 0});
  ui_.style(w::CHIPS, {{"-bg", "bg"}});
}

// Chips carry text in the interface language, so they are redrawn; the button's tip looks its text
// up when asked for.
void AttachmentTray::apply_texts() { draw_chips(); }

void AttachmentTray::pick() {
  std::vector<std::string> paths;
  if (choose_) {
    paths = choose_();
  } else {
    paths = ui_.tk.call_list({"tk_getOpenFile", "-multiple", 1, "-parent", ".", "-title", ui_.t("attach_tip")});
  }
  attach_paths(paths);
}

void AttachmentTray::attach_paths(const std::vector<std::string>& paths) {
  attachments::Options options;
  options.lang = ui_.lang;
  // Read again for each batch, so changed PDF settings apply to the next files.
  options.pdf = attachments::pdf_options(config::load_cfg(base_, config::Program::desk));
  for (const std::string& path : paths) {
    // Files still loading take a place too: with one place left and one file loading, the next is
    // refused. The loop goes on, so each refused file is named.
    if (pending_.size() + loading_ >= engine::MAX_ATTACHMENTS_PER_MESSAGE) {
      report_(ui_.t("attach_full") + text::from_path(text::to_path(path).filename()));
      continue;
    }
    // Counted here rather than in the thread, so the next turn of the loop already sees it.
    ++loading_;
    // A photo takes a moment to decode and scale: never on the window's thread.
    std::thread([this, poster = poster_, base = base_, path, options] {
      attachments::Attached attached = attachments::attach_file(text::to_path(base), text::to_path(path), options);
      // Its thumbnail too, so the chip shows it when it appears.
      if (attached.attachment) attachments::ensure_thumbnail(text::to_path(base), *attached.attachment);
      poster.post([this, attached = std::move(attached)] {
        // Lowered before add, so a file is not counted as loading and pending at once.
        --loading_;
        if (attached.attachment) {
          add(*attached.attachment);
        } else {
          report_("[!] " + attached.error);
        }
      });
    }).detach();
  }
}

std::set<std::string> AttachmentTray::pending_hashes() const {
  std::set<std::string> hashes;
  for (const Attachment& a : pending_) hashes.insert(a.sha256);
  return hashes;
}

// Files still loading are not taken: they arrive in the emptied tray and go with a later message.
std::vector<Attachment> AttachmentTray::take() {
  std::vector<Attachment> taken = std::move(pending_);
  pending_.clear();
  draw_chips();
  return taken;
}

void AttachmentTray::add(const Attachment& attachment) {
  pending_.push_back(attachment);
  draw_chips();
}

// An index past the end is ignored. With chips 0 to 2, removing 2 moves the focus to chip 1;
// removing 0 leaves it on the new chip 0.
void AttachmentTray::remove(std::size_t index) {
  if (index >= pending_.size()) return;
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
  draw_chips();
  // The next chip's remove button, else the message box: the keyboard stays in the row.
  ui_.focus(pending_.empty() ? w::INPUT : chip(std::min(index, pending_.size() - 1)) + ".x");
}

// Rebuilds the whole row, because each remove command holds its chip's index and a removal shifts
// the indexes after it.
void AttachmentTray::draw_chips() {
  for (const std::string& child : ui_.tk.call_list({"winfo", "children", w::CHIPS})) ui_.tk.call({"destroy", child});
  if (pending_.empty()) {
    // Out of the layout altogether, so an empty row takes no space above the message box.
    ui_.tk.call({"pack", "forget", w::CHIPS});
    return;
  }
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const std::string frame = chip(i);
    ui_.make("frame", frame, {"-bd", 0, "-highlightthickness", 0, "-padx", ui_.px(6), "-pady", ui_.px(2)});
    ui_.style(frame, {{"-bg", "input"}});
    if (const std::string photo = thumbnails_.photo(pending_[i]); !photo.empty()) {
      ui_.make("label", frame + ".thumb", {"-image", photo, "-bd", 0});
      ui_.style(frame + ".thumb", {{"-bg", "input"}});
      ui_.pack(frame + ".thumb", {"-side", "left", "-padx", ui_.px2(0, 4)});
    }
    ui_.make("label", frame + ".name", {"-text", describe(pending_[i], ui_.lang), "-font", ui_.font(10)});
    ui_.style(frame + ".name", {{"-bg", "input"}, {"-fg", "text"}});
    ui_.pack(frame + ".name", {"-side", "left"});
    ui_.make_flat_button(frame + ".x", "input", "text",
                         {"-text", "×", "-font", ui_.font(10, true), "-takefocus", 1,
                          "-command", ui_.tk.command([this, i] { remove(i); })});
    ui_.pack(frame + ".x", {"-side", "left", "-padx", ui_.px2(4, 0)});
    ui_.bind_key(frame + ".x", "<Delete>", [this, i] { remove(i); });
    ui_.bind_key(frame + ".x", "<BackSpace>", [this, i] { remove(i); });
    ui_.pack(frame, {"-side", "left", "-padx", ui_.px2(0, 6)});
  }
  ui_.pack(w::CHIPS, {"-side", "bottom", "-fill", "x", "-padx", ui_.px(10), "-pady", ui_.px2(0, 6), "-before", w::INPUT_ROW});
}

}  // namespace quindle::desk
