// Attachments in the window: files picked through the attach button become chips
// that the keyboard reaches and removes, go with the next message, show in the chat
// and the task store as references, a picture with its thumbnail and opened by a
// click, and leave the store when their task goes.
#include "core/state/attachments/store.h"
#include "desk_support.h"
#include "support/images.h"

#include <algorithm>
#include <fstream>

namespace {

using namespace quindle::desk;
using namespace quindle::desk::testing;
using quindle::json;
namespace jsonutil = quindle::jsonutil;

class AttachTest : public WindowTest {
 protected:
  fs::path write(const std::string& name, const std::string& bytes) {
    const fs::path path = base_ / "in" / fs::u8path(name);
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::size_t chips() { return interp_->call_list({"winfo", "children", w::CHIPS}).size(); }
  std::size_t stored_files() {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(base_ / "attachments", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }

  // Moves the mouse onto the chat's character (or embedded image) at `index`, then clicks it.
  void click_chat(const std::string& index) {
    interp_->call({w::CHAT, "see", index});
    interp_->call({"update"});
    const std::vector<std::string> box = interp_->call_list({w::CHAT, "bbox", index});
    ASSERT_EQ(box.size(), 4u) << index;
    const int x = std::stoi(box[0]) + std::stoi(box[2]) / 2, y = std::stoi(box[1]) + std::stoi(box[3]) / 2;
    for (const char* event : {"<Motion>", "<ButtonPress-1>", "<ButtonRelease-1>"}) {
      interp_->call({"event", "generate", w::CHAT, event, "-x", x, "-y", y});
    }
  }
  int photo_width(const std::string& photo) { return std::stoi(interp_->call({"image", "width", photo}).value); }

  std::vector<std::string> picked_;
  std::vector<std::string> opened_;
};

TEST_F(AttachTest, PickedFilesAreChipsThenGoWithTheMessageAsReferences) {
  const std::string photo = "截图 2026 \"终稿\".png";
  picked_ = {write("notes.txt", "one\ntwo\n").string(), write(photo, quindle::testing::png_image(640, 400)).string(),
             (base_ / "in" / "gone.txt").string()};
  WorkbenchOptions o = options();
  o.choose_files = [this] { return picked_; };
  o.open_document = [this](const std::string& file) {
    opened_.push_back(file);
    return true;
  };
  Workbench& wb = open_with_task(std::move(o));

  invoke(w::ATTACH);
  ASSERT_TRUE(pump_until([&] { return chips() == 2 && widget_text(w::CHAT).find("gone.txt") != std::string::npos; }));
  EXPECT_NE(widget_text(w::CHAT).find("[!] 找不到文件 gone.txt"), std::string::npos) << widget_text(w::CHAT);
  EXPECT_TRUE(mapped(w::CHIPS));

  // Tab reaches a chip's remove button; Delete there removes that file.
  const std::string first = w::CHIPS + ".c0";
  const bool notes_first = cget(first + ".name", "-text").starts_with("notes.txt");
  interp_->call({"focus", "-force", notes_first ? first + ".x" : w::CHIPS + ".c1.x"});
  interp_->call({"event", "generate", notes_first ? first + ".x" : w::CHIPS + ".c1.x", "<Delete>"});
  pump_for(std::chrono::milliseconds(50));
  ASSERT_EQ(chips(), 1u);
  EXPECT_TRUE(cget(first + ".name", "-text").starts_with(photo + " · "));
  // The picture's chip shows its thumbnail, made small on the worker that stored it.
  const std::string thumb = cget(first + ".thumb", "-image");
  ASSERT_FALSE(thumb.empty());
  EXPECT_EQ(photo_width(thumb), 96);
  EXPECT_EQ(std::stoi(interp_->call({"image", "height", thumb}).value), 60);

  // A message of attachments only is sent; the chips go with it.
  wb.turns().send();
  ASSERT_TRUE(pump_until([&] { return !wb.turns().busy(); }, std::chrono::seconds(20)));
  EXPECT_FALSE(mapped(w::CHIPS));
  const std::string chat = widget_text(w::CHAT);
  EXPECT_NE(chat.find("⎘ " + photo + " · 图片 640×400"), std::string::npos) << chat;
  EXPECT_NE(chat.find("我收到了 1 个附件"), std::string::npos) << chat;

  const std::string stored = *quindle::fileio::read_all(base_ / "sessions.json");
  EXPECT_EQ(stored.find("base64"), std::string::npos);
  const json history = (*jsonutil::parse(stored))["tasks"][0]["history"];
  ASSERT_EQ(history[0]["attachments"].size(), 1u);
  EXPECT_EQ(history[0]["attachments"][0]["name"], photo);
  EXPECT_EQ(stored_files(), 4u);  // notes.txt, the photo, its copy for sending and its thumbnail

  // The sent message shows the thumbnail; a click on it, or on the file's line, opens the stored photo.
  const std::vector<std::string> embedded = interp_->call_list({w::CHAT, "image", "names"});
  ASSERT_EQ(embedded.size(), 1u);
  EXPECT_EQ(interp_->call({w::CHAT, "image", "cget", embedded[0], "-image"}).value, thumb);
  const std::string stored_photo =
      (base_ / "attachments" / (history[0]["attachments"][0]["sha256"].get<std::string>() + ".png")).string();
  click_chat(embedded[0]);
  click_chat(interp_->call({w::CHAT, "search", "-exact", "⎘ " + photo, "1.0"}).value);
  EXPECT_EQ(opened_, (std::vector<std::string>{stored_photo, stored_photo}));

  // A picture stored without a thumbnail (attached elsewhere, or before thumbnails)
  // gets one from a worker; the view shows it once it is made.
  const auto older = quindle::attachments::attach_file(base_, write("older.png", quindle::testing::png_image(300, 200)),
                                                       {quindle::Lang::en, {}});
  ASSERT_TRUE(older.attachment.has_value());
  ASSERT_FALSE(fs::exists(base_ / "attachments" / (older.attachment->sha256 + ".thumb.png")));
  json message = quindle::make_message("user", "");
  quindle::set_message_attachments(message, {*older.attachment});
  wb.chat().append("user", "", "", {}, &message);
  ASSERT_TRUE(pump_until([&] {
    const auto names = interp_->call_list({w::CHAT, "image", "names"});
    return names.size() == 2 && std::ranges::all_of(names, [&](const std::string& name) {
             return photo_width(interp_->call({w::CHAT, "image", "cget", name, "-image"}).value) == 96;
           });
  }));

  // Reopened from the store the message still shows its attachment.
  wb.tasks().new_task();
  const auto& tasks = wb.tasks().tasks();
  const long long sent_in = tasks[0]->tree.messages.empty() ? 1 : 0;
  wb.tasks().select_task(sent_in);
  EXPECT_NE(widget_text(w::CHAT).find("⎘ " + photo), std::string::npos);

  // Deleting the task removes what only it referred to.
  wb.tasks().delete_task(sent_in);
  invoke(wb.last_dialog() + ".row.yes");
  EXPECT_EQ(stored_files(), 0u);
}

}  // namespace
