// Tool servers in the window: the consent dialog of a call (its keys, and a grant
// for the task), the Tools dialog (listing, grants, enabling, reload, secrets), and
// what the trace shows of a call (progress, images). The calls go through the real
// agent loop to the scripted fake server, or to server-everything where installed.
#include "desk/platform.h"
#include "desk/traceimage.h"
#include "desk/workbench.h"

#include "desk_support.h"
#include "private_display.h"
#include "support/devplatform.h"
#include "core/platform/secrets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::json;
namespace fileio = quindle::fileio;
namespace jsonutil = quindle::jsonutil;

const std::string kFake = QUINDLE_BINARY_DIR "/mcp_fake_server";

fs::path npm_server(const std::string& package) {
  const char* dir = std::getenv("QUINDLE_MCP_CACHE");
  const char* home = std::getenv("HOME");
  const fs::path cache = dir ? fs::path(dir) : fs::path(home ? home : "/nonexistent") / ".cache" / "quindle-mcp";
  return cache / "node_modules" / "@modelcontextprotocol" / package / "dist" / "index.js";
}

std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Under a window manager, so the dialogs get the focus and keys reach it.
class ToolServersTest : public OnPrivateDisplay<WindowTest> {
 protected:
  // A signed-in window in English with the dev model chosen, agent mode on, and
  // `servers` as mcp.json's "mcpServers".
  Workbench& ready(const json& servers) {
    EXPECT_FALSE(platform_.url().empty());
    write_config(json{{"language", "en"},
                      {"cloud_models", json::array({{{"id", "cloud:Dev"}, {"name", "Dev"},
                                                     {"base_url", platform_.model_base_url()}, {"api_key", ""},
                                                     {"model", "quindle-dev"}}})}}
                     .dump());
    EXPECT_TRUE(fileio::replace_file(base_ / "mcp.json", json{{"mcpServers", servers}}.dump()));
    Workbench& wb = open_with_task(options());
    interp_->call({"set", w::MODEL_VAR, "Dev"});
    invoke(w::AGENT_CHECK);
    return wb;
  }
  static json fake(json extra = json::object()) {
    json server = {{"command", kFake}, {"args", json::array({"previous"})}};
    server.update(extra);
    return server;
  }
  void send(Workbench& wb, const std::string& prompt) {
    interp_->call({w::INPUT, "insert", "end", prompt});
    wb.turns().send();
  }
  bool wait_idle(Workbench& wb) { return pump_until([&] { return !wb.turns().busy(); }, std::chrono::seconds(30)); }
  // The consent dialog of a call, once it is open; empty when the turn ended first.
  std::string wait_consent(Workbench& wb) {
    pump_until([&] {
      return !wb.turns().busy() ||
             (wb.last_dialog().rfind(".toolconsent", 0) == 0 && interp_->exists(wb.last_dialog()));
    }, std::chrono::seconds(30));
    return wb.last_dialog().rfind(".toolconsent", 0) == 0 && interp_->exists(wb.last_dialog()) ? wb.last_dialog()
                                                                                                : "";
  }
  std::string trace() { return widget_text(w::TRACE_TEXT); }
  std::string focus() {
    pump_for(std::chrono::milliseconds(30));
    return interp_->call({"focus"}).value;
  }
  // A key as the keyboard sends it: to whichever widget holds the focus.
  void key(const std::string& pattern) {
    interp_->call({"event", "generate", ".", pattern});
    pump_for(std::chrono::milliseconds(30));
  }
  // Every label's text under `path`, one per line.
  std::string labels(const std::string& path) {
    std::string out;
    for (const std::string& child : interp_->call_list({"winfo", "children", path})) {
      if (interp_->call({"winfo", "class", child}).value == "Label") out += text_of(child) + "\n";
      out += labels(child);
    }
    return out;
  }

  quindle::testing::DevPlatform platform_;
};

