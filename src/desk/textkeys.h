// What people expect of the text areas beyond typing: taking the focus to scroll and
// copy, Ctrl+A, and a right-click menu (also Shift+F10) with the usual commands.
#pragma once

#include "desk/ui.h"

#include <string>

namespace quindle::desk {

// Read-only areas (chat view, trace) offer Copy and Select all; the input box
// also Cut and Paste, undo and redo (Ctrl+Z, Ctrl+Shift+Z), and Tab and Shift+Tab
// move on to the next or previous widget instead of typing a tab.
void add_text_keys(Ui& ui, const std::string& text, bool editable);

// Keys every widget of a kind takes, in every window of the program: Return (and
// the keypad's Enter) presses a focused button as the space bar does, and Ctrl+A
// selects all of an entry field.
void add_class_keys(Ui& ui);

// Gives the focus to the widget after (or before) `from` in the Tab order.
void move_focus(Ui& ui, const std::string& from, bool forward);

// The menu `add_text_keys` gives `text`, for tests.
std::string text_menu_of(const std::string& text);

}  // namespace quindle::desk
