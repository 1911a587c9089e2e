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
    : base_(std::move(base)), before_(loaded), last_secrets_(secret_bearing(loaded)), thread_([this] { run(); }) {}

CfgSaver::~CfgSaver() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

json CfgSaver::save(const json& cfg) {
  // The file first: a stored key whose entry is not on file yet would look stale to
  // another program's save.
  before_ = config::write_cfg_file(base_, cfg, before_);
  json secrets = secret_bearing(before_);
  if (secrets != last_secrets_) {
    last_secrets_ = secrets;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(before_);
    }
    cv_.notify_all();
  }
  return before_;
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
