#include "desk/platform.h"

#include "core/base/text.h"
#include "core/platform/wintext.h"

#include <windows.h>
#include <shellapi.h>

namespace quindle::desk::platform {

std::string get_system_theme() {
  DWORD light = 0;
  DWORD size = sizeof light;
  const LSTATUS status =
      ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                     L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
  return status == ERROR_SUCCESS && light != 0 ? "light" : "dark";
}

std::string system_language() {
  // The language Windows shows its own menus in, which the user chose.
  return PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_CHINESE ? "zh" : "en";
}

const char* help_text_key() { return "help_text"; }

const TraceMarkers& trace_markers() {
  // Tk 8.6 on Windows draws a character beyond the Basic Multilingual Plane as its two
  // UTF-16 halves (two boxes), so the markers here are symbols inside that plane, which
  // Segoe UI Symbol draws as one glyph each.
  static const TraceMarkers markers{"\u263A", "\u2726", "\u270E", "\u2692"};
  return markers;
}

bool classic_scrollbar_takes_colours() { return false; }

std::optional<Area> work_area() {
  RECT rect{};
  if (::SystemParametersInfoW(SPI_GETWORKAREA, 0, &rect, 0) == FALSE) return std::nullopt;
  return Area{rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

bool open_url(const std::string& url) {
  // The shell would just as well start a program named like this; only web
  // addresses go to it.
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  const std::wstring wide = wintext::widen(url);
  const HINSTANCE result = ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // Values above 32 mean success.
  return reinterpret_cast<INT_PTR>(result) > 32;
}

bool open_document(const std::string& file) {
  const std::string target =
      runs_when_opened(file) ? text::from_path(text::to_path(file).parent_path()) : file;
  const std::wstring wide = wintext::widen(target);
  const HINSTANCE result = ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return reinterpret_cast<INT_PTR>(result) > 32;
}

}  // namespace quindle::desk::platform
