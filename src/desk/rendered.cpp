/*
 * Turns parsed markdown blocks into pieces of text with Tk tag names, and keeps those tags
 * configured in the text widget at path_. Rendering walks the blocks, works out a base tag list
 * for each, and adds span tags on top; tables also set their tab stops in the widget on the way.
 * Link addresses and table tags are remembered between calls, so a position in the text can be
 * traced back to its address. The theme has to be applied for the fixed tags to have a look, and a
 * reset drops what was remembered together with its tags.
 */
#include "desk/rendered.h"

#include "desk/linkhost.h"

#include <algorithm>

namespace quindle::desk {
namespace {

using markdown::Block;
using markdown::BlockKind;

constexpr int kMaxDepth = 6;    // deeper lists and headings share the last tag
constexpr int kListStep = 20;   // pixels at 96 dpi per list level
constexpr int kColumnGap = 18;  // pixels at 96 dpi between table columns

// Clamping at both ends keeps the name among those apply_theme configures: depth 0 gives "md_li1"
// and depth 9 gives "md_li6".
std::string depth_tag(const char* stem, int depth) {
  return stem + std::to_string(std::clamp(depth, 1, kMaxDepth));
}

}  // namespace

RenderedText::RenderedText(Ui& ui, std::string path, std::function<std::string(const std::string&)> copy_button)
    : ui_(ui), path_(std::move(path)), copy_button_(std::move(copy_button)) {}

void RenderedText::apply_theme() {
  // The cached widths were measured in the font used so far, which may be about to change.
  cell_widths_.clear();
  auto tag = [this](const std::string& name, std::vector<tk::Obj> options) {
    std::vector<tk::Obj> words{path_, "tag", "configure", name};
    words.insert(words.end(), options.begin(), options.end());
    ui_.tk.call(words);
  };
  // Later tags win where styles meet: block tags first, then spans, then headings.
  tag("md_quote", {"-foreground", ui_.colour("muted"), "-lmargin1", ui_.px(12), "-lmargin2", ui_.px(12),
                   "-lmargincolor", ui_.colour("panel")});
  // Before scaling, depth 2 puts an item's first line at 24 and its wrapped lines at 44. The
  // matching md_ind starts at 44 too, so further blocks of an item line up with its text.
  for (int depth = 1; depth <= kMaxDepth; ++depth) {
    const int left = ui_.px(4 + kListStep * (depth - 1));
    const int hanging = ui_.px(4 + kListStep * depth);
    tag(depth_tag("md_li", depth), {"-lmargin1", left, "-lmargin2", hanging});
    tag(depth_tag("md_ind", depth), {"-lmargin1", hanging, "-lmargin2", hanging});
  }
  // Tables never wrap: a wide one runs past the view's edge instead of into other text.
  tag("md_tbl", {"-wrap", "none"});
  tag("md_pre", {"-font", ui_.mono(10)});
  tag("md_rule", {"-foreground", ui_.colour("muted")});
  tag("md_b", {"-font", ui_.font(11, true)});
  tag("md_i", {"-font", ui_.font(11, false, true)});
  // Tk takes the font from a single tag and does not merge two, so bold italic needs a tag of its
  // own.
  tag("md_bi", {"-font", ui_.font(11, true, true)});
  tag("md_code", {"-font", ui_.mono(10), "-background", ui_.colour("panel")});
  tag("md_s", {"-overstrike", 1});
  tag("md_link", {"-foreground", ui_.colour("accent"), "-underline", 1});
  tag("md_linkhost", {"-foreground", ui_.colour("muted")});
  tag("md_th", {"-font", ui_.font(11, true)});
  const int sizes[] = {16, 14, 12};
  for (int level = 1; level <= 3; ++level) {
    tag("md_h" + std::to_string(level), {"-font", ui_.font(sizes[level - 1], true), "-spacing1", ui_.px(6)});
  }
}

// Gives names separated by spaces: a quoted level 5 heading at indent 1 becomes "md_quote md_ind1
// md_h3". An item at indent 0 still gets "md_li1".
std::string RenderedText::block_tags(const Block& block) const {
  std::string tags;
  auto add = [&tags](const std::string& tag) { tags += (tags.empty() ? "" : " ") + tag; };
  if (block.quote > 0) add("md_quote");
  if (block.kind == BlockKind::item) {
    add(depth_tag("md_li", block.indent));
  } else if (block.indent > 0) {
    add(depth_tag("md_ind", block.indent));
  }
  if (block.kind == BlockKind::heading) add("md_h" + std::to_string(std::clamp(block.level, 1, 3)));
  if (block.kind == BlockKind::pre) add("md_pre");
  if (block.kind == BlockKind::rule) add("md_rule");
  return tags;
}

std::string RenderedText::span_tags(const markdown::Span& span) {
  std::string tags;
  auto add = [&tags](const std::string& tag) { tags += (tags.empty() ? "" : " ") + tag; };
  const bool strong = span.style & markdown::strong;
  const bool emphasis = span.style & markdown::emphasis;
  if (strong && emphasis) {
    add("md_bi");
  } else if (strong) {
    add("md_b");
  } else if (emphasis) {
    add("md_i");
  }
  if (span.style & markdown::code) add("md_code");
  if (span.style & markdown::strike) add("md_s");
  if (span.style & markdown::link) {
    // The number stored for an address is its index in links_, which link_at relies on. Addresses
    // a, b, a get 0, 1, 0, so a repeated address shares one tag.
    auto [it, added] = link_ids_.try_emplace(span.href, static_cast<int>(links_.size()));
    if (added) links_.push_back(span.href);
    add("md_link");
    add("md_href" + std::to_string(it->second));
  }
  return tags;
}

void RenderedText::add_spans(std::vector<TextView::Piece>& out, const std::vector<markdown::Span>& spans,
                             const std::string& base) {
  std::string link_text;  // of the link being drawn, over all its spans
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const markdown::Span& span = spans[i];
    const std::string tags = span_tags(span);
    out.push_back({span.text, base.empty() ? tags : tags.empty() ? base : base + " " + tags});
    if (!(span.style & markdown::link)) continue;
    link_text += span.text;
    // A link with mixed styles arrives as several spans. They are joined until the address changes
    // or the link ends, because the check below needs the whole visible text, not a fragment.
    const bool link_goes_on = i + 1 < spans.size() && (spans[i + 1].style & markdown::link) && spans[i + 1].href == span.href;
    if (link_goes_on) continue;
    // Text that reads as one address while the link leads elsewhere: where it leads is shown beside it.
    if (const auto host = deceptive_link_host(link_text, span.href)) {
      // Without an md_href tag this note is not part of the link, and link_at finds no address on
      // it.
      out.push_back({" (\u2192 " + *host + ")", base.empty() ? "md_linkhost" : base + " md_linkhost"});
    }
    link_text.clear();
  }
}

