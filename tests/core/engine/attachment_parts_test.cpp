// Attachments on the wire: content parts, the text bounds, which images are sent
// again, the limits, and the one retry without images when a server refuses them.
#include "core/agent/conversation.h"
#include "core/engine/attachment_parts.h"
#include "core/engine/engine.h"
#include "core/platform/fileio.h"
#include "core/state/attachments/store.h"
#include "support/images.h"
#include "support/loopback_server.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace quindle;
using namespace quindle::engine;
using quindle::testing::LoopbackServer;
using quindle::testing::ScratchDir;

// Gives each test its own scratch base directory and the means to build messages: stored puts
// bytes into the attachment store, user ties the resulting records to a typed text, and options
// points the shaping at the same store. The language is English because the expected texts are.
class AttachmentPartsTest : public ::testing::Test {
 protected:
  Attachment stored(const std::string& name, const std::string& bytes) {
    const auto attached = attachments::attach_bytes(base_.path(), bytes, name, {Lang::en, {}});
    EXPECT_TRUE(attached.attachment) << attached.error;
    return *attached.attachment;
  }
  static ChatMessage user(const std::string& text, const std::vector<Attachment>& files) {
    ChatMessage m = make_message("user", text);
    set_message_attachments(m, files);
    return m;
  }
  ShapeOptions options(bool images = true) const { return {attachments_dir(base_.path()), images, Lang::en}; }

  ScratchDir base_;
};

// The image parts of a shaped message.
std::size_t image_parts(const ChatMessage& m) {
  // A message without pictures keeps its content as one string, which has no parts to count.
  const json& content = m["content"];
  if (!content.is_array()) return 0;
  return static_cast<std::size_t>(std::count_if(content.begin(), content.end(),
                                                [](const json& p) { return p["type"] == "image_url"; }));
}

TEST_F(AttachmentPartsTest, TextFilesAreFencedBlocksAfterTheTypedText) {
  // The file itself holds three backticks, so the fence around it needs four, or the block would
  // end early. Its final line break is not doubled before the closing fence.
  const Attachment notes = stored("notes.md", "Use ``` for code.\n");
  const ShapedMessages shaped = shape_attachments({user("Summarise", {notes})}, options());
  ASSERT_TRUE(shaped.error.empty()) << shaped.error;
  // Without pictures the message stays one text, which servers without parts read too.
  EXPECT_EQ(shaped.messages[0]["content"], "Summarise\n\nnotes.md:\n````\nUse ``` for code.\n````");
  // The attachment records ride on the message only inside the program; shaping has to take them
  // off before it is sent.
  EXPECT_FALSE(shaped.messages[0].contains(ATTACHMENTS_MEMBER));
  EXPECT_FALSE(shaped.images_sent);
}

TEST_F(AttachmentPartsTest, ALongTextSendsItsHeadAndTailAndSaysWhatWasLeftOut) {
  std::string text;
  // A cut by bytes can fall inside one of the three-byte characters on each line; the UTF-8 check
  // at the end would catch that.
  for (int i = 0; text.size() < 300 * 1024; ++i) text += "line " + std::to_string(i) + " 中文\n";
  const std::string block = fenced_text("big.log", text);
  // The 200 bytes leave room for the file name, the fences and the note on what was left out.
  EXPECT_LT(block.size(), TEXT_ATTACHMENT_BYTES + 200);
  EXPECT_TRUE(block.starts_with("big.log:\n```\nline 0 中文\n"));
  // The search starts before the final line break and finds the start of the last line, so the
  // block must end with that line whole, followed by the fence.
  EXPECT_TRUE(block.ends_with(text.substr(text.rfind("line ", text.size() - 2)) + "```"));
  EXPECT_NE(block.find(" KB, "), std::string::npos);
  EXPECT_NE(block.find(" lines left out …]"), std::string::npos);
  EXPECT_TRUE(text::is_valid_utf8(block));
}

