/*
 * Writes a conversation to a Markdown, JSON or HTML file, with the format picked from the file's
 * extension. write() does the checks, then renders through to_markdown(), to_json() or to_html()
 * and replaces the target. Markdown puts attachments in a folder beside the file, HTML embeds
 * pictures as data URLs, and JSON dumps the stored record instead of the messages.
 * topic_conversation() builds a conversation by parsing a topic's transcript files.
 * copy_attachments() and to_markdown() both derive the exported names, so exported_names() must
 * give them the same answer or links would miss their files.
 */
#include "core/state/exporter.h"

#include "core/base/attachment.h"
#include "core/base/digest.h"
#include "core/base/markdown.h"
#include "core/base/text.h"
#include "core/base/timestamp.h"
#include "core/platform/fileio.h"
#include "core/state/attachments/store.h"
#include "core/state/history.h"

#include <md4c-html.h>

#include <algorithm>
#include <map>
#include <set>

namespace quindle::exporter {
namespace {

namespace fs = std::filesystem;

// Members that could carry a credential never leave in an export, whatever the store holds.
bool secret_member(const std::string& key) {
  // A substring test on the lower-cased name, so access_token and Authorization go, and so does a
  // count such as max_tokens.
  const std::string lowered = text::to_lower(key);
  for (const char* word : {"token", "api_key", "apikey", "password", "secret", "authorization"}) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

// Copies recursively, and a dropped member takes its whole subtree along. Array elements have no
// name, so they stay and only members inside them are dropped.
json without_secrets(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (const auto& [key, member] : value.items()) {
      if (!secret_member(key)) out[key] = without_secrets(member);
    }
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const json& element : value) out.push_back(without_secrets(element));
    return out;
  }
  return value;
}

std::string role_title(const std::string& role) {
  if (role == "user") return "You";
  if (role == "assistant") return "Assistant";
  if (role == "tool") return "Tool";
  if (role == "sys" || role == "system") return "System";
  if (role == "ask") return "Assistant asks";
  return role;
}

std::string fenced(std::string_view info, std::string_view body) {
  const std::string fence = markdown::fence_for(body);
  std::string out = fence + std::string(info) + "\n" + std::string(body);
  // The closing fence must start its own line. An empty body needs no extra newline, since the
  // info line already ends with one.
  if (!out.ends_with('\n')) out += '\n';
  return out + fence + "\n";
}

std::string arguments_text(const json& call) {
  const json* arguments = jsonutil::get_member(call, "arguments");
  if (arguments == nullptr) return "{}";
  if (arguments->is_string()) return arguments->get<std::string>();
  return jsonutil::dump_file(*arguments);
}

std::string heading_line(const ChatMessage& message) {
  std::string line = role_title(message_role(message));
  const std::string ts = jsonutil::get_string(message, "ts");
  const std::string model = jsonutil::get_string(message, "model");
  if (!ts.empty()) line += " \u00b7 " + ts;
  if (!model.empty()) line += " \u00b7 " + model;
  return line;
}

// Going character by character keeps the ampersands it writes from being escaped again. The single
// quote is left alone, so attributes built from the result must use double quotes.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
  return out;
}

bool allowed_link(std::string_view href) {
  const std::string lowered = text::to_lower(href);
  return lowered.starts_with("http://") || lowered.starts_with("https://") || lowered.starts_with("mailto:");
}