int RenderedText::cell_width(const std::string& text) {
  // One lookup both finds and reserves the entry, so a text is measured once until the cache is
  // cleared. A failed measurement counts as 0.
  const auto [known, added] = cell_widths_.try_emplace(text, 0);
  if (added) {
    // Measured in the bold font so no cell is cut.
    const tk::Result width = ui_.tk.call({"font", "measure", ui_.font(11, true), "-displayof", path_, text});
    known->second = width.ok ? std::atoi(width.value.c_str()) : 0;
  }
  return known->second;
}

void RenderedText::add_table(std::vector<TextView::Piece>& out, const Block& table, const std::string& base,
                             bool growing) {
  // Rows may differ in length; the longest one sets the number of columns.
  std::size_t columns = 0;
  for (const auto& row : table.rows) columns = std::max(columns, row.size());
  // Columns as wide as their widest cell.
  std::vector<int> widths(columns, 0);
  for (const auto& row : table.rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], cell_width(markdown::plain_text(row[c])));
  }
  std::vector<tk::Obj> stops;
  // With no scaling and widths 50 and 30, the columns begin at 8 and 76 (8 + 50 + 18). For the
  // second, the stop is 76 if left, 91 if centred and 106 if right aligned.
  int x = ui_.px(8);
  for (std::size_t c = 0; c < columns; ++c) {
    const markdown::Align align = c < table.align.size() ? table.align[c] : markdown::Align::none;
    if (align == markdown::Align::right) {
      stops.insert(stops.end(), {x + widths[c], "right"});
    } else if (align == markdown::Align::center) {
      stops.insert(stops.end(), {x + widths[c] / 2, "center"});
    } else {
      stops.insert(stops.end(), {x, "left"});
    }
    x += widths[c] + ui_.px(kColumnGap);
  }
  // Tables with the same stops share one tag: Tk slows down with every tag it holds.
  std::string key;
  for (const tk::Obj& stop : stops) key += stop.str() + " ";
  // A growing table's widths can change with each render, so it reconfigures one reserved tag
  // instead of leaving a new one behind for every set of stops.
  std::string own = "md_tbl_growing";
  bool fresh = growing;
  if (!growing) {
    // The number comes from the size before insertion, so the first layout is "md_tbl1" and the
    // next different one "md_tbl2". Entries go only in reset, all at once, which keeps the names
    // unique.
    const auto [known, added] = table_tags_.try_emplace(key, "md_tbl" + std::to_string(table_tags_.size() + 1));
    own = known->second;
    fresh = added;
  }
  if (fresh) {
    ui_.tk.call({path_, "tag", "configure", own, "-tabs", tk::Obj::list(stops)});
    ui_.tk.call({path_, "tag", "raise", own});
  }
  const std::string tags = (base.empty() ? "" : base + " ") + "md_tbl " + own;
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    if (r > 0) out.push_back({"\n", tags});
    for (const markdown::Cell& cell : table.rows[r]) {
      // A tab precedes the first cell too, so each cell lines up on the stop of its own column.
      out.push_back({"\t", tags});
      add_spans(out, cell, r == 0 ? tags + " md_th" : tags);
    }
  }
}