TEST_F(AttachmentPartsTest, OnlyTheLatestTwoImageTurnsSendPictures) {
  const Attachment a = stored("a.png", quindle::testing::png_image(40, 30));
  const Attachment b = stored("b.jpg", quindle::testing::jpeg_image(50, 20));
  // Messages 0, 2 and 4 carry pictures. Counted from the end, 4 and 2 are the latest two such
  // turns, and the plain turn between them does not use up a place; message 0 falls back to its
  // placeholder.
  const std::vector<ChatMessage> messages = {user("first", {a}), make_message("assistant", "ok"),
                                             user("second", {b}), user("plain", {}), user("third", {a, b})};
  const ShapedMessages shaped = shape_attachments(messages, options());
  ASSERT_TRUE(shaped.error.empty()) << shaped.error;
  EXPECT_EQ(shaped.messages[0]["content"], "first\n\n[image: a.png 40×30]");
  EXPECT_EQ(image_parts(shaped.messages[2]), 1u);
  EXPECT_EQ(image_parts(shaped.messages[4]), 2u);
  const std::string url = shaped.messages[2]["content"][1]["image_url"]["url"];
  EXPECT_TRUE(url.starts_with("data:image/jpeg;base64,/9j/")) << url.substr(0, 40);
  EXPECT_EQ(shaped.messages[4]["content"][0], json({{"type", "text"}, {"text", "third"}}));

  // A model that takes no pictures gets every one as its placeholder.
  const ShapedMessages text_only = shape_attachments(messages, options(false));
  EXPECT_TRUE(text_only.images_withheld);
  EXPECT_FALSE(text_only.images_sent);
  EXPECT_EQ(text_only.messages[4]["content"], "third\n\n[image: a.png 40×30]\n\n[image: b.jpg 50×20]");
}

TEST_F(AttachmentPartsTest, LimitsAndMissingCopiesStopTheRequest) {
  const Attachment note = stored("n.txt", "x\n");
  // The same file eleven times is still eleven attachments: repeats count towards the limit.
  EXPECT_EQ(attachments_refusal(std::vector<Attachment>(11, note), options()),
            "A message takes at most 10 attachments");
  EXPECT_EQ(attachments_refusal(std::vector<Attachment>(10, note), options()), "");

  Attachment gone = note;
  // A digest that no stored copy has, so the lookup fails although the rest of the record is
  // unchanged.
  gone.sha256 = std::string(64, '0');
  gone.name = "gone.txt";
  EXPECT_NE(attachments_refusal({gone}, options()).find("gone.txt is missing"), std::string::npos);

  // Pictures of 15 MB each as sent (20 MB in base64) pass two at a time, not three.
  std::vector<Attachment> heavy;
  for (char c : {'a', 'b', 'c'}) {
    Attachment big = note;
    // Only the size matters here, so the file to send is written straight into the store without
    // being a real picture. Base64 makes 15 MB grow by 4/3 to 20 MB: two make 40, three make 60
    // and pass the limit of 50.
    big.kind = AttachmentKind::image;
    big.sha256 = std::string(64, c);
    big.send = big.sha256 + ".send.jpg";
    // The unnamed stream closes at the end of this statement, so the file has its full size before
    // attachments_refusal looks at it.
    std::ofstream(attachments_dir(base_.path()) / big.send, std::ios::binary) << std::string(15u << 20, c);
    heavy.push_back(big);
  }
  EXPECT_EQ(attachments_refusal({heavy[0], heavy[1]}, options()), "");
  EXPECT_NE(attachments_refusal(heavy, options()).find("more than 50 MB"), std::string::npos);
}

// A chat-completions server that records what it is sent; with `refuse` it answers
// every request carrying an image with 500, as a server without vision does.
struct VisionServer {
  explicit VisionServer(bool refuse) {
    // refuse is captured by value because the handler is still called after the constructor has
    // returned.
    server.on([refuse](const httplib::Request& req, httplib::Response& res) {
      if (refuse && req.body.find("image_url") != std::string::npos) {
        res.status = 500;
        res.set_content(R"({"error":{"message":"image input is not supported"}})", "application/json");
        return;
      }
      res.set_content(R"({"choices":[{"message":{"content":"seen"}}],"usage":{"completion_tokens":0}})",
                      "application/json");
    });
  }
  ModelConfig model(const std::string& vision) const {
    ModelConfig m;
    // The id carries the vision setting, so notices and errors can be matched by it, as in
    // vis-auto and vis-true.
    m.id = m.name = "vis-" + vision;
    m.type = m.backend = "openai";
    m.base_url = server.url() + "/v1";
    m.model = "m";
    m.vision = vision;
    return m;
  }
  LoopbackServer server;
};

