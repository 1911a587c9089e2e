// Saves the desktop's configuration: the file is written at once on the calling
// (UI) thread, in the order of the saves, as the members changed since the last save
// merged onto the file as another program may have left it; the secrets go to protected storage on a
// thread of their own, because a locked or slow keyring may keep a D-Bus call
// waiting. Only a save whose secret-bearing members changed reaches the keyring,
// and those stores keep the order of the saves.
#pragma once

#include "core/base/json.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace quindle::desk {

class CfgSaver {
 public:
  // `loaded`: the configuration as read, its secrets already in storage.
  CfgSaver(std::string base, const json& loaded);
  // Finishes the stores still queued.
  ~CfgSaver();
  CfgSaver(const CfgSaver&) = delete;
  CfgSaver& operator=(const CfgSaver&) = delete;

  // Returns the record as saved (the other programs' changes merged in), which the
  // window then holds.
  json save(const json& cfg);
  // Waits until every queued store is done (for tests and shutdown).
  void flush();

 private:
  void run();

  std::string base_;
  json before_;        // the record as last loaded or saved
  json last_secrets_;  // the secret-bearing members as last queued
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<json> queue_;
  bool storing_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace quindle::desk