void RenderedText::render(std::vector<TextView::Piece>& out, std::span<const Block> blocks, bool& first,
                          bool growing) {
  const std::string code_title = ui_.t("code_title");
  for (const Block& block : blocks) {
    // The separator goes before a block, so the text never ends in a stray line break. The caller
    // holds `first`, which lets several calls continue one text.
    if (!first) out.push_back({block.spaced ? "\n\n" : "\n", ""});
    first = false;
    const std::string base = block_tags(block);
    switch (block.kind) {
      case BlockKind::paragraph:
      case BlockKind::heading:
        add_spans(out, block.spans, base);
        break;
      case BlockKind::item:
        out.push_back({block.marker + " ", base});
        add_spans(out, block.spans, base);
        break;
      case BlockKind::rule:
        out.push_back({std::string(), ""});
        // The line character takes three bytes in UTF-8, hence 90 bytes for 30 of them.
        out.back().text.reserve(30 * 3);
        for (int i = 0; i < 30; ++i) out.back().text += "\u2500";
        out.back().tag = base;
        break;
      case BlockKind::pre:
        out.push_back({block.text, base});
        break;
      case BlockKind::table:
        // Only the last block can still be growing; tables before it are complete and use the
        // shared tags. The address comparison needs the loop to go by reference.
        add_table(out, block, base, growing && &block == &blocks.back());
        break;
      case BlockKind::code:
        // Code blocks leave out the base tags, so quote and list margins do not apply to them.
        out.push_back({"\u25af " + (block.language.empty() ? code_title : block.language) + "\n", "code_title"});
        out.push_back({block.text + "\n", "code"});
        // The button gets the bare code, without the line break added for display.
        out.push_back({"", "", copy_button_(block.text)});
        break;
    }
  }
}

std::string RenderedText::link_at(const std::string& index) {
  for (const std::string& tag : ui_.tk.call_list({path_, "tag", "names", index})) {
    if (!tag.starts_with("md_href")) continue;
    // Skips the seven characters of "md_href" to read the index.
    const std::size_t id = static_cast<std::size_t>(std::atoi(tag.c_str() + 7));
    if (id < links_.size()) return links_[id];
  }
  return "";
}

void RenderedText::reset() {
  // The tags go first, since their names come from the containers cleared below. Deleting a tag
  // also takes it off any text left in the widget; numbering restarts at 0, and old text would
  // otherwise lead to a new address.
  for (const auto& [stops, tag] : table_tags_) ui_.tk.call({path_, "tag", "delete", tag});
  for (std::size_t i = 0; i < links_.size(); ++i) ui_.tk.call({path_, "tag", "delete", "md_href" + std::to_string(i)});
  table_tags_.clear();
  cell_widths_.clear();
  link_ids_.clear();
  links_.clear();
}

}  // namespace quindle::desk