TEST_F(AttachmentPartsTest, AServerRefusingImagesGetsExactlyOneRetryWithout) {
  const Attachment photo = stored("chart.png", quindle::testing::png_image(64, 48));
  ChatContext context;
  context.lang = Lang::en;
  // The server answers with one JSON body, not an event stream.
  context.stream = false;
  context.attachments_dir = attachments_dir(base_.path());
  const std::vector<ChatMessage> turn = {user("What is this?", {photo})};

  VisionServer vision(false);
  EXPECT_EQ(chat(vision.model("auto"), turn, context).text, "seen");
  ASSERT_EQ(vision.server.requests().size(), 1u);
  EXPECT_NE(vision.server.requests()[0].body.find("data:image/jpeg;base64,"), std::string::npos);

  VisionServer refusing(true);
  // The request count of this server runs on through the rest of the test: 2 after the retry, 3
  // after the later turn, 4 with "true" and 5 with "false".
  const ModelConfig model = refusing.model("auto");
  const EngineReply reply = chat(model, turn, context);
  EXPECT_EQ(reply.text, "seen");
  ASSERT_EQ(reply.notices.size(), 1u);
  EXPECT_NE(reply.notices[0].find("The model vis-auto refused the images"), std::string::npos);
  // A copy of the requests so far, which is why it is fetched again after the last chat.
  auto bodies = refusing.server.requests();
  ASSERT_EQ(bodies.size(), 2u);  // never the server's own 500 retries
  EXPECT_EQ(bodies[1].body.find("image_url"), std::string::npos);
  EXPECT_NE(bodies[1].body.find("[image: chart.png 64\\u00d748]"), std::string::npos);  // bodies are ASCII

  // For the rest of the run the model is sent placeholders at once.
  const EngineReply later = chat(model, turn, context);
  EXPECT_EQ(refusing.server.requests().size(), 3u);
  EXPECT_NE(later.notices.at(0).find("sent as text placeholders"), std::string::npos);

  // "true" trusts the setting: no retry, and the error names the model.
  const EngineReply insisted = chat(refusing.model("true"), turn, context);
  EXPECT_EQ(refusing.server.requests().size(), 4u);
  EXPECT_EQ(insisted.failure.status, 500);
  EXPECT_TRUE(insisted.failure.detail.starts_with("vis-true: ")) << insisted.failure.detail;

  // "false" never sends a picture.
  chat(refusing.model("false"), turn, context);
  bodies = refusing.server.requests();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[4].body.find("image_url"), std::string::npos);
}

TEST_F(AttachmentPartsTest, AKeptTurnRecordsReferencesNeverContent) {
  const Attachment photo = stored("photo.jpg", quindle::testing::jpeg_image(300, 200));
  const Attachment notes = stored("notes.txt", "alpha\nbeta\n");
  // The built-in backend is run without an address or a model name, so this test starts no server.
  ModelConfig builtin;
  builtin.id = builtin.name = "builtin";
  builtin.type = builtin.backend = "builtin";
  conversation::Turn turn{builtin, {}, "look", "", false, Lang::en};
  turn.attachments = {photo, notes};
  turn.attachments_dir = attachments_dir(base_.path());

  const conversation::Outcome outcome = conversation::Conversation::run(turn, {});
  // The built-in responder says what it was given.
  EXPECT_NE(outcome.reply.find("I was given 2 attachment(s):\n- photo.jpg · image 300×200 · "), std::string::npos)
      << outcome.reply;
  // The stored text is 6 + 5 = 11 bytes on 2 lines.
  EXPECT_NE(outcome.reply.find("- notes.txt · text, 2 lines · 11 B"), std::string::npos) << outcome.reply;

  tree::Tree messages;
  // The transcript lies under the base directory, the only place add_transcript_references is told
  // about further down.
  const auto transcript = base_ / "history" / "demo" / "t" / "session.txt";
  std::filesystem::create_directories(transcript.parent_path());
  conversation::Conversation({base_.path(), ""}).keep(turn, outcome, {&messages, transcript, ""});
  ASSERT_EQ(message_attachments(messages.messages[0]).size(), 2u);
  // Tree and transcript are joined into one text, so the checks below cover both records at once:
  // neither picture data nor the words of notes.txt may show up in them.
  const std::string recorded = jsonutil::dump_file(json(messages.messages)) + *fileio::read_all(transcript);
  EXPECT_EQ(recorded.find("base64"), std::string::npos);
  EXPECT_EQ(recorded.find("alpha"), std::string::npos);
  EXPECT_NE(recorded.find("[attachment] photo.jpg · image · "), std::string::npos);
  std::set<std::string> referenced;
  attachments::add_transcript_references(base_.path(), referenced);
  // The set must hold both digests and nothing else, so a kept turn can be traced back to exactly
  // the files it used.
  EXPECT_EQ(referenced, (std::set<std::string>{photo.sha256, notes.sha256}));
}

}  // namespace