// Pictures of both dialogs under <build>/screenshots, for a person to look at; every
// text fits its widget.
TEST_F(ToolServersTest, PicturesOfTheConsentAndToolsDialogs) {
  if (!platform::run_capture({"import", "-version"}, 5000)) GTEST_SKIP() << "ImageMagick import missing";
  auto shoot = [&](const std::string& name, const std::string& window) {
    interp_->call({"update"});
    pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(cut_widgets(window), std::vector<std::string>{}) << name;
    const fs::path dir = fs::path(QUINDLE_BINARY_DIR) / "screenshots";
    fs::create_directories(dir);
    const std::string frame = interp_->call({"wm", "frame", window}).value;
    EXPECT_TRUE(platform::run_capture({"import", "-window", frame, (dir / (name + ".png")).string()}, 20000)) << name;
  };
  Workbench& wb = ready({{"f", fake()}, {"off", fake({{"disabled", true}})}});
  send(wb, "mcp f__echo {\"text\": \"" + std::string(600, 'w') + "\", \"path\": \"/home/me/notes.txt\"}");
  const std::string dialog = wait_consent(wb);
  ASSERT_FALSE(dialog.empty());
  shoot("tool-consent-en-dark", dialog);
  invoke(dialog + ".row.task");
  ASSERT_TRUE(wait_idle(wb));
  wb.show_tools();
  shoot("tools-en-dark", wb.tools_dialog().path());
  invoke(wb.tools_dialog().path() + ".row.close");
}

