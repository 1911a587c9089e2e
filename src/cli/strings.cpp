/*
 * Looks up the console's Chinese and English texts by key and fills in their placeholders. One
 * table, built on first use and not changed afterwards, lies behind all three public functions:
 * `tr` picks a row's text for the language, `format` takes that text and puts the arguments into
 * it, and `failure_text` takes it and leaves the filling to `failure_words`. No lookup reports an
 * error. A key without a row comes back as its own text and then passes through the same steps as
 * a real pattern, so a mistyped key shows up on the screen and not as a failure.
 */
#include "cli/strings.h"

#include <map>

namespace quindle::cli {

namespace {

// One key's text in both languages. Each row must give both: a missing second text would leave
// `en` null, and `tr` builds a `std::string` from the pointer, which is undefined for null. A line
// that reads the same in both languages, such as `first_run_title`, is therefore written out
// twice. The pointers refer to string literals, which live as long as the program, so copying a
// row or holding a reference to one raises no question of ownership.
struct Row {
  // The two texts of a row must hold their placeholders in the same order, because `format`
  // matches arguments by position and knows nothing of their meaning. In `topic_set` the topic's
  // name comes first and the character count second in both languages; a translation that turned
  // them round would print the count where the name belongs, with no error from the compiler or at
  // run time.
  const char* zh;
  const char* en;
};

// Hands out the table by reference, so a lookup copies no rows. The map is local to the function
// and not a global, which means it exists by the time of the first lookup even if that comes from
// the initialiser of a static object in another source file. Since C++11 the first call is also
// guarded against several threads entering at once, and later calls read a map that is const.
const std::map<std::string_view, Row>& table() {
  // The keys are views of string literals, so they stay valid for the whole run; a key made from a
  // temporary string would dangle. The map keeps one row per key: a key entered twice still
  // compiles, one of its rows is dropped silently, and its text can then never be shown. Look for
  // an existing key before adding a row. The order of the rows here has no effect on lookups, as
  // the map sorts by key.
  static const std::map<std::string_view, Row> rows = {
      {"prompt", {"你> ", "you> "}},
      // A failed turn's words: the key is the failure's (`failure_key`); the detail
      // is the server's or the system's own text.
      {"fail_config", {"[error] %s", "[error] %s"}},
      {"fail_network", {"[error] %s", "[error] %s"}},
      {"fail_http_busy", {"⚠️ 服务器出现波动，请稍后再试（也可切换其他模型）", "⚠️ The server is unsteady, please try again later (or switch to another model)"}},
      {"fail_http_rate", {"⚠️ 请求过于频繁，请稍后再试", "⚠️ Too many requests, please try again later"}},
      {"fail_http_key", {"⚠️ 密钥无效或无权限，请检查 API Key 配置", "⚠️ The key is invalid or not allowed, please check the API key setting"}},
      {"fail_http_request", {"⚠️ 请求格式有误（可能是该模型不支持当前功能），请换一个模型试试", "⚠️ The request was refused as malformed (the model may not support this feature), please try another model"}},
      {"fail_http", {"⚠️ 请求失败（%d）：%s", "⚠️ Request failed (%d): %s"}},
      {"fail_stream", {"[error] %s", "[error] %s"}},
      {"fail_bad_response", {"[error] %s", "[error] %s"}},
      {"fail_not_json", {"[error] 响应解析失败：%s", "[error] The answer could not be read: %s"}},
      {"fail_external", {"ERR: %s", "ERR: %s"}},
      {"fail_too_long", {"[error] %s", "[error] %s"}},
      {"fail_internal", {"[error] 生成过程异常：%s", "[error] 生成过程异常：%s"}},
      {"bye", {"再见", "Goodbye"}},
      {"agent_on", {"[*] Agent 模式：开启", "[*] Agent mode: ON"}},
      {"agent_off", {"[*] Agent 模式：关闭", "[*] Agent mode: OFF"}},
      {"cleared", {"[*] 上下文与召回已清空", "[*] Context and recall cleared"}},
      {"ev_think", {"💭 思考: ", "💭 Thinking: "}},
      {"ev_tool", {"🔧 调用工具: ", "🔧 Tool call: "}},
      {"ev_result", {"↳ [%s]: ", "↳ [%s]: "}},
      {"ev_out", {"💬 ", "💬 "}},
      {"mcp_progress", {"\n⏳ [%s] 进度 %s", "\n⏳ [%s] progress %s"}},
      {"mcp_consent", {"\n[工具服务器] %s\n[y] 允许一次  [a] 本话题内允许此工具  [其他] 拒绝> ",
                       "\n[tool server] %s\n[y] allow once  [a] allow this tool for this topic  [other] refuse> "}},
      {"mcp_none", {"[*] 没有配置工具服务器（%s）", "[*] No tool servers configured (%s)"}},
      {"mcp_server", {"[*] %s: %s%s", "[*] %s: %s%s"}},
      {"mcp_tools", {"      工具: %s", "      tools: %s"}},
      {"mcp_log", {"      日志: %s", "      log: %s"}},
      {"mcp_grants", {"[*] 本话题已允许: %s", "[*] Allowed in this topic: %s"}},
      {"mcp_no_grants", {"[*] 本话题没有已允许的工具", "[*] No tools allowed in this topic"}},
      {"mcp_revoked", {"[*] 已收回 %s 项允许", "[*] %s grant(s) taken back"}},
      {"mcp_secret_prompt", {"%s 的值（不回显）: ", "Value of %s (not shown): "}},
      {"mcp_secret_saved", {"[*] 已保存密钥 %s", "[*] Secret %s stored"}},
      {"mcp_secret_memory", {"[*] 已保存密钥 %s（仅本次运行，没有可用的凭据存储）",
                             "[*] Secret %s kept for this run only (no credential store)"}},
      {"mcp_secret_bad", {"[!] 密钥名只能含字母、数字、_ - .", "[!] A secret name has only letters, digits, _ - ."}},
      {"mcp_usage", {"用法: /mcp | /mcp revoke [工具] | /mcp secret 名称 | /mcp enable|disable 服务器 | /mcp reload",
                     "usage: /mcp | /mcp revoke [tool] | /mcp secret NAME | /mcp enable|disable SERVER | /mcp reload"}},
      {"mcp_enabled", {"[*] 已启用工具服务器 %s", "[*] Tool server %s enabled"}},
      {"mcp_disabled", {"[*] 已停用工具服务器 %s", "[*] Tool server %s disabled"}},
      {"state_disabled", {"已停用", "disabled"}},
      {"state_idle", {"未启动（首次 Agent 回合时启动）", "not started (starts at the first agent turn)"}},
      {"state_starting", {"启动中", "starting"}},
      {"state_running", {"运行中", "running"}},
      {"state_failed", {"失败", "failed"}},
      {"lang_set", {"[*] 界面语言已设为：%s", "[*] Interface language set to: %s"}},
      {"login_title", {"=== Quindle 登录（harnel 全家桶账号）===", "=== Quindle sign in (harnel account) ==="}},
      {"user_prompt", {"用户名: ", "Username: "}},
      {"pass_prompt", {"密码: ", "Password: "}},
      {"resumed", {"[*] 已使用保存的登录状态：%s", "[*] Resumed saved session: %s"}},
      {"expired", {"[!] 保存的登录已失效，请重新输入", "[!] Saved session expired, please sign in again"}},
      {"token_fail", {"[!] token 登录失败：%s", "[!] token sign-in failed: %s"}},
      {"login_fail", {"[!] %s", "[!] %s"}},
      {"models_title", {"\n可用模型：", "\nAvailable models:"}},
      {"model_line", {"  [%d] %s  (%s)", "  [%d] %s  (%s)"}},
      {"model_input", {"选择模型编号 [0]: ", "Select model number [0]: "}},
      {"model_invalid", {"[!] 无效输入，请输入数字", "[!] Invalid input, enter a number"}},
      {"header_logged", {"已登录: %s", "Signed in: %s"}},
      {"header_model", {"当前模型: %s", "Current model: %s"}},
      {"header_cmds",
       {"命令: /exit 退出  /model 换模型  /agent 开关Agent  /clear 清屏  /whoami 账号  /topic 切话题  /recall 召回  "
        "/topics 列表  /reset-account-data 重置",
        "Commands: /exit quit  /model switch  /agent toggle  /clear clear  /whoami who  /topic topic  /recall "
        "recall  /topics list  /reset-account-data reset"}},
      {"header_safety",
       {"[安全] Agent 模式下删/改文件会先征求同意；输入 /agent 手动开关，程序不自动退出。",
        "[Safety] In Agent mode, file changes ask consent; type /agent to toggle, program won't auto-exit."}},
      {"header_email", {"[!] 账号未绑定邮箱，建议前往 %s 绑定", "[!] Account has no email bound. Bind at %s"}},
      {"err_empty", {"用户名或密码不能为空", "Username or password cannot be empty"}},
      {"err_bad", {"用户名或密码错误", "Incorrect username or password"}},
      {"err_banned", {"账号已被封禁", "Account banned"}},
      {"err_net", {"网络错误，请检查网络连接", "Network error, check your connection"}},
      {"err_frozen", {"账号已被冻结，请前往 harnel 安全中心解冻：%s", "Account frozen. Go to harnel Security Center: %s"}},
      {"first_run_title", {"=== 首次运行 / First run ===", "=== 首次运行 / First run ==="}},
      {"lang_choose", {"请选择界面语言 / Choose interface language:", "请选择界面语言 / Choose interface language:"}},
      {"lang_zh", {"  1) 中文", "  1) 中文"}},
      {"lang_en", {"  2) English", "  2) English"}},
      {"lang_input", {"输入 1 或 2 / Enter 1 or 2: ", "输入 1 或 2 / Enter 1 or 2: "}},
      {"lang_invalid", {"[!] 无效，请输入 1 或 2", "[!] 无效，请输入 1 或 2"}},
      {"topic_set",
       {"[*] 已切换到话题：%s（已载入该话题历史 %d 字作为上下文）",
        "[*] Switched to topic: %s (loaded %d chars of history as context)"}},
      {"topic_empty", {"[*] 话题 %s 暂无历史记录", "[*] Topic %s has no history yet"}},
      {"recall_loaded", {"[*] 已召回话题 %s 的历史 %d 字作为上下文", "[*] Recalled topic %s history (%d chars) as context"}},
      {"topics_none", {"[*] 暂无任何话题记录", "[*] No topics recorded yet"}},
      {"topics_list", {"已有话题：", "Topics:"}},
      {"topic_invalid", {"[!] 话题名无效", "[!] Invalid topic name"}},
      {"switched", {"[*] 已切换模型：%s", "[*] Switched model: %s"}},
      {"fs_limit",
       {"[!] 今日 Lumbra 免费额度已用完（%d/%d），明天 0 点自动重置。",
        "[!] Today's Lumbra free quota used up (%d/%d). Resets at 0:00 tomorrow."}},
      {"fs_used", {"[*] 今日 Lumbra 已用 %d/%d 句", "[*] Lumbra used today %d/%d"}},
      {"reset_warn",
       {"\u26a0\ufe0f 即将重置账号 [%s] 的全部本地数据（登录态、额度记录等），此操作不可恢复。",
        "\u26a0\ufe0f This will erase ALL LOCAL data for account [%s] (session, quota, etc.). Irreversible."}},
      {"reset_confirm",
       {"确认重置？输入 yes 继续（其他任意键取消）: ", "Confirm reset? Type yes to continue (anything else cancels): "}},
      {"reset_verify", {"请输入账号名 [%s] 以完成重置: ", "Type the account name [%s] to finalize reset: "}},
      {"reset_cancel", {"[*] 已取消重置", "[*] Reset cancelled"}},
      {"reset_mismatch", {"[!] 账号名不符，已取消重置", "[!] Account name mismatch, reset cancelled"}},
      {"reset_done",
       {"\u2705 已重置账号 [%s] 的全部本地数据，程序将退出，请重新启动并登录。",
        "\u2705 All local data for account [%s] erased. The program will exit. Please restart and sign in."}},
      {"interrupted", {"[*] 已中断本轮对话", "[*] Turn interrupted"}},
      {"consent_notice_command",
       {"[安全] 模型请求执行删除/破坏性命令：", "[Safety] The model asks to run a deleting or destructive command:"}},
      {"consent_notice_powershell",
       {"[安全] 模型请求执行删除/破坏性 PowerShell：",
        "[Safety] The model asks to run a deleting or destructive PowerShell script:"}},
      {"consent_notice_overwrite",
       {"[安全] 模型请求覆盖已存在文件（原内容将丢失）：",
        "[Safety] The model asks to overwrite an existing file (its content will be lost):"}},
      {"consent_command", {"确认执行吗？此操作可能删除数据\n\n命令：\n%s", "Run it? This may delete data\n\nCommand:\n%s"}},
      {"consent_powershell", {"确认执行吗？此操作可能删除数据\n\n脚本：\n%s", "Run it? This may delete data\n\nScript:\n%s"}},
      {"consent_overwrite",
       {"确认覆盖吗？原文件内容将丢失\n\n文件：\n%s", "Overwrite it? The file's content will be lost\n\nFile:\n%s"}},
      {"consent_prompt", {"[安全] %s (y/N): ", "[Safety] %s (y/N): "}},
      {"whoami", {"账号: %s | 邮箱: %s", "Account: %s | Email: %s"}},
      {"cloud_title", {"云端模型：", "Cloud models:"}},
      {"cloud_line", {"  [%s] %s  %s  %s", "  [%s] %s  %s  %s"}},
      {"cloud_none", {"[*] 暂无云端模型，用 /cloud add 添加", "[*] No cloud models yet; add one with /cloud add"}},
      {"cloud_usage",
       {"用法：/cloud（列表）  /cloud add  /cloud edit 编号  /cloud remove 编号",
        "Usage: /cloud (list)  /cloud add  /cloud edit N  /cloud remove N"}},
      {"cloud_no_such", {"[!] 没有编号为 %s 的云端模型，/cloud 可查看列表", "[!] No cloud model numbered %s; /cloud lists them"}},
      {"cloud_name", {"名称", "Name"}},
      {"cloud_url", {"接口地址 base_url", "Base URL"}},
      {"cloud_key", {"API Key（本地服务可留空）", "API key (blank for a local server)"}},
      {"cloud_model", {"模型名", "Model"}},
      {"cloud_ask", {"%s: ", "%s: "}},
      {"cloud_ask_keep", {"%s [%s]: ", "%s [%s]: "}},
      {"cloud_key_saved", {"已保存；回车保留，输入 - 清除", "saved; Enter keeps it, - clears it"}},
      {"cloud_issue", {"[!] %s：%s", "[!] %s: %s"}},
      {"cloud_need_name", {"请填写名称", "enter a name"}},
      {"cloud_name_taken", {"已有同名的云端模型", "a cloud model has this name"}},
      {"cloud_need_url", {"请填写接口地址", "enter the base URL"}},
      {"cloud_bad_url", {"须以 http:// 或 https:// 开头，后接主机名", "must be http:// or https:// and a host"}},
      {"cloud_too_long", {"太长：最多 %s 个字符", "too long: at most %s characters"}},
      {"cloud_added", {"[*] 已添加云端模型：%s（/model 可切换）", "[*] Cloud model added: %s (/model switches)"}},
      {"cloud_saved", {"[*] 已保存云端模型：%s", "[*] Cloud model saved: %s"}},
      {"cloud_remove_confirm",
       {"移除云端模型 %s 及其保存的 API Key？(y/N): ", "Remove cloud model %s and its stored API key? (y/N): "}},
      {"cloud_removed", {"[*] 已移除云端模型：%s", "[*] Cloud model removed: %s"}},
      {"cloud_cancel", {"[*] 已取消，未作更改", "[*] Cancelled, nothing changed"}},
      {"code_title", {"代码", "code"}},
      {"export_done", {"[*] 已导出到：%s", "[*] Exported to: %s"}},
      {"export_exists", {"文件已存在：%s，替换它？(y/N): ", "File exists: %s. Replace it? (y/N): "}},
      {"export_kept", {"[*] 未导出，原文件保留", "[*] Not exported; the file is unchanged"}},
      {"export_no_folder", {"[!] 文件夹不存在：%s", "[!] No such folder: %s"}},
      {"export_failed", {"[!] 无法写入文件：%s", "[!] Cannot write the file: %s"}},
      {"docs_usage",
       {"用法: /docs | /docs add 名称 文件夹 | /docs on 名称 | /docs off | /docs update [名称] | /docs remove 名称",
        "usage: /docs | /docs add NAME FOLDER | /docs on NAME | /docs off | /docs update [NAME] | /docs remove NAME"}},
      {"docs_empty", {"[*] 还没有文档集（/docs add 名称 文件夹）", "[*] No document collections yet (/docs add NAME FOLDER)"}},
      {"docs_line", {"[*] %s: %s 个文件, %s 段, %s 个跳过, %s", "[*] %s: %s files, %s chunks, %s skipped, %s"}},
      {"docs_on_mark", {"（本话题已开启）", " (on for this topic)"}},
      {"docs_state_ready", {"更新于 %s", "updated %s"}},
      {"docs_state_never", {"尚未索引", "not indexed yet"}},
      {"docs_state_partial", {"索引未完成（下次更新时继续）", "indexing unfinished (the next update resumes)"}},
      {"docs_embeddings", {"      向量: %s @ %s", "      embeddings: %s at %s"}},
      {"docs_no_folder", {"[!] 文件夹不存在或无法读取：%s", "[!] Folder does not exist or cannot be read: %s"}},
      {"docs_save_failed", {"[!] 无法保存 docs.json", "[!] Cannot save docs.json"}},
      {"docs_added", {"[*] 已把 %s 加入文档集 %s", "[*] Added %s to the collection %s"}},
      {"docs_unknown", {"[!] 没有名为 %s 的文档集", "[!] No collection named %s"}},
      {"docs_on", {"[*] 文档集 %s 已对话题 %s 开启：每次提问都会检索它", "[*] Collection %s is on for topic %s: every question searches it"}},
      {"docs_off", {"[*] 已关闭本话题的文档集", "[*] Documents off for this topic"}},
      {"docs_none_on", {"[*] 本话题没有开启文档集", "[*] No collection is on for this topic"}},
      {"docs_removed", {"[*] 已移除文档集 %s（文件本身未动）", "[*] Collection %s removed (the files themselves are untouched)"}},
      {"docs_progress", {"[索引] %s: %s/%s 个文件", "[indexing] %s: %s/%s files"}},
      {"docs_updated", {"[*] %s 已更新：%s 个文件，新读 %s，改名 %s，移除 %s，跳过 %s",
                        "[*] %s is up to date: %s files, %s read, %s renamed, %s removed, %s skipped"}},
      {"docs_cancelled", {"[*] %s 的索引已中断，下次更新时继续", "[*] Indexing %s interrupted; the next update resumes"}},
      {"docs_update_failed", {"[!] 索引失败：%s", "[!] Indexing failed: %s"}},
      {"docs_vectors_failed", {"[!] 向量服务不可用（%s），仅用全文检索", "[!] Embeddings server unavailable (%s); full-text search only"}},
      {"docs_rebuilt", {"[!] 索引文件已损坏（%s），正在从文件夹重建", "[!] The index file is damaged (%s); rebuilding it from the folders"}},
      {"docs_locked", {"[!] 索引正被另一个 Quindle 使用（%s），请稍后再试", "[!] The index is in use by another Quindle (%s); try again later"}},
      {"docs_open_failed", {"[!] 无法打开索引：%s", "[!] Cannot open the index: %s"}},
      {"docs_searched", {"[文档] 检索 %s：采用 %s 段（命中 %s），%s ms", "[docs] searched %s: %s chunks used (%s found), %s ms"}},
      {"docs_search_failed", {"[!] 无法检索 %s：%s", "[!] Cannot search %s: %s"}},
      {"docs_embeddings_down", {"[!] 向量服务不可用（%s），本回合仅用全文检索", "[!] Embeddings server unavailable (%s); this turn uses full-text search only"}},
      {"docs_sources", {"来源：", "Sources:"}},
      {"export_format",
       {"[!] 不支持的文件类型：%s（可用 .md、.json、.html）", "[!] Unknown file type: %s (use .md, .json or .html)"}},
  };
  return rows;
}

}  // namespace

// Walks the pattern once and copies it to the result, putting the next argument in place of each
// marker. For `topic_set` in English with "notes" and "120" the result is "[*] Switched to topic:
// notes (loaded 120 chars of history as context)". Numbers must be turned into strings by the
// caller, so `%s` and `%d` behave alike and a mismatch between them does no harm. Too few
// arguments leave the remaining markers in the text as they are; surplus arguments are ignored.
// For a key without a row the pattern is the key itself, and arguments usually vanish.
std::string format(Lang lang, std::string_view key, std::initializer_list<std::string> args) {
  std::string pattern = tr(lang, key);
  std::string out;
  auto next = args.begin();
  // The scan goes byte by byte, which is sound for the Chinese texts too: in UTF-8 the bytes of a
  // multi-byte character are all 0x80 or above, so none of them can be mistaken for a percent sign
  // or for the letter after it.
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // The length test comes before the look at the following byte, so a percent sign at the very
    // end is copied as plain text. There is no printf syntax beyond the two markers: widths and
    // precisions such as `%5d` are copied unchanged, and a doubled percent sign is not an escape.
    // In "%%s" the first sign is copied and the other still forms a marker, so with the argument
    // "7" the result is "%7".
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd') &&
        next != args.end()) {
      // The argument goes straight to the output, and only the pattern is scanned. A file name or
      // server message that itself contains "%s" is therefore shown literally and cannot use up
      // the argument meant for a later marker.
      out += *next++;
      // Steps over the marker's letter; the loop's own increment steps over the percent sign.
      // Without this the "s" or "d" would follow every inserted value.
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Finds the row by exact, case-sensitive match and returns a copy of its text, markers included.
// Use it directly for texts without markers, such as `bye`, and go through `format` where a value
// has to be put in. The key need not be null-terminated, since the map compares views, and it need
// not outlive the call.
std::string tr(Lang lang, std::string_view key) {
  const auto& rows = table();
  const auto it = rows.find(key);
  // Copies the key into a new string, because the view may refer to storage that ends with the
  // caller's expression. An empty key has no row either and gives an empty text.
  if (it == rows.end()) return std::string(key);
  // Any language other than `Lang::zh` gets the English text, so a language added to the enum
  // would show English here until `Row` and this choice are extended.
  return lang == Lang::zh ? it->second.zh : it->second.en;
}

// Joins three steps: `failure_key` names the row for this kind of failure, `tr` fetches its
// pattern in the language, and `failure_words` receives that pattern together with the failure.
// `format` is not involved, so its rules on missing or surplus arguments say nothing about these
// texts. A new key from `failure_key` needs a row in the table; until it has one, the bare key is
// what `failure_words` gets as its pattern.
std::string failure_text(Lang lang, const Failure& failure) {
  return failure_words(tr(lang, failure_key(failure)), failure);
}

}  // namespace quindle::cli
