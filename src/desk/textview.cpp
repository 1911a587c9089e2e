#include "desk/textview.h"

#include "core/base/text.h"
#include "desk/draw_budget.h"

#include <algorithm>

namespace quindle::desk {
namespace {

// Tk lays a logical line out as a whole on every change near its end, so cost grows
// with the square of its length; a folded 100 KB line shows at once.
constexpr std::size_t FOLD_SOFT = 1000;
constexpr std::size_t FOLD_HARD = 2000;
constexpr auto SCROLL_EVERY = std::chrono::milliseconds(30);
const std::string FILL_MARK = "tv_fill";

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

TextView::TextView(Ui& ui, std::string path)
    : ui_(ui), path_(std::move(path)), folder_(FOLD_SOFT, FOLD_HARD), fill_folder_(FOLD_SOFT, FOLD_HARD) {}

TextView::~TextView() {
  if (!on_map_.empty()) ui_.tk.forget_command(on_map_);
}

void TextView::write(const std::vector<Piece>& pieces) {
  if (pieces.empty()) return;
  ui_.tk.configure(path_, {"-state", "normal"});
  insert(pieces, "end", folder_);
  ui_.tk.configure(path_, {"-state", "disabled"});
}

void TextView::write_parts(std::vector<Part> parts) {
  // From the end back: what is drawn at once.
  std::deque<std::vector<Piece>> shown;
  std::size_t bytes = 0;
  std::size_t first_shown = parts.size();
  while (first_shown > 0 && bytes < draw_budget::SHOWN_AT_ONCE) {
    std::vector<Piece> pieces;
    parts[--first_shown](pieces);
    for (const Piece& piece : pieces) bytes += piece.text.size() + 1;
    shown.push_front(std::move(pieces));
  }
  std::vector<Piece> now;
  for (auto& pieces : shown) {
    now.insert(now.end(), std::make_move_iterator(pieces.begin()), std::make_move_iterator(pieces.end()));
  }
  if (first_shown == 0) {
    write(now);
    return;
  }
  // One fill at a time: an earlier one is completed first.
  finish_fill();
  ui_.tk.call({path_, "mark", "set", FILL_MARK, "end-1c"});
  ui_.tk.call({path_, "mark", "gravity", FILL_MARK, "left"});
  fill_folder_ = folder_;
  folder_.reset();  // the parts shown start on a line of their own
  write(now);
  // From now on what goes in at the mark goes before what was just shown.
  ui_.tk.call({path_, "mark", "gravity", FILL_MARK, "right"});
  fill_.assign(std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.begin() + first_shown));
  fill_later();
}

void TextView::fill_later() {
  ui_.later(0, [this, seq = fill_seq_] {
    if (seq == fill_seq_) fill_some();
  });
}

void TextView::fill_some() {
  const auto start = std::chrono::steady_clock::now();
  ui_.tk.configure(path_, {"-state", "normal"});
  while (!fill_.empty() && std::chrono::steady_clock::now() - start < draw_budget::TURN_TIME) {
    std::vector<Piece> pieces;
    fill_.front()(pieces);
    fill_.pop_front();
    insert(pieces, FILL_MARK, fill_folder_);
  }
  ui_.tk.configure(path_, {"-state", "disabled"});
  if (fill_.empty()) {
    ui_.tk.call({path_, "mark", "unset", FILL_MARK});
    return;
  }
  fill_later();
}

void TextView::finish_fill() {
  while (!fill_.empty()) fill_some();
  ++fill_seq_;
}

void TextView::insert(const std::vector<Piece>& pieces, const std::string& index, LineFolder& folder) {
  std::vector<tk::Obj> words{path_, "insert", index};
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
        ui_.tk.call({path_, "window", "create", index, "-create", piece.make_window});
      } else {
        const tk::Result made = ui_.tk.call({path_, "image", "create", index, "-image", piece.image});
        // An embedded image takes no tags of its own: they are added by its name.
        for (std::size_t at = 0; at < piece.tag.size();) {
          const std::size_t space = std::min(piece.tag.find(' ', at), piece.tag.size());
          if (space > at) ui_.tk.call({path_, "tag", "add", piece.tag.substr(at, space - at), made.value});
          at = space + 1;
        }
      }
      folder.count_one();
      continue;
    }
    // Neighbouring pieces with the same tag become one run.
    if (piece.tag != tag) add_run();
    tag = piece.tag;
    // Text from servers and tools shows what it holds; nothing in it reorders the line.
    text += folder.fold(quindle::text::visible_controls(piece.text));
  }
  add_run();
  flush();
}

void TextView::clear() {
  fill_.clear();
  ++fill_seq_;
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

void TextView::replace(const std::string& from, const std::string& to, const std::string& text,
                       const std::string& tag) {
  const std::string start = ui_.tk.call({path_, "index", from}).value;
  const std::string end = ui_.tk.call({path_, "index", to}).value;
  std::vector<std::string> at_start, at_end;
  for (const std::string& mark : ui_.tk.call_list({path_, "mark", "names"})) {
    const std::string index = ui_.tk.call({path_, "index", mark}).value;
    if (index == start) at_start.push_back(mark);
    if (index == end) at_end.push_back(mark);
  }
  ui_.tk.configure(path_, {"-state", "normal"});
  ui_.tk.call({path_, "replace", start, end, text, tag});
  ui_.tk.configure(path_, {"-state", "disabled"});
  const std::string new_end = ui_.tk.call({path_, "index", start + " + " + std::to_string(text::length(text)) + " chars"}).value;
  for (const std::string& mark : at_start) ui_.tk.call({path_, "mark", "set", mark, start});
  for (const std::string& mark : at_end) ui_.tk.call({path_, "mark", "set", mark, new_end});
}

void TextView::scroll_to_end() {
  last_scroll_ = std::chrono::steady_clock::now();
  // "yview moveto" rather than "see": see walks every display line of a long line.
  if (ui_.tk.call({"winfo", "ismapped", path_}).value == "1") {
    ui_.tk.call({path_, "yview", "moveto", 1.0});
    return;
  }
  // A task shown while its screen is still to come (at sign-in) opens at its end too.
  if (on_map_.empty()) {
    on_map_ = ui_.tk.command([this] {
      if (!end_on_map_) return;
      end_on_map_ = false;
      ui_.tk.call({path_, "yview", "moveto", 1.0});
    });
  }
  end_on_map_ = true;
  ui_.tk.call({"bind", path_, "<Map>", on_map_});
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
