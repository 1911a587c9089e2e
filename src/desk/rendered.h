// A rendered reply in the chat view: markdown blocks become runs of text with the
// view's style tags (headings, emphasis, lists with hanging indents, quotes with a
// margin bar, tables on measured tab stops, links) and code blocks with their title
// line and Copy button.
#pragma once

#include "core/base/markdown.h"
#include "desk/textview.h"
#include "desk/ui.h"

#include <functional>
#include <map>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace quindle::desk {

class RenderedText {
 public:
  // `copy_button` returns the script that makes the Copy button of a code block.
  RenderedText(Ui& ui, std::string path, std::function<std::string(const std::string& code)> copy_button);

  // Styles of every tag from the palette and fonts in force (again at a theme switch).
  void apply_theme();

  // Appends the runs of `blocks`. `first` tells that nothing of the message came yet
  // (no line break goes first); it is false afterwards. A `growing` table (the last
  // block of a reply still streaming) reuses one tag instead of a new one per draw.
  void render(std::vector<TextView::Piece>& out, std::span<const markdown::Block> blocks, bool& first,
              bool growing = false);

  // The address of the link at a text index ("current": under the mouse), or "".
  std::string link_at(const std::string& index);

  // Forgets the tags of tables and links (the view was emptied).
  void reset();

 private:
  std::string block_tags(const markdown::Block& block) const;
  std::string span_tags(const markdown::Span& span);
  void add_spans(std::vector<TextView::Piece>& out, const std::vector<markdown::Span>& spans, const std::string& base);
  void add_table(std::vector<TextView::Piece>& out, const markdown::Block& table, const std::string& base,
                 bool growing);
  // Width of a table cell's text in the header font; cells repeat, so widths are kept.
  int cell_width(const std::string& text);

  Ui& ui_;
  std::string path_;
  std::function<std::string(const std::string&)> copy_button_;
  std::map<std::string, int> link_ids_;  // address -> number of its tag "md_href<n>"
  std::vector<std::string> links_;
  std::map<std::string, std::string> table_tags_;  // tab stops -> the tag that sets them
  std::unordered_map<std::string, int> cell_widths_;  // for the fonts in force
};

}  // namespace quindle::desk