// md4c's page fragment made safe to open: links to other schemes lose their address,
// and images, which a browser would fetch, become their text and address.
std::string tame_html(std::string html) {
  // Works through the fragment tag by tag, with at marking the first character not yet copied, so
  // text between tags goes through unchanged. Ending a tag at the next > holds because md4c writes
  // that character in encoded form inside attribute values.
  std::string out;
  out.reserve(html.size());
  std::size_t at = 0;
  for (std::size_t tag = html.find('<'); tag != std::string::npos; tag = html.find('<', at)) {
    out.append(html, at, tag - at);
    const std::size_t end = html.find('>', tag);
    if (end == std::string::npos) {
      at = tag;
      break;
    }
    const std::string_view element(html.data() + tag, end + 1 - tag);
    auto attribute = [&element](std::string_view name) -> std::string {
      // The leading space keeps a name from matching the tail of a longer one, as src would in
      // data-src.
      const std::string key = " " + std::string(name) + "=\"";
      const std::size_t from = element.find(key);
      if (from == std::string_view::npos) return "";
      const std::size_t value = from + key.size();
      const std::size_t close = element.find('"', value);
      return std::string(element.substr(value, close == std::string_view::npos ? 0 : close - value));
    };
    if (element.starts_with("<a ")) {
      const std::string href = attribute("href");
      // The value is still encoded as md4c wrote it, so it goes back without escape_html(), which
      // would encode its ampersands twice. Other attributes such as title are dropped. The closing
      // tag passes through the last branch, so a link without an address still has both its tags.
      out += allowed_link(href) ? "<a href=\"" + href + "\">" : "<a>";
    } else if (element.starts_with("<img ")) {
      const std::string alt = attribute("alt");
      const std::string src = attribute("src");
      out += "<span class=\"img\">" + alt + (alt.empty() ? "" : " ") + "(" + src + ")</span>";
    } else {
      out.append(element);
    }
    at = end + 1;
  }
  out.append(html, at, std::string::npos);
  return out;
}

std::string markdown_html(std::string_view text) {
  std::string html;
  // md4c hands the page over in pieces, which the callback appends to html through the user
  // pointer. MD_FLAG_NOHTML makes HTML in the message come out as escaped text, so the tags
  // tame_html() sees are md4c's own.
  md_html(
      text.data(), static_cast<MD_SIZE>(text.size()),
      [](const MD_CHAR* piece, MD_SIZE size, void* out) { static_cast<std::string*>(out)->append(piece, size); },
      &html,
      MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS | MD_FLAG_PERMISSIVEAUTOLINKS | MD_FLAG_NOHTML, 0);
  return tame_html(std::move(html));
}

constexpr const char* kStyle =
    "body{font-family:system-ui,'Segoe UI',sans-serif;max-width:52em;margin:2em auto;padding:0 1em;"
    "line-height:1.5;color:#1d1f23;background:#fff}"
    "h1{font-size:1.5em}section{border-top:1px solid #dde;padding:.5em 0}"
    "section h2{font-size:1em;color:#556;margin:.3em 0}section.user h2{color:#2a5db0}"
    "pre{background:#f2f3f5;padding:.6em;overflow:auto}code{font-family:Consolas,monospace}"
    "table{border-collapse:collapse}th,td{border:1px solid #ccd;padding:.2em .5em}"
    "blockquote{border-left:3px solid #ccd;margin-left:0;padding-left:1em;color:#445}"
    "details{margin:.4em 0}summary{cursor:pointer;color:#7a4b00}.reasoning{color:#667;font-style:italic}"
    "figure{margin:.5em 0}figure img{max-width:100%}figcaption,ul.files{color:#556;font-size:.9em}";

// A transcript records a message's attachments as its last lines: they leave the
// text and become the message's attachments.
std::vector<Attachment> take_attachment_lines(std::string& content) {
  std::vector<Attachment> found;
  // Reads from the last line upwards and stops at the first that is no attachment, so a similar
  // line earlier in the text stays. Inserting at the front restores the written order.
  while (!content.empty()) {
    const std::size_t start = content.rfind('\n');
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    std::optional<Attachment> attachment = attachments::from_transcript_line(std::string_view(content).substr(from));
    if (!attachment) break;
    found.insert(found.begin(), std::move(*attachment));
    // Removes the newline before the line as well, so the line above becomes the last. When there
    // is no newline the content ends up empty and the loop stops.
    content.erase(start == std::string::npos ? 0 : start);
  }
  return found;
}

