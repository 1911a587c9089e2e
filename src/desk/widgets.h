// Widget paths of the window, fixed so the parts of the workbench (and tests) can
// reach every widget by name.
#pragma once

#include <string>

namespace quindle::desk::w {
// The sign-in screen and MAIN are siblings directly under the toplevel. show_login() and
// show_main() each unpack the other before packing their own, so one shows at a time while the
// hidden one keeps its widgets and their state.
inline const std::string LOGIN = ".login";
inline const std::string LOGIN_BOX = ".login.box";
inline const std::string LOGIN_TITLE = ".login.box.title";
inline const std::string LOGIN_SUB = ".login.box.sub";
inline const std::string LOGIN_HINT = ".login.box.hint";
inline const std::string USER_LABEL = ".login.box.userlabel";
inline const std::string USER_ENTRY = ".login.box.user";
inline const std::string PASS_LABEL = ".login.box.passlabel";
inline const std::string PASS_ENTRY = ".login.box.pass";
inline const std::string LOGIN_ERR = ".login.box.err";
inline const std::string LOGIN_BTN = ".login.box.signin";
inline const std::string LOGIN_LANG = ".login.box.lang";
inline const std::string LINKS = ".login.box.links";
inline const std::string LINK_REGISTER = ".login.box.links.register";
inline const std::string LINK_WEBSITE = ".login.box.links.website";
inline const std::string LINK_SECURITY = ".login.box.links.security";

// The window-wide keys are bound on "." and so fire on the sign-in screen too; their command
// checks that this frame is viewable before it acts.
inline const std::string MAIN = ".main";
inline const std::string TOP = ".main.top";
inline const std::string TOP_TITLE = ".main.top.title";
inline const std::string TOP_LANG = ".main.top.lang";
inline const std::string TOP_HELP = ".main.top.help";
// Its text depends on trace_.shown(), so both toggle_trace() and apply_main_texts() set it.
inline const std::string TOP_TRACE = ".main.top.trace";
inline const std::string TOP_TOOLS = ".main.top.tools";
inline const std::string TOP_LOGOUT = ".main.top.logout";
inline const std::string TOP_SECURITY = ".main.top.security";
inline const std::string TOP_THEME = ".main.top.theme";
// Built but left unpacked; show_main() packs it after TOP unless the session has email_bound set.
// hide_email_prompt() looks for the focus under this path plus a dot, so the banner's buttons must
// stay its children for the focus to move on to INPUT.
inline const std::string BANNER = ".main.banner";
inline const std::string BANNER_TEXT = ".main.banner.text";
inline const std::string BANNER_BIND = ".main.banner.bind";
inline const std::string BANNER_CLOSE = ".main.banner.close";
inline const std::string BODY = ".main.body";
inline const std::string LEFT = ".main.body.left";
inline const std::string NEW_TASK = ".main.body.left.newtask";
inline const std::string LEFT_EMPTY = ".main.body.left.empty";
inline const std::string TASKS_HEAD = ".main.body.left.taskshead";
inline const std::string TASK_LIST = ".main.body.left.tasks";
inline const std::string TASK_MENU = ".main.body.left.tasks.menu";
inline const std::string LEFT_SEP = ".main.body.left.sep";
inline const std::string MODELS_HEAD = ".main.body.left.modelshead";
inline const std::string MODEL_LIST = ".main.body.left.models";
inline const std::string CLOUD_MENU = ".main.body.left.models.menu";
inline const std::string REFRESH = ".main.body.left.refresh";
inline const std::string ADD_CLOUD = ".main.body.left.addcloud";
// fit_width() hides this pane below 1100 pixels at 96 dpi and brings it back on widening only if
// it was the one that hid it.
inline const std::string TRACE = ".main.body.trace";
inline const std::string TRACE_HEAD = ".main.body.trace.head";
inline const std::string TRACE_TITLE = ".main.body.trace.head.title";
inline const std::string TRACE_CLEAR = ".main.body.trace.head.clear";
inline const std::string TRACE_BOX = ".main.body.trace.box";
inline const std::string TRACE_TEXT = ".main.body.trace.box.text";
inline const std::string TRACE_SCROLL = ".main.body.trace.box.scroll";
// This path is also a prefix of CHAT_BOX. cycle_pane() takes the first pane that holds the focus,
// so it must test CHAT_BOX before this one, or the chat would count as the input's pane.
inline const std::string RIGHT = ".main.body.right";
inline const std::string CHAT_BOX = ".main.body.right.chatbox";
// Outside CHAT_BOX, so F6 treats the focus here as being in the input's pane: with the trace
// hidden that is index 2 of 3, and (2 + 1) % 3 = 0 leads to the task list.
inline const std::string FIND_BAR = ".main.body.right.find";
inline const std::string FIND_ENTRY = ".main.body.right.find.entry";
inline const std::string FIND_COUNT = ".main.body.right.find.count";
inline const std::string MESSAGE_BAR = ".main.body.right.chatbox.msgbar";
inline const std::string MESSAGE_MENU = ".main.body.right.chatbox.msgmenu";
inline const std::string MESSAGE_MODELS = ".main.body.right.chatbox.msgmenu.models";
inline const std::string CHAT = ".main.body.right.chatbox.text";
inline const std::string CHAT_SCROLL = ".main.body.right.chatbox.scroll";
inline const std::string BOTTOM = ".main.body.right.bottom";
inline const std::string MODEL_MENU = ".main.body.right.bottom.model";
inline const std::string MODEL_MENU_LIST = ".main.body.right.bottom.model.menu";
inline const std::string AGENT_CHECK = ".main.body.right.bottom.agent";
inline const std::string DOCS_MENU = ".main.body.right.bottom.docs";
inline const std::string DOCS_MENU_LIST = ".main.body.right.bottom.docs.menu";
inline const std::string INPUT_ROW = ".main.body.right.inputrow";
inline const std::string INPUT_BOX = ".main.body.right.inputrow.box";
// The window's keys are bound here again with "; break", which keeps the Text class from acting on
// them and the toplevel's binding from running the command twice.
inline const std::string INPUT = ".main.body.right.inputrow.box.text";
inline const std::string INPUT_SCROLL = ".main.body.right.inputrow.box.scroll";
inline const std::string SEND = ".main.body.right.inputrow.send";
// Escape stops a reply only while this button is viewable.
inline const std::string STOP = ".main.body.right.inputrow.stop";
// The line under the message box: what the turn is doing, and what sends.
inline const std::string STATUS_ROW = ".main.body.right.status";
inline const std::string BUSY = ".main.body.right.status.busy";
inline const std::string SEND_HINT = ".main.body.right.status.hint";
// The attach button and the chips of the files waiting to be sent.
inline const std::string ATTACH = ".main.body.right.inputrow.attach";
inline const std::string CHIPS = ".main.body.right.chips";

// The hover text of shortened names.
inline const std::string TIP = ".tip";

// Tcl variables bound to widgets.
inline const std::string MODEL_VAR = "quindle_model_choice";
// A global Tcl variable name, not a path, so it must be unique in the whole interpreter.
inline const std::string AGENT_VAR = "quindle_agent_mode";
inline const std::string DOCS_VAR = "quindle_documents";
}  // namespace quindle::desk::w
