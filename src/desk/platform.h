// What differs between desktops: the system colour scheme and language, font
// families, the shell the help describes and opening web pages. Each difference
// lives behind one small function here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindle::desk::platform {

// "light" when the desktop says apps use a light scheme, "dark" otherwise,
// including whenever the preference cannot be read. Read anew on every call.
std::string get_system_theme();

// The palette name for a desktop colour-scheme value such as "'prefer-light'".
std::string theme_from_color_scheme(std::string_view value);

// The interface language the user's system asks for: "zh" for a Chinese locale,
// "en" for every other one and whenever none is set.
std::string system_language();

// The language of a locale name such as "zh_CN.UTF-8", "zh-Hant-TW" or "C".
std::string language_from_locale(std::string_view locale);

// The string-table key of the help page for this system: its shell, its commands
// and the files a model folder holds here.
const char* help_text_key();

struct FontFamilies {
  std::string ui;    // labels, buttons, chat text
  std::string mono;  // code blocks and tool output
};

// The first family of each candidate list that is installed; the list's last
// entry when none is (Tk then substitutes its own default).
FontFamilies choose_fonts(const std::vector<std::string>& installed);

// The symbols the trace sets before a turn's prompt, reasoning, output and tool calls.
struct TraceMarkers {
  const char* prompt;
  const char* thinking;
  const char* output;
  const char* tool_call;
};
const TraceMarkers& trace_markers();

// Whether Tk's classic scroll bar is drawn in the colours it is given. On Windows it
// is the system's own control, white inside a dark window, and themed ones stand in.
bool classic_scrollbar_takes_colours();

// A part of the screen, in pixels.
struct Area {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
// The part of the screen windows may take (without the task bar), where the system
// says; nullopt elsewhere (X11 window managers keep windows off their panels).
std::optional<Area> work_area();

// Opens a web address in the user's default browser without a shell; the address
// is passed as one argument. False when no opener could be started.
bool open_url(const std::string& url);

// Opens a document (a source of an answer) in the system's viewer for its type. A file
// the system would run rather than show (a program, a script, a launcher) is not
// opened: its folder is, so nothing from a document folder starts by a click.
bool open_document(const std::string& file);

// Whether the system would run the file instead of showing it, by its name.
bool runs_when_opened(const std::string& file);

// Runs a program (no shell) and returns its standard output, or nullopt when it
// cannot start, fails or outlasts `timeout_ms` (it is then killed).
std::optional<std::string> run_capture(const std::vector<std::string>& argv, int timeout_ms);

}  // namespace quindle::desk::platform