// Each .txt file that can be read is one session, made of blocks: a role tag on its own line, the
// content, and a closing tag on its own line. Messages go to two places: sessions keeps them by
// file for JSON, and conversation.messages joins them for the other formats. A block that does not
// parse ends its file, and what was read before it is kept.
Conversation read_transcripts(const fs::path& dir, const std::string& topic, const std::string& model) {
  Conversation conversation;
  conversation.title = topic;
  conversation.model = model;
  json sessions = json::array();
  for (const std::string& name : fileio::sorted_entries(dir)) {
    if (!name.ends_with(".txt")) continue;
    const std::optional<std::string> bytes = fileio::read_all(dir / text::to_path(name), 64u << 20);
    if (!bytes) continue;
    const std::string stored = fileio::from_line_ends(*bytes);
    json messages = json::array();
    std::size_t at = 0;
    while (at < stored.size() && stored[at] == '<') {
      const std::size_t eol = stored.find('\n', at);
      if (eol == std::string::npos || stored[eol - 1] != '>') break;
      // With a bracket at both ends of the line, eol - at is at least 2, so the length cannot go
      // below zero. For a header with the role user at 0, eol is 6 and substr(1, 4) gives user.
      const std::string role = stored.substr(at + 1, eol - at - 2);
      const std::string close = "\n</" + role + ">\n";
      // The search starts at the header's own newline, because the closing tag is sought with a
      // newline before it: for an empty message end equals eol and the content is empty.
      const std::size_t end = stored.find(close, eol);
      if (end == std::string::npos) break;
      std::string content = end > eol ? stored.substr(eol + 1, end - eol - 1) : "";
      const std::vector<Attachment> attachments = take_attachment_lines(content);
      json recorded = {{"role", role}, {"content", content}};
      set_message_attachments(recorded, attachments);
      messages.push_back(recorded);
      // System messages stay in the session record, and so in the JSON, but are not shown in
      // Markdown or HTML. The move must come after the copy made above.
      if (role != "system") conversation.messages.push_back(std::move(recorded));
      at = end + close.size();
      while (at < stored.size() && stored[at] == '\n') ++at;
    }
    std::string started;
    // The name is taken to start with eight date digits, a separator and six time digits; the
    // separator at index 8 is not copied. A name under 15 characters leaves started empty.
    if (name.size() >= 15) {
      started = name.substr(0, 4) + "-" + name.substr(4, 2) + "-" + name.substr(6, 2) + " " + name.substr(9, 2) +
                ":" + name.substr(11, 2) + ":" + name.substr(13, 2);
    }
    sessions.push_back({{"file", name}, {"started", started}, {"messages", std::move(messages)}});
  }
  conversation.stored = {{"topic", topic}, {"model", model}, {"sessions", std::move(sessions)}};
  return conversation;
}

}  // namespace

// The extension alone, in either letter case, picks the format; nullopt makes write() return
// unknown_format.
std::optional<Format> format_of(const fs::path& file) {
  const std::string extension = text::to_lower(text::from_path(file.extension()));
  if (extension == ".md" || extension == ".markdown") return Format::markdown;
  if (extension == ".json") return Format::json;
  if (extension == ".html" || extension == ".htm") return Format::html;
  return std::nullopt;
}