TEST_F(ToolServersTest, TheConsentDialogShowsTheCallAndEveryWayOutButAllowDenies) {
  Workbench& wb = ready({{"f", fake()}});
  const std::string long_text = std::string(3000, 'z');
  const struct {
    const char* way;
    std::function<void(const std::string& dialog)> act;
  } cases[] = {
      {"Escape", [&](const std::string&) { key("<Escape>"); }},
      {"Return on the first focus", [&](const std::string&) { key("<Return>"); }},
      {"closing the window",
       [&](const std::string& d) {
         interp_->call({interp_->call({"wm", "protocol", d, "WM_DELETE_WINDOW"}).value});
       }},
      {"Deny", [&](const std::string& d) { invoke(d + ".row.deny"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    send(wb, "mcp f__echo {\"text\": \"" + long_text + "\", \"n\": 1}");
    const std::string dialog = wait_consent(wb);
    ASSERT_FALSE(dialog.empty()) << trace();
    EXPECT_EQ(text_of(dialog + ".server"), "Server: f");
    EXPECT_EQ(text_of(dialog + ".tool"), "Tool: echo");
    ASSERT_TRUE(pump_until([&] { return focus() == dialog + ".row.deny"; }, std::chrono::seconds(5))) << focus();
    const std::string args = widget_text(dialog + ".args.text");
    EXPECT_NE(args.find("\"n\": 1"), std::string::npos) << args;
    EXPECT_NE(args.find("[3000 characters in all]"), std::string::npos) << "a long value is cut with its size";
    EXPECT_NE(text_of(dialog + ".hints").find("read-only (its own claim, not checked)"), std::string::npos);
    c.act(dialog);
    ASSERT_TRUE(wait_idle(wb));
    EXPECT_FALSE(interp_->exists(dialog));
    const std::string shown = trace();
    const std::string turn = shown.substr(shown.rfind("\U0001F464 "));
    EXPECT_NE(turn.find("\U0001F527 Tool server: f \u00b7 echo\n"), std::string::npos) << turn;
    // What was not run is said in the interface's words; the model's refusal text stays with the model.
    EXPECT_NE(turn.find("\u21b3 Not run: you declined `"), std::string::npos) << turn;
    EXPECT_EQ(turn.find("Tool Result: BLOCKED_BY_USER"), std::string::npos) << turn;
    EXPECT_EQ(turn.find("\u21b3 Tool Result: zzz"), std::string::npos) << "the tool did not run";
  }
}

TEST_F(ToolServersTest, AllowForThisTaskSkipsTheNextAskUntilTheToolsDialogRemovesTheGrant) {
  Workbench& wb = ready({{"f", fake()}});
  send(wb, "mcp f__echo {\"text\": \"first\"}");
  std::string dialog = wait_consent(wb);
  ASSERT_FALSE(dialog.empty());
  invoke(dialog + ".row.task");
  ASSERT_TRUE(wait_idle(wb));

  send(wb, "mcp f__echo {\"text\": \"second\"}");
  ASSERT_TRUE(wait_idle(wb));
  EXPECT_EQ(wb.last_dialog(), dialog) << "no second question";
  EXPECT_NE(trace().find("\u21b3 Tool Result: second"), std::string::npos) << trace();

  // Another task has no grant of its own.
  const auto first = wb.tasks().current();
  wb.tasks().new_task();
  interp_->call({"set", w::MODEL_VAR, "Dev"});
  invoke(w::AGENT_CHECK);
  send(wb, "mcp f__echo {\"text\": \"elsewhere\"}");
  dialog = wait_consent(wb);
  ASSERT_FALSE(dialog.empty());
  invoke(dialog + ".row.deny");
  ASSERT_TRUE(wait_idle(wb));

  // Back in the first task, the Tools dialog lists the server, its tools and the grant.
  const auto& all = wb.tasks().tasks();
  wb.tasks().select_task(std::find(all.begin(), all.end(), first) - all.begin());
  ASSERT_EQ(wb.tasks().current(), first);
  wb.show_tools();
  const std::string tools = wb.tools_dialog().path();
  ASSERT_FALSE(tools.empty());
  const std::string listed = labels(tools + ".lists");
  EXPECT_NE(listed.find("f \u2014 running\nTools: echo, slow\n"), std::string::npos) << listed;
  EXPECT_EQ(labels(tools + ".lists.g0"), "f \u00b7 echo\n");
  invoke(tools + ".lists.g0.remove");
  EXPECT_FALSE(interp_->exists(tools + ".lists.g0"));
  EXPECT_NE(labels(tools + ".lists").find("No tools allowed in this task"), std::string::npos);
  invoke(tools + ".row.close");

  send(wb, "mcp f__echo {\"text\": \"third\"}");
  dialog = wait_consent(wb);
  ASSERT_FALSE(dialog.empty()) << "asked again once the grant is gone";
  invoke(dialog + ".row.once");
  ASSERT_TRUE(wait_idle(wb));
  EXPECT_NE(trace().find("\u21b3 Tool Result: third"), std::string::npos);
}

TEST_F(ToolServersTest, TheToolsDialogDisablesReloadsAndStoresASecret) {
  Workbench& wb = ready({{"f", fake({{"timeout_s", 30}})}});
  {
    // Something of the user's own beside the servers.
    json file = *jsonutil::parse(*fileio::read_all(base_ / "mcp.json"));
    file["note"] = "kept";
    ASSERT_TRUE(fileio::replace_file(base_ / "mcp.json", file.dump()));
  }
  wb.show_tools();
  const std::string tools = wb.tools_dialog().path();
  EXPECT_NE(labels(tools + ".lists").find("f \u2014 not started"), std::string::npos) << "nothing starts before a turn";

  auto file = [&] { return *jsonutil::parse(*fileio::read_all(base_ / "mcp.json")); };
  invoke(tools + ".lists.s0.toggle");
  EXPECT_EQ(file()["mcpServers"]["f"]["disabled"], true);
  EXPECT_EQ(file()["mcpServers"]["f"]["timeout_s"], 30);
  EXPECT_EQ(file()["note"], "kept");
  EXPECT_NE(labels(tools + ".lists").find("f \u2014 disabled"), std::string::npos);
  invoke(tools + ".lists.s0.toggle");
  EXPECT_FALSE(file()["mcpServers"]["f"].contains("disabled"));
  EXPECT_EQ(file()["note"], "kept");

  // Reload starts the servers afresh, off the window's thread.
  invoke(tools + ".row.reload");
  ASSERT_TRUE(pump_until([&] { return labels(tools + ".lists").find("f \u2014 running") != std::string::npos; },
                         std::chrono::seconds(20)))
      << labels(tools + ".lists");
  EXPECT_EQ(cget(tools + ".row.reload", "-state"), "normal");

  const std::string line = tools + ".secret.line";
  interp_->call({line + ".name", "insert", 0, "bad name"});
  invoke(line + ".save");
  EXPECT_EQ(text_of(tools + ".status"), "A secret name has only letters, digits, _ - .");
  interp_->call({line + ".name", "delete", 0, "end"});
  interp_->call({line + ".name", "insert", 0, "TRACKER_TOKEN"});
  interp_->call({line + ".value", "insert", 0, "s3cret-value"});
  EXPECT_EQ(cget(line + ".value", "-show"), "\u2022");
  invoke(line + ".save");
  EXPECT_EQ(interp_->call({line + ".value", "get"}).value, "");
  EXPECT_EQ(text_of(tools + ".status").find("s3cret"), std::string::npos);
  EXPECT_NE(text_of(tools + ".status").find("TRACKER_TOKEN"), std::string::npos);
  EXPECT_EQ(quindle::secrets::lookup(quindle::secrets::tool_server_secret_slot(wb.tool_servers().base(),
                                                                                  "TRACKER_TOKEN")),
            "s3cret-value");
}

// A server that cannot start is told once in the chat and shows failed, with its
// reason, in the Tools dialog; the turn goes on with the servers that did start.
TEST_F(ToolServersTest, AServerThatCannotStartIsToldOnceAndListedAsFailed) {
  Workbench& wb = ready({{"gone", {{"command", "no-such-mcp-server"}}}, {"f", fake({{"approve", "always"}})}});
  for (const char* text : {"one", "two"}) {
    send(wb, std::string("mcp f__echo {\"text\": \"") + text + "\"}");
    ASSERT_TRUE(wait_idle(wb));
  }
  const std::string chat = widget_text(w::CHAT);
  EXPECT_EQ(count(chat, "[!] tool server \"gone\" did not start: cannot run no-such-mcp-server"), 1u) << chat;
  EXPECT_NE(trace().find("\u21b3 Tool Result: two"), std::string::npos);
  wb.show_tools();
  EXPECT_NE(labels(wb.tools_dialog().path() + ".lists").find("gone \u2014 failed: cannot run no-such-mcp-server"),
            std::string::npos)
      << labels(wb.tools_dialog().path() + ".lists");
}

TEST_F(ToolServersTest, ProgressOfACallIsTracedAndSignOutEndsTheServers) {
  Workbench& wb = ready({{"f", fake({{"approve", "always"}})}});
  send(wb, "mcp f__slow {\"seconds\": 0.3}");
  ASSERT_TRUE(wait_idle(wb));
  const std::string shown = trace();
  const std::size_t call = shown.find("\U0001F527 Tool server: f \u00b7 slow\n   {\n     \"seconds\": 0.3\n   }\n");
  const std::size_t progress = shown.find("   \u23f3 progress 3/3\n");
  const std::size_t result = shown.find("\u21b3 Tool Result: slept");
  ASSERT_NE(call, std::string::npos) << shown;
  EXPECT_LT(call, progress) << shown;
  EXPECT_LT(progress, result) << shown;
  EXPECT_EQ(count(shown, "Tool server: f"), 1u) << "one entry per call";
  EXPECT_EQ(wb.tool_servers().status()[0].state, quindle::mcp::ServerState::running);
  wb.do_logout();
  EXPECT_EQ(wb.tool_servers().status()[0].state, quindle::mcp::ServerState::idle);
}

// server-everything's tiny image reaches the trace as a picture.
TEST_F(ToolServersTest, AnImageInAResultIsDrawnInTheTrace) {
  if (!fs::exists(npm_server("server-everything"))) {
    GTEST_SKIP() << "@modelcontextprotocol/server-everything is not installed (scripts/install-mcp-servers)";
  }
  Workbench& wb = ready({{"everything", {{"command", "node"},
                                         {"args", json::array({npm_server("server-everything").string(), "stdio"})},
                                         {"approve", "always"}}}});
  send(wb, "mcp everything__get-tiny-image {}");
  ASSERT_TRUE(wait_idle(wb));
  const auto images = interp_->call_list({w::TRACE_TEXT, "image", "names"});
  ASSERT_EQ(images.size(), 1u) << trace();
  const std::string photo = interp_->call({w::TRACE_TEXT, "image", "cget", images[0], "-image"}).value;
  EXPECT_GT(std::stoi(interp_->call({"image", "width", photo}).value), 0);
  EXPECT_NE(trace().find("\u21b3 Tool Result: Here's the image you requested:\n[image image/png, "), std::string::npos)
      << trace();
}

// What the trace makes of a result's images: PNG and GIF drawn (a wide one shrunk to
// the pane), anything else or anything Tk cannot read as its placeholder text.
TEST_F(ToolServersTest, TheTraceDrawsPngAndGifAndNamesOtherImages) {
  Workbench& wb = open();
  interp_->call({"image", "create", "photo", "wide", "-width", 1200, "-height", 4});
  // Tk hands out the PNG's bytes; base64 is made where they stay bytes.
  const std::string wide_png = interp_->call({"eval", "binary encode base64 [wide data -format png]"}).value;
  interp_->call({"image", "delete", "wide"});
  const std::string pixel = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  // The same pixel with a text chunk after the header whose checksum is wrong.
  const std::string bad_checksum =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAABHRFWHRhYmNkAAAAAAAAAA1JREFUeNpjZGD4Xw8AAocBgOtHupIAAAAASUVORK5CYII=";
  const struct {
    const char* mime;
    std::string data;
    bool drawn;
  } cases[] = {
      {"image/png", pixel, true},
      {"image/png", bad_checksum, true},
      {"image/gif", "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7", true},
      {"image/png", wide_png, true},
      {"image/jpeg", "/9j/4AAQSkZJRgABAQ==", false},
      {"image/png", "bm90IGFuIGltYWdl", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mime) + " " + c.data.substr(0, 12));
    wb.trace().clear();
    ToolServerNote note{ToolServerNote::Kind::images, "s", "t", "", {prepare_trace_image({c.mime, 9, c.data})}};
    wb.trace().write(std::vector<TraceItem>{note, quindle::Event{quindle::EventKind::tool_result, "[image]", "s__t"}});
    const auto images = interp_->call_list({w::TRACE_TEXT, "image", "names"});
    ASSERT_EQ(images.size(), c.drawn ? 1u : 0u);
    const std::string placeholder = std::string("[image ") + c.mime + ", 9 bytes]";
    EXPECT_EQ(trace().find(placeholder) != std::string::npos, !c.drawn) << trace();
    if (c.drawn) {
      const std::string photo = interp_->call({w::TRACE_TEXT, "image", "cget", images[0], "-image"}).value;
      const int width = std::stoi(interp_->call({"image", "width", photo}).value);
      EXPECT_GT(width, 0);
      EXPECT_LE(width, std::stoi(interp_->call({"winfo", "reqwidth", w::TRACE}).value)) << "fits the pane";
    }
  }
  wb.trace().clear();
  for (const std::string& name : interp_->call_list({"image", "names"})) {
    EXPECT_EQ(name.find("quindle_trace_image"), std::string::npos) << "cleared photos are deleted";
  }
}

// A small file that declares a huge picture (a gigabyte of pixels) is not decoded: the
// trace names its size instead.
TEST_F(ToolServersTest, AnImageDeclaringAHugeSizeIsNamedNotDecoded) {
  Workbench& wb = open();
  // A real PNG: 16000 rows of 16000 grey pixels, all black, compressed to a few hundred KB.
  const std::string huge = interp_->call({"eval", R"(
    set z [zlib stream compress]
    set row [binary format x16001]
    for {set i 0} {$i < 16000} {incr i} { $z put $row }
    $z finalize
    set idat [$z get]
    $z close
    proc chunk {type data} {
      binary format Ia4a*I [string length $data] $type $data [zlib crc32 $type$data]
    }
    binary encode base64 "\x89PNG\r\n\x1a\n[chunk IHDR [binary format IIccccc 16000 16000 8 0 0 0 0]][chunk IDAT $idat][chunk IEND {}]"
  )"}).value;
  ASSERT_GT(huge.size(), 1000u);
  const TraceImage prepared = prepare_trace_image({"image/png", huge.size() * 3 / 4, huge});
  EXPECT_TRUE(prepared.too_large);
  EXPECT_EQ(prepared.width, 16000);
  ToolServerNote note{ToolServerNote::Kind::images, "s", "t", "", {prepared}};
  wb.trace().write(std::vector<TraceItem>{note, quindle::Event{quindle::EventKind::tool_result, "[image]", "s__t"}});
  EXPECT_TRUE(interp_->call_list({w::TRACE_TEXT, "image", "names"}).empty());
  EXPECT_NE(trace().find("[image image/png, 16000 \u00d7 16000 px, " + std::to_string(huge.size() * 3 / 4) + " bytes]"),
            std::string::npos)
      << trace();
}

}  // namespace
