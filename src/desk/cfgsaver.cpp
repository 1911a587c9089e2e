#include "desk/cfgsaver.h"

#include "core/state/config.h"

namespace quindle::desk {
namespace {

// The members that hold secrets (the session token, the cloud models' keys) and
// what decides where they are kept.
json secret_bearing(const json& cfg) {
  json out = json::object();
  for (const char* name : {"session", "cloud_models"}) {
    if (const json* member = jsonutil::get_member(cfg, name)) out[name] = *member;
  }
  return out;
}

}  // namespace

CfgSaver::CfgSaver(std::string base, const json& loaded)
    : base_(std::move(base)), last_secrets_(secret_bearing(loaded)), thread_([this] { run(); }) {}

CfgSaver::~CfgSaver() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void CfgSaver::save(const json& cfg) {
  json secrets = secret_bearing(cfg);
  if (secrets != last_secrets_) {
    last_secrets_ = secrets;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(cfg);
    }
    cv_.notify_all();
  }
  config::write_cfg_file(base_, cfg);
}

void CfgSaver::flush() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [this] { return queue_.empty() && !storing_; });
}

void CfgSaver::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    json cfg = std::move(queue_.front());
    queue_.pop_front();
    storing_ = true;
    lock.unlock();
    config::store_secrets(base_, cfg);
    lock.lock();
    storing_ = false;
    cv_.notify_all();
  }
}

}  // namespace quindle::desk
