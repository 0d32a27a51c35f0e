// A mutex per key, made when someone first asks for the key and freed when nobody holds or waits
// for it any more: keys from outside (application and version names) leave nothing behind.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fennservice {

class KeyedLocks {
  struct Entry {
    std::mutex mu;
    std::size_t users = 0;  // holders and waiters; guarded by KeyedLocks::mu_
  };

 public:
  // The lock of one key, held until the object goes.
  class Held {
   public:
    Held(KeyedLocks& owner, std::string key, Entry& e) : owner_(owner), key_(std::move(key)), e_(e) {
      e_.mu.lock();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
      e_.mu.unlock();
      owner_.Release(key_);
    }

   private:
    KeyedLocks& owner_;
    std::string key_;
    Entry& e_;
  };

  // Waits for the lock of `key` and holds it.
  std::unique_ptr<Held> Lock(const std::string& key) {
    Entry* e;
    {
      std::lock_guard lk(mu_);
      auto& slot = locks_[key];
      if (!slot) slot = std::make_unique<Entry>();
      ++slot->users;
      e = slot.get();
    }
    return std::make_unique<Held>(*this, key, *e);
  }

  // Keys with a holder or a waiter.
  std::size_t Size() {
    std::lock_guard lk(mu_);
    return locks_.size();
  }

 private:
  void Release(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = locks_.find(key);
    if (it != locks_.end() && --it->second->users == 0) locks_.erase(it);
  }

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Entry>> locks_;
};

}  // namespace fennservice
