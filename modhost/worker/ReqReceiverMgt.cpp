/*
 * Keeps one map from ModuleKey to receiver under one mutex. Every method holds the mutex for its
 * whole run, including the receiver calls it makes. AddReceiver keeps the first registration of a
 * key, while ReplaceReceiver stops and replaces a different earlier receiver. CheckStopOver
 * forgets all receivers at once, and only after each one reports its work finished.
 */
#include "modhost/worker/ReqReceiverMgt.h"

#include "modhost/common/Log.h"

namespace modhost {

ReqReceiverMgt& ReqReceiverMgt::Instance() {
  static ReqReceiverMgt* registry = new ReqReceiverMgt;
  return *registry;
}

bool ReqReceiverMgt::AddReceiver(const ModuleKey& key, ReceiverPtr receiver) {
  std::lock_guard<std::mutex> g(mutex_);
  // emplace leaves an existing entry untouched and reports false.
  return receivers_.emplace(key, std::move(receiver)).second;
}

void ReqReceiverMgt::ReplaceReceiver(const ModuleKey& key, ReceiverPtr receiver) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = receivers_.find(key);
  if (it == receivers_.end()) {
    receivers_.emplace(key, std::move(receiver));
    return;
  }
  // A receiver registered again for its own key is not stopped, and an empty previous entry is
  // simply overwritten.
  if (it->second && it->second != receiver) {
    it->second->stop();
  }
  it->second = std::move(receiver);
}

ReqReceiverMgt::ReceiverPtr ReqReceiverMgt::GetReceiver(const ModuleKey& key) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = receivers_.find(key);
  return it == receivers_.end() ? nullptr : it->second;
}

void ReqReceiverMgt::Clear() {
  std::lock_guard<std::mutex> g(mutex_);
  receivers_.clear();
}

void ReqReceiverMgt::StopAll() {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& [key, receiver] : receivers_) {
    receiver->stop();
  }
}

void ReqReceiverMgt::SetNotReceiveAll() {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& [key, receiver] : receivers_) {
    receiver->SetNotReceive();
  }
}

void ReqReceiverMgt::StopReceiver(const ModuleKey& key) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = receivers_.find(key);
  if (it != receivers_.end()) {
    it->second->stop();
  }
}

void ReqReceiverMgt::SetNotReceiveNewRequest(const ModuleKey& key) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = receivers_.find(key);
  if (it == receivers_.end()) {
    LogInfo("can't find module," + key.getName() + ":" + key.getVersion(), MH_POS);
    return;
  }
  it->second->SetNotReceive();
}

void ReqReceiverMgt::ReconnectReceiver(const ModuleKey& key) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = receivers_.find(key);
  if (it != receivers_.end()) {
    it->second->reconect();
  }
}

bool ReqReceiverMgt::HasReceiver() const {
  std::lock_guard<std::mutex> g(mutex_);
  return !receivers_.empty();
}

bool ReqReceiverMgt::AllStopped() const {
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& [key, receiver] : receivers_) {
    // The first receiver still running decides the result; an empty map gives true.
    if (!receiver->IsStopped()) {
      return false;
    }
  }
  return true;
}

bool ReqReceiverMgt::CheckStopOver() {
  std::lock_guard<std::mutex> g(mutex_);
  for (auto& [key, receiver] : receivers_) {
    LogInfo("ReqReceiverMgt CheckStopOver:" + key.getName(), MH_POS);
    // The check stops at the first unfinished receiver, so later receivers are neither asked nor
    // logged in this call, and nothing is cleared.
    if (!receiver->CheckStopOver()) {
      return false;
    }
  }
  // Every receiver is finished: they are forgotten together (none is
  // removed while another one still works).
  receivers_.clear();
  return true;
}

size_t ReqReceiverMgt::Size() const {
  std::lock_guard<std::mutex> g(mutex_);
  return receivers_.size();
}

}  // namespace modhost
