#include "cli/strings.h"

#include <map>

namespace quindle::cli {

namespace {

struct Row {
  const char* zh;
  const char* en;
};

const std::map<std::string_view, Row>& table() {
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
      {"fail_context", {"[error] 对话对模型 %s 来说太长：减半到 %d 个 token 后服务器仍然拒绝。请开始新的对话，或调小 context_tokens。", "[error] The conversation is too long for %s: the server refused it again at half the budget (%d tokens). Start a new conversation, or set a smaller context_tokens."}},
      {"fail_internal", {"[error] 生成过程异常：%s", "[error] 生成过程异常：%s"}},
      {"bye", {"再见", "Goodbye"}},
      {"agent_on", {"[*] Agent 模式：开启", "[*] Agent mode: ON"}},
      {"agent_off", {"[*] Agent 模式：关闭", "[*] Agent mode: OFF"}},
      {"cleared", {"[*] 上下文与召回已清空", "[*] Context and recall cleared"}},
      {"ev_think", {"💭 思考: ", "💭 Thinking: "}},
      {"ev_tool", {"🔧 调用工具: ", "🔧 Tool call: "}},
      {"ev_result", {"↳ [%s]: ", "↳ [%s]: "}},
      {"ev_failed", {"↳ [%s] 失败: ", "↳ [%s] failed: "}},
      {"ev_stopped", {"↳ [%s] 已停止: ", "↳ [%s] stopped: "}},
      {"ev_declined", {"↳ 未运行：你拒绝了 `%s`", "↳ Not run: you declined `%s`"}},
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
      {"header_cmds", {"命令（/help 逐条说明，Tab 可补全）: %s", "Commands (/help explains each, Tab completes): %s"}},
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
      {"nothing_to_retry", {"[!] 本次运行还没有可重来的对话", "[!] No turn of this run to do again"}},
      {"search_usage", {"用法：/search 词语 或 /search \"短语\"", "Usage: /search WORDS or /search \"a phrase\""}},
      {"search_none", {"[*] 没有找到", "[*] No matches"}},
      {"search_count", {"[*] 找到 %d 处；用 /topic 话题名 打开", "[*] %d matches; open one with /topic NAME"}},
      {"topics_list", {"已有话题：", "Topics:"}},
      {"topic_invalid", {"[!] 话题名无效", "[!] Invalid topic name"}},
      {"switched", {"[*] 已切换模型：%s", "[*] Switched model: %s"}},
      {"fs_limit",
       {"[!] 今日 Lumbra 免费额度已用完（%d/%d），明天 0 点自动重置。",
        "[!] Today's Lumbra free quota used up (%d/%d). Resets at 0:00 tomorrow."}},
      {"fs_used", {"[*] 今日 Lumbra 已用 %d/%d 句", "[*] Lumbra used today %d/%d"}},
      {"reset_warn",
       {"\u26a0\ufe0f 即将重置账号 [%s] 的全部本地数据（登录态、额度记录、话题等），此操作不可恢复。",
        "\u26a0\ufe0f This will erase ALL LOCAL data for account [%s] (session, quota, topics, etc.). Irreversible."}},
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
      {"help_title", {"命令：", "Commands:"}},
      {"help_help", {"列出全部命令", "list the commands"}},
      {"help_exit", {"退出", "quit"}},
      {"help_model", {"换模型（不带参数时显示菜单）", "switch model (the menu when none is named)"}},
      {"help_agent", {"开关 Agent 模式（模型可运行命令、读写文件）", "agent mode on/off (the model may run commands, read and write files)"}},
      {"help_clear", {"清空本次对话的上下文与召回", "clear this conversation's context and recall"}},
      {"help_whoami", {"显示登录的账号", "show the signed-in account"}},
      {"help_topic", {"切换到话题（不带参数时显示当前话题）", "switch to a topic (alone: show the current one)"}},
      {"help_topics", {"列出本账号的话题", "list this account's topics"}},
      {"help_recall", {"重新载入当前话题的历史作为上下文", "load the topic's history as context again"}},
      {"help_retry", {"重新运行上一回合（可换一个模型）", "run the last turn again (with another model if named)"}},
      {"help_attach", {"给下一条消息附上文件（文本、图片或 PDF）", "attach files (text, image or PDF) to the next message"}},
      {"help_attachments", {"列出等待发送的附件", "list the files waiting for the next message"}},
      {"help_detach", {"移除第 N 个附件，或全部", "remove attachment N, or all of them"}},
      {"help_edit", {"修改上一条提问后重新发送", "change the last prompt and send it again"}},
      {"help_fork", {"以当前话题的最新对话开一个新话题", "start a new topic from this topic's newest path"}},
      {"help_search", {"在所有话题中搜索（\"短语\" 按原样）", "search every topic (\"a phrase\" as written)"}},
      {"help_export", {"导出当前话题（.md、.json 或 .html；默认 exports/ 下的 .md）",
                       "export the topic (.md, .json or .html; by default a .md in exports/)"}},
      {"help_cloud", {"云端模型：列表、添加、编辑、移除", "cloud models: list, add, edit, remove"}},
      {"help_mcp", {"工具服务器（mcp.json）：状态、收回允许、密钥、启用停用、重新读取",
                    "tool servers (mcp.json): state, revoke grants, secrets, enable/disable, reload"}},
      {"help_lang", {"切换界面语言", "switch the interface language"}},
      {"help_reset", {"删除本账号在本机的全部数据（登录态、额度、话题）",
                      "erase this account's local data (session, quota, topics)"}},
      {"unknown_command", {"[!] 没有命令 %s，/help 可列出全部命令", "[!] unknown command %s, /help lists them"}},
      {"topic_current", {"[*] 当前话题：%s（/topic 名称 切换，/topics 列出）",
                         "[*] Current topic: %s (/topic NAME switches, /topics lists them)"}},
      {"lang_usage", {"用法：/lang zh 或 /lang en", "usage: /lang zh or /lang en"}},
      {"model_unknown", {"[!] 没有模型 %s", "[!] No model %s"}},
      {"agent_hint", {"[*] Agent 模式未开启：/agent 可开启", "[*] agent mode is off: /agent turns it on"}},
      {"oneshot_signin", {"未登录：请先运行 quindle-cli 登录一次，或使用 --token=",
                          "not signed in: run quindle-cli once to sign in, or give --token="}},
      {"oneshot_no_question", {"没有问题：在命令行或标准输入给出问题", "no question: give it on the command line or on standard input"}},
      {"export_done", {"[*] 已导出到：%s", "[*] Exported to: %s"}},
      {"export_exists", {"文件已存在：%s，替换它？(y/N): ", "File exists: %s. Replace it? (y/N): "}},
      {"export_kept", {"[*] 未导出，原文件保留", "[*] Not exported; the file is unchanged"}},
      {"attached", {"[+] 已附加：%s", "[+] Attached: %s"}},
      {"attach_failed", {"[!] %s", "[!] %s"}},
      {"attach_usage", {"[*] 用法：/attach 路径…（含空格的路径请加引号）", "[*] Usage: /attach PATH… (quote paths with spaces)"}},
      {"attach_full", {"[!] 一条消息最多附加 10 个文件，未附加：%s", "[!] A message takes at most 10 attachments; not attached: %s"}},
      {"attach_none", {"[*] 没有待发送的附件", "[*] No attachments waiting"}},
      {"attach_waiting", {"[*] 随下一条消息发送的附件：", "[*] Attachments going with the next message:"}},
      {"detached", {"[-] 已移除：%s", "[-] Removed: %s"}},
      {"detached_all", {"[-] 已移除全部附件", "[-] Removed every attachment"}},
      {"detach_usage", {"[*] 用法：/detach 编号 或 /detach all", "[*] Usage: /detach N or /detach all"}},
      {"attach_stdin", {"标准输入", "standard input"}},
      {"notice", {"[*] %s", "[*] %s"}},
      {"export_no_folder", {"[!] 文件夹不存在：%s", "[!] No such folder: %s"}},
      {"export_failed", {"[!] 无法写入文件：%s", "[!] Cannot write the file: %s"}},
      {"export_format",
       {"[!] 不支持的文件类型：%s（可用 .md、.json、.html）", "[!] Unknown file type: %s (use .md, .json or .html)"}},
  };
  return rows;
}

}  // namespace

std::string format(Lang lang, std::string_view key, std::initializer_list<std::string> args) {
  std::string pattern = tr(lang, key);
  std::string out;
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && (pattern[i + 1] == 's' || pattern[i + 1] == 'd') &&
        next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string tr(Lang lang, std::string_view key) {
  const auto& rows = table();
  const auto it = rows.find(key);
  if (it == rows.end()) return std::string(key);
  return lang == Lang::zh ? it->second.zh : it->second.en;
}

std::string failure_text(Lang lang, const Failure& failure) {
  return failure_words(tr(lang, failure_key(failure)), failure);
}

}  // namespace quindle::cli
