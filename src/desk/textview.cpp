#include "desk/textview.h"

#include <algorithm>

namespace quindle::desk {
namespace {

// Tk lays a logical line out as a whole on every change near its end, so cost grows
// with the square of its length; a folded 100 KB line shows at once.
constexpr std::size_t FOLD_SOFT = 1000;
constexpr std::size_t FOLD_HARD = 2000;
constexpr auto SCROLL_EVERY = std::chrono::milliseconds(30);

bool starts_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }

}  // namespace

std::string LineFolder::fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (starts_character(c) && run_ >= hard_) {
      out += '\n';
      run_ = 0;
    }
    out += c;
    if (c == '\n') {
      run_ = 0;
    } else if (starts_character(c)) {
      ++run_;
      if (c == ' ' && run_ >= soft_) {
        out += '\n';
        run_ = 0;
      }
    }
  }
  return out;
}

TextView::TextView(Ui& ui, std::string path) : ui_(ui), path_(std::move(path)), folder_(FOLD_SOFT, FOLD_HARD) {}

void TextView::write(const std::vector<Piece>& pieces) {
  if (pieces.empty()) return;
  ui_.tk.configure(path_, {"-state", "normal"});
  std::vector<tk::Obj> words{path_, "insert", "end"};
  auto flush = [&] {
    if (words.size() > 3) ui_.tk.call(words);
    words.resize(3, "");
  };
  std::string text;
  std::string tag;
  auto add_run = [&] {
    if (text.empty()) return;
    words.emplace_back(text);
    words.emplace_back(tag);
    text.clear();
  };
  for (const Piece& piece : pieces) {
    if (!piece.make_window.empty() || !piece.image.empty()) {
      add_run();
      flush();
      if (piece.image.empty()) {
        ui_.tk.call({path_, "window", "create", "end", "-create", piece.make_window});
      } else {
        ui_.tk.call({path_, "image", "create", "end", "-image", piece.image});
      }
      folder_.count_one();
      continue;
    }
    // Neighbouring pieces with the same tag become one run.
    if (piece.tag != tag) add_run();
    tag = piece.tag;
    text += folder_.fold(piece.text);
  }
  add_run();
  flush();
  ui_.tk.configure(path_, {"-state", "disabled"});
}

void TextView::clear() {
  ui_.tk.configure(path_, {"-state", "normal"});
  ui_.tk.call({path_, "delete", "1.0", "end"});
  ui_.tk.configure(path_, {"-state", "disabled"});
  folder_.reset();
}

void TextView::erase_from(const std::string& index) {
  ui_.tk.configure(path_, {"-state", "normal"});
  ui_.tk.call({path_, "delete", index, "end"});
  ui_.tk.configure(path_, {"-state", "disabled"});
}

void TextView::insert_at(const std::string& index, const std::string& text, const std::string& tag) {
  ui_.tk.configure(path_, {"-state", "normal"});
  ui_.tk.call({path_, "insert", index, text, tag});
  ui_.tk.configure(path_, {"-state", "disabled"});
}

void TextView::scroll_to_end() {
  last_scroll_ = std::chrono::steady_clock::now();
  // "yview moveto" rather than "see": see walks every display line of a long line.
  if (ui_.tk.call({"winfo", "ismapped", path_}).value == "1") ui_.tk.call({path_, "yview", "moveto", 1.0});
}

void TextView::scroll_soon() {
  if (scroll_due_) return;
  const auto since = std::chrono::steady_clock::now() - last_scroll_;
  if (since >= SCROLL_EVERY) {
    scroll_to_end();
    return;
  }
  scroll_due_ = true;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(SCROLL_EVERY - since).count();
  ui_.later(static_cast<int>(wait) + 1, [this] {
    scroll_due_ = false;
    scroll_to_end();
  });
}

}  // namespace quindle::desk