namespace {

// The tool calls kept with a reply (its "tools"); a record that cannot be read is
// named as such.
struct KeptCall {
  std::string summary;    // tool, what it acted on, how it ended
  std::string arguments;  // in full
  std::string result;
};

std::vector<KeptCall> kept_calls(const ChatMessage& message) {
  std::vector<KeptCall> calls;
  const json* tools = jsonutil::get_member(message, "tools");
  if (tools == nullptr || !tools->is_array()) return calls;
  for (const json& stored : *tools) {
    const std::optional<ToolRecord> record = ToolRecord::from_json(stored);
    if (!record) {
      calls.push_back({"(a tool record that cannot be read)", "", ""});
      continue;
    }
    calls.push_back({record->tool + " " + tool_subject(record->arguments) + " \u2014 " +
                         std::string(ending_name(record->ending)),
                     jsonutil::dump_file(record->arguments), record->result});
  }
  return calls;
}

// What a page says of an attachment beside its name.
std::string attachment_note(const Attachment& a) {
  return kind_name(a.kind) + (a.size > 0 ? " \u00b7 " + size_text(a.size) : "");
}

std::string media_type_for(const fs::path& file) {
  const std::string extension = text::to_lower(text::from_path(file.extension()));
  if (extension == ".png") return "image/png";
  if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
  if (extension == ".gif") return "image/gif";
  if (extension == ".webp") return "image/webp";
  return "application/octet-stream";
}

// The picture a page shows: the copy made for sending (small, already re-encoded),
// else the stored file. A console transcript does not name the copy: it is looked for.
fs::path picture_file(const fs::path& folder, const Attachment& a) {
  std::error_code ec;
  // A recorded copy is returned without looking on disk; if it cannot be read, html_attachments()
  // lists the attachment by name.
  if (!a.send.empty()) return folder / text::to_path(a.send);
  for (const char* extension : {"jpg", "png", "webp"}) {
    const fs::path candidate = folder / text::to_path(a.sha256 + ".send." + extension);
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return folder / text::to_path(a.file_name());
}

// Largest stored file an export reads back.
constexpr std::uintmax_t kMaxStoredBytes = 64u << 20;

// The names the attachments of a Markdown export get in its folder, by stored file:
// the given name made safe for any file system, the stored extension, and a number
// when two different files share a name. Only files still stored are listed.
std::map<std::string, std::string> exported_names(const Conversation& conversation) {
  std::map<std::string, std::string> names;
  if (conversation.attachments.empty()) return names;
  std::set<std::string> taken;
  for (const ChatMessage& message : conversation.messages) {
    for (const Attachment& a : message_attachments(message)) {
      std::error_code ec;
      // Keyed by stored file name, so an attachment that appears in several messages is copied
      // once and linked under one name.
      if (names.contains(a.file_name()) ||
          !fs::is_regular_file(conversation.attachments / text::to_path(a.file_name()), ec)) {
        continue;
      }
      const std::string stem = history::safe_topic(text::from_path(text::to_path(a.name).stem()));
      std::string name = stem + "." + a.ext;
      // Names are compared in lower case because some file systems ignore it. Where safe_topic()
      // keeps the stems, three different files named plan.pdf, Plan.pdf and plan.pdf become
      // plan.pdf, Plan-2.pdf and plan-3.pdf.
      for (int n = 2; taken.contains(text::to_lower(name)); ++n) name = stem + "-" + std::to_string(n) + "." + a.ext;
      taken.insert(text::to_lower(name));
      names.emplace(a.file_name(), name);
    }
  }
  return names;
}

// Characters that would end or shape a link's text.
std::string markdown_label(std::string_view name) {
  std::string out;
  for (char c : name) {
    // A backslash takes away the character's Markdown meaning: a_b.txt becomes a\_b.txt.
    if (std::string_view("\\[]*_`<>").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string markdown_attachments(const ChatMessage& message,
                                  const std::map<std::string, std::string>& names, const std::string& folder) {
  std::string out;
  for (const Attachment& a : message_attachments(message)) {
    const auto exported = names.find(a.file_name());
    const std::string label = markdown_label(a.name);
    // An attachment with no exported file is named without a link. In the links below, the angle
    // brackets allow spaces in the path.
    if (exported == names.end() || folder.empty()) {
      out += "- " + label + " \u00b7 " + attachment_note(a) + "\n";
    } else if (a.kind == AttachmentKind::image) {
      out += "- ![" + label + "](<" + folder + "/" + exported->second + ">)\n";
    } else {
      out += "- [" + label + "](<" + folder + "/" + exported->second + ">) \u00b7 " + attachment_note(a) + "\n";
    }
  }
  // The blank line ends the list, so the next block stands apart from its last item.
  return out.empty() ? out : out + "\n";
}

std::string html_attachments(const Conversation& conversation, const ChatMessage& message) {
  std::string pictures, files;
  for (const Attachment& a : message_attachments(message)) {
    const std::string caption = escape_html(a.name) + " \u00b7 " + escape_html(attachment_note(a));
    if (a.kind == AttachmentKind::image && !conversation.attachments.empty()) {
      const fs::path picture = picture_file(conversation.attachments, a);
      // A picture that can be read goes into the page as base64, so the page needs no files beside
      // it. If reading fails, control falls through and the attachment joins the list of files.
      if (const auto bytes = fileio::read_all(picture, kMaxStoredBytes)) {
        pictures += "<figure><img alt=\"" + escape_html(a.name) + "\" src=\"data:" + media_type_for(picture) +
                    ";base64," + digest::base64(*bytes) + "\"><figcaption>" + caption + "</figcaption></figure>\n";
        continue;
      }
    }
    files += "<li>" + caption + "</li>\n";
  }
  return pictures + (files.empty() ? "" : "<ul class=\"files\">\n" + files + "</ul>\n");
}

}  // namespace

// Used both for creating the folder and for the links to it, so the two agree: notes.md gives
// notes_files when safe_topic() keeps the stem.
std::string files_folder_for(const fs::path& file) {
  return history::safe_topic(text::from_path(file.stem())) + "_files";
}

std::string to_markdown(const Conversation& conversation, const Options& options, const std::string& files_folder) {
  const std::map<std::string, std::string> names =
      files_folder.empty() ? std::map<std::string, std::string>{} : exported_names(conversation);
  std::string out = "# " + conversation.title + "\n\n";
  if (!conversation.model.empty()) out += "Model: " + conversation.model + "\n\n";
  for (const ChatMessage& message : conversation.messages) {
    out += "## " + heading_line(message) + "\n\n";
    const std::string reasoning = jsonutil::get_string(message, "reasoning");
    if (options.reasoning && !reasoning.empty()) out += fenced("reasoning", reasoning) + "\n";
    for (const KeptCall& call : kept_calls(message)) {
      // The blank line after the summary lets Markdown resume inside the HTML block, so the fences
      // are read as fences. The summary is HTML and is escaped; the fenced text is not, since a
      // code block shows it literally.
      out += "<details><summary>" + escape_html(call.summary) + "</summary>\n\n" + fenced("json", call.arguments) +
             "\n" + fenced("text", call.result) + "\n</details>\n\n";
    }
    if (message_role(message) == "tool") {
      out += fenced("tool-result " + jsonutil::get_string(message, "name"), message_content(message)) + "\n";
    } else if (const std::string content = message_content(message); !content.empty()) {
      // Message text is already Markdown and goes in as it stands. Both endings leave a blank line
      // before the next block.
      out += content + (content.ends_with('\n') ? "\n" : "\n\n");
    }
    out += markdown_attachments(message, names, files_folder);
    if (const json* calls = jsonutil::get_member(message, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const json& call : *calls) {
        out += fenced("tool-call " + jsonutil::get_string(call, "name", "?"), arguments_text(call)) + "\n";
      }
    }
  }
  return out;
}

// Text from the conversation enters the page through escape_html() or markdown_html(), and new
// fields must do the same, since the pieces around them are literal markup. Reasoning is left out
// unless the options ask for it, while kept tool calls are folded into details elements.
std::string to_html(const Conversation& conversation, const Options& options) {
  std::string out = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                    escape_html(conversation.title) + "</title>\n<style>" + kStyle + "</style>\n</head>\n<body>\n<h1>" +
                    escape_html(conversation.title) + "</h1>\n";
  if (!conversation.model.empty()) out += "<p>Model: " + escape_html(conversation.model) + "</p>\n";
  for (const ChatMessage& message : conversation.messages) {
    const std::string role = message_role(message);
    out += "<section class=\"" + escape_html(role) + "\">\n<h2>" + escape_html(heading_line(message)) + "</h2>\n";
    const std::string reasoning = jsonutil::get_string(message, "reasoning");
    if (options.reasoning && !reasoning.empty()) {
      out += "<details class=\"reasoning\"><summary>Reasoning</summary>\n" + markdown_html(reasoning) + "</details>\n";
    }
    for (const KeptCall& call : kept_calls(message)) {
      out += "<details class=\"tool\"><summary>" + escape_html(call.summary) + "</summary>\n<pre><code>" +
             escape_html(call.arguments) + "</code></pre>\n<pre><code>" + escape_html(call.result) +
             "</code></pre>\n</details>\n";
    }
    if (role == "tool") {
      out += "<details><summary>Tool result: " + escape_html(jsonutil::get_string(message, "name")) +
             "</summary>\n<pre><code>" + escape_html(message_content(message)) + "</code></pre>\n</details>\n";
    } else {
      out += markdown_html(message_content(message));
    }
    out += html_attachments(conversation, message);
    if (const json* calls = jsonutil::get_member(message, "tool_calls"); calls != nullptr && calls->is_array()) {
      for (const json& call : *calls) {
        out += "<details><summary>Tool call: " + escape_html(jsonutil::get_string(call, "name", "?")) +
               "</summary>\n<pre><code>" + escape_html(arguments_text(call)) + "</code></pre>\n</details>\n";
      }
    }
    out += "</section>\n";
  }
  return out + "</body>\n</html>\n";
}

// Works on stored, not on messages: for a transcript that brings in the system messages, split by
// session, and Options has no effect here.
std::string to_json(const Conversation& conversation) { return jsonutil::dump_file(without_secrets(conversation.stored)) + "\n"; }

namespace {

// Copies the stored attachments into the folder beside a Markdown export, each whole.
bool copy_attachments(const fs::path& file, const Conversation& conversation) {
  const std::map<std::string, std::string> names = exported_names(conversation);
  // Returns before the folder is made, so an export without stored attachments leaves no empty
  // folder behind.
  if (names.empty()) return true;
  const fs::path folder = (file.has_parent_path() ? file.parent_path() : fs::path(".")) / text::to_path(files_folder_for(file));
  std::error_code ec;
  // The error code is not looked at here: a folder that could not be made shows up as a failed
  // replace_file() below.
  fs::create_directories(folder, ec);
  for (const auto& [stored, exported] : names) {
    const auto bytes = fileio::read_all(conversation.attachments / text::to_path(stored), kMaxStoredBytes);
    if (!bytes || !fileio::replace_file(folder / text::to_path(exported), *bytes)) return false;
  }
  return true;
}

}  // namespace

// The checks run before anything is written, so unknown_format, no_folder and exists leave the
// disk as it was.
Outcome write(const fs::path& file, const Conversation& conversation, bool replace, const Options& options) {
  const std::optional<Format> format = format_of(file);
  if (!format) return Outcome::unknown_format;
  std::error_code ec;
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (!fs::is_directory(folder, ec)) return Outcome::no_folder;
  if (fs::exists(file, ec) && !replace) return Outcome::exists;
  std::string content;
  switch (*format) {
    case Format::markdown:
      // Attachments go first, so the Markdown file is not written when its link targets could not
      // be copied.
      if (!copy_attachments(file, conversation)) return Outcome::failed;
      content = to_markdown(conversation, options, files_folder_for(file));
      break;
    case Format::json: content = to_json(conversation); break;
    case Format::html: content = to_html(conversation, options); break;
  }
  return fileio::replace_text_file(file, content) ? Outcome::written : Outcome::failed;
}

std::string default_file_name(const std::string& name, std::chrono::system_clock::time_point when) {
  // The time, down to the second, tells exports of one topic apart; the fixed text stands in when
  // formatting gives no value.
  return history::safe_topic(name) + "-" + timestamp::format_local("%Y%m%d_%H%M%S", when).value_or("19700101_000000") +
         ".md";
}

Conversation topic_conversation(const fs::path& root, const std::string& topic, const std::string& model) {
  // safe_topic() gives both the folder and the title, so the heading of the export shows the
  // folder's form of the name and not the topic as passed in.
  return read_transcripts(root / text::to_path(history::safe_topic(topic)),
                          history::safe_topic(topic), model);
}

}  // namespace quindle::exporter
