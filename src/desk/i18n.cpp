/*
 * Gives the window its words in Chinese or English. Two fixed tables, I18N and MORE, map a key to
 * both texts; t() searches them in that order and picks the text for the language, falling back to
 * the key itself. failure_text() builds on that lookup: it gets a failure's key, fetches the words
 * and passes them on with the failure. tool_ending_key() stops at the key, which still has to go
 * through t(). fill_counts() works on a text already fetched and puts numbers in place of its %d
 * marks. The tables are constant and the functions keep no state, so calls need no order.
 */
#include "desk/i18n.h"

namespace quindle::desk::i18n {

// A row is the key, the Chinese text, then the English one; swapping the last two compiles and
// shows the wrong language. The rows go with KEY_COUNT: one too many does not compile, while one
// too few leaves a value-initialized entry at the end. lang_btn is crossed: it reads EN in Chinese
// and 中文 in English, so it names the other language. In help_text the compiler joins adjacent
// literals, so the comma after the last Chinese line is all that separates the languages; without
// it both would become one text.
const std::array<Entry, KEY_COUNT> I18N = {{
    {"app_title", "Quindle",
     "Quindle"},
    {"login_sub", "登录以继续使用",
     "Sign in to continue"},
    {"login_pending", "使用你的 harnel 账号登录",
     "Use your harnel account to sign in"},
    {"login_err_empty", "请输入用户名和密码",
     "Please enter username and password"},
    {"login_err_bad", "用户名或密码错误",
     "Incorrect username or password"},
    {"login_err_frozen", "账号已被冻结，请前往 harnel 安全中心解冻",
     "Account frozen. Go to harnel Security Center to unfreeze."},
    {"login_err_banned", "账号已被封禁，请联系管理员",
     "Account banned. Contact the administrator."},
    {"login_err_net", "登录服务连接失败，请检查网络后重试",
     "Cannot reach the login service. Check your network."},
    {"login_err_unknown", "登录失败，请稍后重试",
     "Login failed. Please try again later."},
    {"username", "用户名",
     "Username"},
    {"password", "密码",
     "Password"},
    {"login", "登录",
     "Sign in"},
    {"logout", "退出",
     "Sign out"},
    {"register", "注册账号",
     "Sign up"},
    {"website", "官网",
     "Website"},
    {"security_center", "安全中心",
     "Security Center"},
    {"email_prompt", "你的账号尚未绑定邮箱，建议尽快绑定以保障安全",
     "Your account has no email bound. Bind it for better security."},
    {"bind_now", "去绑定",
     "Bind now"},
    {"login_ok", "已进入工作台",
     "Entered workbench"},
    {"new_task", "新建任务",
     "New Task"},
    {"tasks", "任务",
     "Tasks"},
    {"models", "模型",
     "Models"},
    {"refresh", "刷新模型",
     "Refresh Models"},
    {"add_cloud", "添加云端模型",
     "Add Cloud Model"},
    {"no_models", "暂无模型，把模型文件夹拖进 models/ 后点刷新",
     "No models. Drop a model folder into models/ then Refresh"},
    {"chat_placeholder", "输入消息…  agent 模式下可用 !cmd !ps !write !read !ls !calc",
     "Type a message…  in agent mode use !cmd !ps !write !read !ls !calc"},
    {"send", "发送",
     "Send"},
    {"stop", "停止",
     "Stop"},
    {"fs_limit", "今日 Lumbra 免费额度已用完（%d/%d），明天 0 点自动重置。",
     "Today's Lumbra free quota is used up (%d/%d). Resets at 0:00 tomorrow."},
    {"agent_mode", "Agent 模式（可运行命令/写文件）",
     "Agent Mode (can run commands / write files)"},
    {"model_label", "本任务模型",
     "Task Model"},
    {"welcome", "欢迎使用 Quindle。在下方输入消息即可开始，任务会自动建立；也可以先选一个模型，或打开 agent 模式下达任务。",
     "Welcome to Quindle. Type a message below to start; a task is made for it. Pick a model first if you like, or turn on agent mode for agent tasks."},
    {"help", "使用说明",
     "Help"},
    {"thinking", "思考中…",
     "Thinking…"},
    {"trace_title", "实时过程",
     "Live Trace"},
    {"trace_clear", "清空",
     "Clear"},
    {"trace_show", "显示过程",
     "Show Trace"},
    {"trace_hide", "隐藏过程",
     "Hide Trace"},
    {"thinking_label", "思考",
     "Thinking"},
    {"output_label", "输出",
     "Output"},
    {"tool_call_label", "调用工具",
     "Tool Call"},
    {"tool_result_label", "工具结果",
     "Tool Result"},
    {"task_name_ph", "任务名称",
     "Task name"},
    {"copy", "复制",
     "Copy"},
    {"copied", "已复制",
     "Copied"},
    {"ask_title", "助手提问",
     "Assistant asks"},
    {"ask_prefix", "助手想确认：",
     "The assistant wants to confirm:"},
    {"answer_prefix", "你的回答：",
     "Your answer: "},
    {"confirm_title", "请确认",
     "Please confirm"},
    {"confirm_yes", "确认",
     "Confirm"},
    {"confirm_no", "取消",
     "Cancel"},
    {"cloud_name", "名称",
     "Name"},
    {"cloud_url", "接口地址 base_url",
     "Base URL"},
    {"cloud_key", "API Key（本地服务可留空）",
     "API Key (blank for local server)"},
    {"cloud_model", "模型名",
     "Model"},
    {"save", "保存",
     "Save"},
    {"cancel", "取消",
     "Cancel"},
    {"about", "关于",
     "About"},
    {"drop_hint", "把模型文件夹放进 models/ 即可被识别",
     "Put a model folder into models/ to be detected"},
    {"lang_btn", "EN",
     "中文"},
    {"theme", "主题",
     "Theme"},
    {"theme_system", "跟随系统",
     "System"},
    {"theme_dark", "深色",
     "Dark"},
    {"theme_light", "浅色",
     "Light"},
    {"help_text",
     "模型导入：把模型文件夹放进软件目录下的 models/ ，要求文件夹里包含以下之一：\n"
     "  1) model.json  —— 写明类型与启动命令（推荐）\n"
     "  2) model.exe   —— 直接当成外部模型运行\n"
     "  3) model.py / main.py / run.py —— 用 python 运行\n"
     "外部模型协议：软件向程序 stdin 发送 JSON {\"prompt\":..., \"history\":..., \"model\":...} ，程序向 stdout 输出回复文本或 JSON {\"reply\":...}\n"
     "\n"
     "Agent 工具（在 agent 模式下，或直接在消息里写）：\n"
     "  !cmd <命令>            运行 CMD\n"
     "  !ps <脚本>             运行 PowerShell\n"
     "  !write <路径>          写文件，内容写到下一行直到 !endwrite\n"
     "  !read <路径>           读文件\n"
     "  !ls <路径>             列目录\n"
     "  !calc <算式>           计算\n"
     "云端模型：OpenAI 兼容接口，也可指向本机服务（如 http://localhost:8080/v1）。\n"
     "\n"
     "交互提问：模型可用 !ask 块向你提问（最多 4 个选项，你也可以自己输入）：\n"
     "  !ask\n"
     "  q: 你更想用哪种方案？\n"
     "  opt: 方案A\n"
     "  opt: 方案B\n"
     "代码块会以语言名作为标题单独成行展示，并带一键复制按钮。",
     "Import model: drop a model folder into models/ under the app folder. The folder must contain one of:\n"
     "  1) model.json  - declares type and launch command (recommended)\n"
     "  2) model.exe   - run directly as external model\n"
     "  3) model.py / main.py / run.py - run with python\n"
     "External model protocol: app sends JSON {\"prompt\":..., \"history\":..., \"model\":...} to the program stdin, program prints reply text or JSON {\"reply\":...} to stdout\n"
     "\n"
     "Agent tools (in agent mode, or typed directly in a message):\n"
     "  !cmd <command>         run CMD\n"
     "  !ps <script>           run PowerShell\n"
     "  !write <path>          write file, content on next lines until !endwrite\n"
     "  !read <path>           read file\n"
     "  !ls <path>             list directory\n"
     "  !calc <expr>           calculate\n"
     "Cloud model: OpenAI-compatible endpoint, or point to a local server (e.g. http://localhost:8080/v1).\n"
     "\n"
     "Interactive questions: the model can ask you with an !ask block (up to 4 options, or type your own):\n"
     "  !ask\n"
     "  q: Which approach?\n"
     "  opt: Option A\n"
     "  opt: Option B\n"
     "Code blocks show the language as a titled line and include a one-click Copy button."},
}};

// Searched after I18N, so a key that is also there would never be reached here. Trailing spaces
// and line breaks are part of a text, as in role_user and delete_task_q, and t() hands them on
// unchanged. Keep %s and %d in the same order in both languages, as fail_http does. The limits in
// attach_full (10) and docs_bad_name (40) are typed into both texts, while cloud_too_long has a %d
// for its number. The agent commands in help_text_posix are also listed in help_text and
// chat_placeholder, so a change to them touches all three rows in both languages.
const std::array<Entry, MORE_COUNT> MORE = {{
    // Role labels of the chat view.
    {"role_user", "你: ", "You: "},
    {"role_assistant", "助手: ", "Assistant: "},
    {"role_tool", "工具: ", "Tool: "},
    {"role_sys", "系统: ", "System: "},
    {"role_ask", "助手提问: ", "Assistant asks: "},
    // Title of a code block without a language.
    {"code_title", "代码", "code"},
    // Context menus of the text areas.
    {"cut", "剪切", "Cut"},
    {"paste", "粘贴", "Paste"},
    {"select_all", "全选", "Select All"},
    // Export of a task.
    {"export_task", "导出…", "Export…"},
    {"export_title", "导出任务", "Export task"},
    {"export_no_folder", "文件夹不存在：", "The folder does not exist: "},
    {"export_failed", "无法写入文件：", "Cannot write the file: "},
    {"export_format", "不支持的文件类型（可用 .md、.json、.html）：", "Unknown file type (use .md, .json or .html): "},
    // The consent dialog's question; the subject follows in full.
    {"consent_command", "确认执行吗？此操作可能删除数据\n\n命令：\n", "Run it? This may delete data\n\nCommand:\n"},
    {"consent_powershell", "确认执行吗？此操作可能删除数据\n\n脚本：\n", "Run it? This may delete data\n\nScript:\n"},
    {"consent_overwrite", "确认覆盖吗？原文件内容将丢失\n\n文件：\n",
     "Overwrite it? The file's content will be lost\n\nFile:\n"},
    // Under the chat, beside the agent switch: the message box takes Return as a new line.
    {"send_hint", "Ctrl+Enter 发送 · Enter 换行", "Ctrl+Enter sends · Enter: new line"},
    // The help page on Linux and other POSIX systems, then what follows it everywhere.
    {"help_text_posix",
     "模型导入：把模型文件夹放进数据文件夹下的 models/（安装版在 ~/.local/share/quindle），要求文件夹里包含以下之一：\n"
     "  1) model.json  —— 写明类型与启动命令（推荐）\n"
     "  2) model.py / main.py / run.py —— 用 python3 运行\n"
     "外部模型协议：软件向程序 stdin 发送 JSON {\"prompt\":..., \"history\":..., \"model\":...} ，程序向 stdout 输出回复文本或 JSON {\"reply\":...}\n"
     "\n"
     "Agent 工具（在 agent 模式下，或直接在消息里写）：\n"
     "  !cmd <命令>            用 /bin/sh 运行 shell 命令\n"
     "  !ps <脚本>             用 PowerShell（pwsh）运行，需已安装\n"
     "  !write <路径>          写文件，内容写到下一行直到 !endwrite\n"
     "  !read <路径>           读文件\n"
     "  !ls <路径>             列目录\n"
     "  !calc <算式>           计算\n"
     "可能删除数据的命令和覆盖文件会先问你。\n"
     "云端模型：OpenAI 兼容接口，也可指向本机服务（如 llama.cpp 的 http://localhost:8080/v1）。\n"
     "\n"
     "交互提问：模型可用 !ask 块向你提问（最多 4 个选项，你也可以自己输入）：\n"
     "  !ask\n"
     "  q: 你更想用哪种方案？\n"
     "  opt: 方案A\n"
     "  opt: 方案B\n"
     "代码块会以语言名作为标题单独成行展示，并带一键复制按钮。",
     "Import model: drop a model folder into models/ in the data folder (~/.local/share/quindle for an installed copy). The folder must contain one of:\n"
     "  1) model.json  - declares type and launch command (recommended)\n"
     "  2) model.py / main.py / run.py - run with python3\n"
     "External model protocol: app sends JSON {\"prompt\":..., \"history\":..., \"model\":...} to the program stdin, program prints reply text or JSON {\"reply\":...} to stdout\n"
     "\n"
     "Agent tools (in agent mode, or typed directly in a message):\n"
     "  !cmd <command>         run a shell command with /bin/sh\n"
     "  !ps <script>           run with PowerShell (pwsh), if installed\n"
     "  !write <path>          write file, content on next lines until !endwrite\n"
     "  !read <path>           read file\n"
     "  !ls <path>             list directory\n"
     "  !calc <expr>           calculate\n"
     "A command that may delete data, or a write over a file, asks you first.\n"
     "Cloud model: OpenAI-compatible endpoint, or point to a local server (e.g. llama.cpp at http://localhost:8080/v1).\n"
     "\n"
     "Interactive questions: the model can ask you with an !ask block (up to 4 options, or type your own):\n"
     "  !ask\n"
     "  q: Which approach?\n"
     "  opt: Option A\n"
     "  opt: Option B\n"
     "Code blocks show the language as a titled line and include a one-click Copy button."},
    {"help_keys",
     "键盘：\n"
     "  Ctrl+N                 新建任务（名称取自第一条消息，F2 可改）\n"
     "  F2                     重命名当前任务\n"
     "  Ctrl+Tab / Ctrl+Shift+Tab\n"
     "  Ctrl+PgDn / Ctrl+PgUp  下一个 / 上一个任务\n"
     "  Ctrl+L                 到消息框\n"
     "  F6 / Shift+F6          在任务列表、对话、消息框和过程之间切换\n"
     "  Ctrl+Enter             发送（Enter 换行）\n"
     "  Esc                    停止回复\n"
     "  Tab / Shift+Tab        下一个 / 上一个控件\n"
     "  Enter / 空格           按下有焦点的按钮\n"
     "  Ctrl+A                 全选\n"
     "  Delete                 删除任务列表中选中的任务\n"
     "  Shift+F10 / 菜单键     打开右键菜单",
     "Keys:\n"
     "  Ctrl+N                 new task (named from its first message; F2 renames it)\n"
     "  F2                     rename the current task\n"
     "  Ctrl+Tab / Ctrl+Shift+Tab\n"
     "  Ctrl+PgDn / Ctrl+PgUp  next / previous task\n"
     "  Ctrl+L                 to the message box\n"
     "  F6 / Shift+F6          between the task list, chat, message box and trace\n"
     "  Ctrl+Enter             send (Enter: new line)\n"
     "  Esc                    stop the reply\n"
     "  Tab / Shift+Tab        next / previous control\n"
     "  Enter / Space          press the focused button\n"
     "  Ctrl+A                 select all\n"
     "  Delete                 delete the task selected in the task list\n"
     "  Shift+F10 / Menu key   open the context menu"},
    {"help_more",
     "工具服务器：顶栏的「工具」列出 mcp.json 中的服务器和它们的工具，可以启用、停用、重新加载，"
     "查看本任务已允许的工具，并保存密钥（在 mcp.json 中写作 ${secret:名称}）。"
     "agent 模式下模型可以调用这些工具，每次调用先问你。\n"
     "\n"
     "导出：在任务列表中右键（或 Shift+F10）选「导出…」，按文件扩展名保存为 Markdown（.md）、JSON（.json）或网页（.html）。",
     "Tool servers: Tools in the top bar lists the servers of mcp.json and their tools; enable, disable or "
     "reload them, see the tools allowed in this task and store secrets (written ${secret:NAME} in mcp.json). "
     "In agent mode the model may call these tools; each call asks you first.\n"
     "\n"
     "Export: right-click a task (or Shift+F10) and choose Export…; the file's extension picks Markdown (.md), "
     "JSON (.json) or a web page (.html)."},
    {"attach_tip", "附加文件（文本、图片、PDF）", "Attach files (text, images, PDF)"},
    {"attach_full", "[!] 一条消息最多附加 10 个文件，未附加：", "[!] A message takes at most 10 attachments; not attached: "},
    // The task list's menu and the question before a task goes.
    {"rename_task", "重命名…", "Rename…"},
    {"delete_task", "删除…", "Delete…"},
    {"delete_task_q", "删除这个任务吗？它的对话记录会一起删除。\n\n任务：\n",
     "Delete this task? Its conversation goes with it.\n\nTask:\n"},
    {"delete", "删除", "Delete"},
    // The cloud model dialog: editing, removing, and what is wrong with a field.
    {"edit_cloud", "编辑云端模型", "Edit Cloud Model"},
    {"edit_model", "编辑…", "Edit…"},
    {"remove_model", "移除…", "Remove…"},
    {"remove", "移除", "Remove"},
    {"remove_model_q", "移除这个云端模型吗？保存的 API Key 会一起删除。\n\n模型：\n",
     "Remove this cloud model? Its stored API key goes with it.\n\nModel:\n"},
    {"cloud_need_name", "请填写名称", "Enter a name"},
    {"cloud_name_taken", "已有同名的云端模型", "A cloud model has this name"},
    {"cloud_need_url", "请填写接口地址", "Enter the base URL"},
    {"cloud_bad_url", "须以 http:// 或 https:// 开头，后接主机名", "Must be http:// or https:// and a host"},
    {"cloud_too_long", "太长：最多 %d 个字符", "Too long: at most %d characters"},
    // Tool servers: the trace, the consent dialog and the Tools dialog.
    {"mcp_call_label", "工具服务器", "Tool server"},
    {"mcp_progress", "进度", "progress"},
    {"mcp_consent_title", "工具服务器调用", "Tool Server Call"},
    {"mcp_consent_q", "允许这次工具调用吗？", "Allow this tool call?"},
    {"mcp_server", "服务器", "Server"},
    {"mcp_tool", "工具", "Tool"},
    {"mcp_arguments", "参数（完整内容）", "Arguments (in full)"},
    {"mcp_hints", "服务器自称此工具：", "The server describes this tool as: "},
    {"mcp_hints_unchecked", "（仅为服务器自述，未经核实）", " (its own claim, not checked)"},
    {"mcp_hint_read_only", "只读", "read-only"},
    {"mcp_hint_writes", "可能修改内容", "may change things"},
    {"mcp_hint_destructive", "具破坏性", "destructive"},
    {"mcp_hint_not_destructive", "无破坏性", "not destructive"},
    {"mcp_allow_once", "允许一次", "Allow once"},
    {"mcp_allow_task", "本任务内允许", "Allow for this task"},
    {"mcp_deny", "拒绝", "Deny"},
    {"tools_btn", "工具", "Tools"},
    // Documents: the dialog, the per-task switch and the trace.
    {"docs_manage", "管理文档集…", "Manage Documents…"},
    {"docs_title", "文档集", "Documents"},
    {"docs_none", "还没有文档集：在下面填写名称和文件夹后点“添加”。", "No collections yet: give a name and a folder below, then Add."},
    {"docs_name", "名称", "Name"},
    {"docs_folder", "文件夹", "Folder"},
    {"docs_browse", "浏览…", "Browse…"},
    {"docs_add", "添加", "Add"},
    {"docs_update", "更新", "Update"},
    {"docs_stop", "停止索引", "Stop indexing"},
    {"docs_files", "个文件", "files"},
    {"docs_chunks", "段", "chunks"},
    {"docs_skipped", "个跳过", "skipped"},
    {"docs_read", "新读", "read"},
    {"docs_renamed", "改名", "renamed"},
    {"docs_removed", "移除", "removed"},
    {"docs_state_ready", "更新于 ", "updated "},
    {"docs_state_never", "尚未索引", "not indexed yet"},
    {"docs_state_partial", "索引未完成（下次更新时继续）", "indexing unfinished (the next update resumes)"},
    {"docs_indexing", "正在索引", "indexing"},
    {"docs_cancelled", "索引已停止，下次更新时继续", "indexing stopped; the next update resumes"},
    {"docs_failed", "索引失败：", "Indexing failed: "},
    {"docs_no_folder", "文件夹不存在或无法读取：", "Folder does not exist or cannot be read: "},
    {"docs_bad_name", "名称不能为空，最多 40 个字符", "A name is 1 to 40 characters"},
    {"docs_save_failed", "无法保存 docs.json", "Cannot save docs.json"},
    {"docs_vectors_failed", "向量服务不可用，仅用全文检索：", "Embeddings server unavailable, full-text search only: "},
    {"docs_off", "文档：关", "Documents: off"},
    {"docs_on", "文档：", "Documents: "},
    {"docs_searched", "检索文档集 %s：采用 %s 段（命中 %s），%s ms", "searched %s: %s chunks used (%s found), %s ms"},
    {"docs_search_failed", "无法检索文档集：", "Cannot search the documents: "},
    {"docs_embeddings_down", "向量服务不可用，本轮仅用全文检索：", "Embeddings server unavailable, full-text search only: "},
    {"docs_sources", "来源（点击打开文件）：", "Sources (click to open the file):"},
    {"mcp_tools_title", "工具服务器", "Tool Servers"},
    {"mcp_none", "没有配置工具服务器：", "No tool servers configured: "},
    {"mcp_state_running", "运行中", "running"},
    {"mcp_state_failed", "失败", "failed"},
    {"mcp_state_disabled", "已停用", "disabled"},
    {"mcp_state_idle", "未启动（agent 模式的下一轮启动）", "not started (the next agent turn starts it)"},
    {"mcp_state_starting", "正在启动", "starting"},
    {"mcp_enable", "启用", "Enable"},
    {"mcp_disable", "停用", "Disable"},
    {"mcp_tools_list", "工具：", "Tools: "},
    {"mcp_grants_head", "本任务内已允许", "Allowed in this task"},
    {"mcp_no_grants", "本任务没有已允许的工具", "No tools allowed in this task"},
    {"mcp_secret_head", "密钥（在 mcp.json 中写作 ${secret:名称}）", "Secret (written ${secret:NAME} in mcp.json)"},
    {"mcp_secret_name", "名称", "Name"},
    {"mcp_secret_value", "值", "Value"},
    {"mcp_secret_saved", "已保存密钥 ", "Stored secret "},
    {"mcp_secret_memory", "没有可用的凭据存储，仅本次运行保留密钥 ", "No credential store: kept for this run only: secret "},
    {"mcp_secret_bad", "密钥名只能含字母、数字、_ - .", "A secret name has only letters, digits, _ - ."},
    {"mcp_reload", "重新加载", "Reload"},
    {"mcp_reloading", "正在重新读取 mcp.json 并启动服务器…", "Reading mcp.json again and starting the servers…"},
    {"close", "关闭", "Close"},
    // A failed turn's words: the key is the failure's (`failure_key`).
    {"fail_config", "[error] %s", "[error] %s"},
    {"fail_network", "[error] %s", "[error] %s"},
    {"fail_no_server", "[error] %s 处没有服务在运行：先启动模型的服务器（例如 llama.cpp：llama-server -m 模型.gguf --port 端口），或在模型设置里改正地址。", "[error] Nothing answers at %s: start the model's server there first (for llama.cpp: llama-server -m MODEL.gguf --port PORT), or correct the address in the model's settings."},
    {"fail_http_busy", "⚠️ 服务器出现波动，请稍后再试（也可切换其他模型）", "⚠️ The server is unsteady, please try again later (or switch to another model)"},
    {"fail_http_rate", "⚠️ 请求过于频繁，请稍后再试", "⚠️ Too many requests, please try again later"},
    {"fail_http_key", "⚠️ 密钥无效或无权限，请检查 API Key 配置", "⚠️ The key is invalid or not allowed, please check the API key setting"},
    {"fail_http_request", "⚠️ 请求格式有误（可能是该模型不支持当前功能），请换一个模型试试", "⚠️ The request was refused as malformed (the model may not support this feature), please try another model"},
    {"fail_http", "⚠️ 请求失败（%d）：%s", "⚠️ Request failed (%d): %s"},
    {"fail_stream", "[error] %s", "[error] %s"},
    {"fail_bad_response", "[error] %s", "[error] %s"},
    {"fail_not_json", "[error] 响应解析失败：%s", "[error] The answer could not be read: %s"},
    {"fail_external", "ERR: %s", "ERR: %s"},
    {"fail_too_long", "[error] %s", "[error] %s"},
    {"fail_context", "[error] 对话对模型 %s 来说太长：减半到 %d 个 token 后服务器仍然拒绝。请开始新的对话，或调小 context_tokens。", "[error] The conversation is too long for %s: the server refused it again at half the budget (%d tokens). Start a new conversation, or set a smaller context_tokens."},
    {"tool_declined", "未运行：你拒绝了 ", "Not run: you declined "},
    {"tool_failed", "失败", "failed"},
    {"tool_stopped", "已停止", "stopped"},
    {"tool_done", "完成", "done"},
    {"tool_broken", "（无法读取的工具记录）", "(a tool record that cannot be read)"},
    {"not_sent", "更早的消息不会发送给模型", "Earlier messages are not sent to the model"},
    {"retry", "重试", "Retry"},
    {"fail_internal", "[error] 生成过程异常：%s", "[error] 生成过程异常：%s"},
    // A message's actions in the chat, and finding text in a task or in every task.
    {"msg_copy", "复制", "Copy"},
    {"msg_edit", "编辑并重新发送", "Edit and resend"},
    {"msg_regenerate", "重新生成", "Regenerate"},
    {"msg_retry", "重试", "Retry"},
    {"msg_regenerate_with", "用其他模型重新生成", "Regenerate with"},
    {"msg_fork", "分叉为新任务", "Fork to a new task"},
    {"msg_delete", "删除…", "Delete…"},
    {"delete_message_q", "删除这条消息及其后的全部回复吗？\n\n", "Delete this message and everything below it?\n\n"},
    {"fork_suffix", "（分叉）", " (fork)"},
    {"find_all_title", "在所有任务中搜索", "Search All Tasks"},
    {"find_none", "没有找到", "No matches"},
    {"find_thinking", "包括推理与工具输出", "Include reasoning and tool output"},
}};

namespace {

// Walks the table from its first row and returns the first entry whose key is equal, so of two
// rows with the same key the earlier one wins. The comparison is exact: "Copy" does not find
// "copy". An array's size is part of its type, so N is deduced and one function serves both
// tables. The result points into the table itself, which lasts as long as the program, so the
// caller can keep using it without a copy.
template <std::size_t N>
const Entry* find(const std::array<Entry, N>& table, std::string_view key) {
  // The reference matters beyond saving a copy: the address returned below must be that of the
  // table's own element. With a loop variable by value it would point at a local that is gone
  // after the return.
  for (const Entry& entry : table) {
    if (entry.key == key) return &entry;
  }
  // Null is an ordinary answer here, not an error: t() takes it as the sign to try the next table,
  // or to fall back to the key.
  return nullptr;
}

}  // namespace

// Returns the text as its own string, which the caller may change or append to without touching
// the table. Nothing is filled in: a %s or %d in the row comes back as it stands, so t(Lang::en,
// "cloud_too_long") is "Too long: at most %d characters" and still needs its number. The search is
// linear, and a key found in neither table costs a walk through both.
std::string t(Lang lang, std::string_view key) {
  const Entry* entry = find(I18N, key);
  // Runs only after a miss in I18N, which gives that table precedence over MORE.
  if (!entry) entry = find(MORE, key);
  // An unknown key comes back as its own name, so a mistyped "cancle" shows up as that word in the
  // window instead of an empty label. The caller gets no other sign of the miss, so a result equal
  // to the key is the thing to look for when a row was forgotten or renamed.
  if (!entry) return std::string(key);
  // Only Lang::en picks the English text; every other value gets the Chinese one. A further
  // language would need its own field in Entry and its own case here, or it would silently show
  // Chinese.
  return std::string(lang == Lang::en ? entry->en : entry->zh);
}

// Puts a failure into words in three steps: failure_key() names the row, t() fetches that row's
// text in the language, and failure_words() receives the text together with the failure. The rows
// are the ones in MORE whose keys begin with fail_, and several of them hold %s or %d.
std::string failure_text(Lang lang, const Failure& failure) {
  // The failure is needed twice, first to choose the row and then for the words themselves. If its
  // key has no row, t() returns the key, and failure_words() then works on that name instead of a
  // sentence; a new kind of failure therefore needs a row in MORE.
  return failure_words(t(lang, failure_key(failure)), failure);
}

// Gives a key for t(), not a text to show. The name of the ending is appended to "tool_", so
// "done" becomes "tool_done", which t() turns into 完成 or "done". The ending names and the keys in
// MORE are tied together by this: renaming one side alone makes t() return the bare key.
std::string tool_ending_key(ToolEnding ending) { return "tool_" + std::string(ending_name(ending)); }

// Replaces the first %d with first and the second with second, from left to right; the text of
// fs_limit with 20 and 20 ends its first sentence in "(20/20)". A text with one %d uses only
// first, and one with none comes back unchanged. Marks are filled by position, so a translation
// cannot swap the two numbers. %s is not handled, so a row such as docs_searched keeps its marks
// here.
std::string fill_counts(std::string_view format, long long first, long long second) {
  std::string out;
  // Counts the marks replaced so far. It both chooses the number for the next one and stops the
  // replacing after two.
  int filled = 0;
  // Goes through the bytes of the format, never those of out, so an inserted number is not scanned
  // again. Single bytes are enough for Chinese text in UTF-8, where the bytes of a longer
  // character never equal '%' or 'd'.
  for (std::size_t i = 0; i < format.size(); ++i) {
    // The length check comes before the look at the next byte, so a '%' at the very end is copied
    // and nothing is read past the view. There is no escape for a percent sign: in "%%d" the first
    // '%' is copied and the "%d" after it is replaced, so with 5 the result is "%5". Once two
    // marks are filled, a third %d stays in the text as it is.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd' && filled < 2) {
      // Must come before the increment below: filled is 0 at the first mark and 1 at the second.
      out += std::to_string(filled == 0 ? first : second);
      ++filled;
      // Skips the 'd' of the mark; together with the loop's own step this moves past both bytes.
      // Without it "%d files" with 3 would become "3d files".
      ++i;
    } else {
      // Takes ordinary text and also a '%' that starts no mark, so a %s passes through here in two
      // turns, one byte each.
      out += format[i];
    }
  }
  // Too few marks are not reported: a number without a place is dropped, and the caller gets the
  // text either way.
  return out;
}

}  // namespace quindle::desk::i18n
