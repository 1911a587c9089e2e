// Both programs word a failed turn from their own string tables; this table holds
// what each shows, so a row missing from either table (its key shown instead) or a
// prefix added in one program alone fails here.
#include "cli/strings.h"
#include "desk/i18n.h"

#include <gtest/gtest.h>

namespace quindle {
namespace {

// One failure in one language with the text expected for it.
struct Case {
  // Kind, number and detail. The number is the status for http_status and the token budget for
  // context_too_long; the rows of other kinds leave it 0.
  Failure failure;
  Lang lang;
  // The whole text, prefix included.
  const char* shown;
};

// Among the http_status rows, 502 and 503 share one text, and so do 401 and 403, while 429 and 400
// have their own. These fixed texts drop the detail: "busy" and "bad key" appear nowhere in what
// is shown. The 404 and 500 rows show number and detail instead, so 404 with "no such route" gives
// both. Most other kinds put a prefix before the detail, which is not the same for all:
// external_program has "ERR: ". A new kind or status text needs its rows added here by hand, as
// nothing checks that the list is complete.
const Case kCases[] = {
    {{FailureKind::config, 0, "no base_url"}, Lang::zh, "[error] no base_url"},
    {{FailureKind::config, 0, "no base_url"}, Lang::en, "[error] no base_url"},
    {{FailureKind::network, 0, "Couldn't connect to server"}, Lang::en, "[error] Couldn't connect to server"},
    {{FailureKind::no_server, 0, "http://127.0.0.1:8080/v1"}, Lang::en,
     "[error] Nothing answers at http://127.0.0.1:8080/v1: start the model's server there first (for llama.cpp: "
     "llama-server -m MODEL.gguf --port PORT), or correct the address in the model's settings."},
    {{FailureKind::http_status, 503, "busy"}, Lang::zh, "⚠️ 服务器出现波动，请稍后再试（也可切换其他模型）"},
    {{FailureKind::http_status, 502, ""}, Lang::en,
     "⚠️ The server is unsteady, please try again later (or switch to another model)"},
    {{FailureKind::http_status, 429, ""}, Lang::zh, "⚠️ 请求过于频繁，请稍后再试"},
    {{FailureKind::http_status, 429, ""}, Lang::en, "⚠️ Too many requests, please try again later"},
    {{FailureKind::http_status, 401, "bad key"}, Lang::zh, "⚠️ 密钥无效或无权限，请检查 API Key 配置"},
    {{FailureKind::http_status, 403, ""}, Lang::en,
     "⚠️ The key is invalid or not allowed, please check the API key setting"},
    {{FailureKind::http_status, 400, ""}, Lang::zh, "⚠️ 请求格式有误（可能是该模型不支持当前功能），请换一个模型试试"},
    {{FailureKind::http_status, 400, ""}, Lang::en,
     "⚠️ The request was refused as malformed (the model may not support this feature), please try another model"},
    {{FailureKind::http_status, 404, "no such route"}, Lang::zh, "⚠️ 请求失败（404）：no such route"},
    {{FailureKind::http_status, 500, "Internal Server Error"}, Lang::en,
     "⚠️ Request failed (500): Internal Server Error"},
    {{FailureKind::stream, 0, "Quota exceeded"}, Lang::zh, "[error] Quota exceeded"},
    {{FailureKind::bad_response, 0, "response has no choices"}, Lang::en, "[error] response has no choices"},
    {{FailureKind::not_json, 0, "Bad gateway"}, Lang::zh, "[error] 响应解析失败：Bad gateway"},
    {{FailureKind::not_json, 0, "Bad gateway"}, Lang::en, "[error] The answer could not be read: Bad gateway"},
    {{FailureKind::external_program, 0, "model program not found"}, Lang::en, "ERR: model program not found"},
    {{FailureKind::too_long, 0, "the reply grew past 1 KiB"}, Lang::zh, "[error] the reply grew past 1 KiB"},
    {{FailureKind::context_too_long, 16384, "Test model"}, Lang::en,
     "[error] The conversation is too long for Test model: the server refused it again at half the budget (16384 "
     "tokens). Start a new conversation, or set a smaller context_tokens."},
    // Named the same in both languages.
    {{FailureKind::internal, 0, "dialog gone"}, Lang::en, "[error] 生成过程异常：dialog gone"},
    // A detail that looks like a placeholder is shown as it is.
    {{FailureKind::stream, 0, "100%d %s"}, Lang::en, "[error] 100%d %s"},
};

TEST(FailureWords, BothProgramsShowTheSameTextPerKindAndLanguage) {
  for (const Case& c : kCases) {
    // Names the row by key and language, since every row fails at the same two lines.
    SCOPED_TRACE(std::string(failure_key(c.failure)) + " " + std::string(c.lang.code()));
    // Each program is compared with the literal rather than with the other, so a failure tells
    // which one strayed, and a change made alike in both is still noticed. EXPECT lets the
    // remaining rows run.
    EXPECT_EQ(cli::failure_text(c.lang, c.failure), c.shown);
    EXPECT_EQ(desk::i18n::failure_text(c.lang, c.failure), c.shown);
  }
}

}  // namespace
}  // namespace quindle
