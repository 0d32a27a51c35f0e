#pragma once
// The worker's registry of request receivers by module key (C modules and,
// later, Tomcat modules). One per process, never destroyed; a new worker
// empties the copy it inherits from the master (Clear, a worker start hook).
//
// Every operation holds the registry mutex for its whole run, including the
// receiver operations it calls (those only flag and post; none blocks).

#include <map>
#include <memory>
#include <mutex>

#include "modhost/common/ModuleKey.h"
#include "modhost/worker/IRequestReceiver.h"

namespace modhost {

class ReqReceiverMgt {
 public:
  using ReceiverPtr = std::shared_ptr<IRequestReceiver>;

  static ReqReceiverMgt& Instance();
  ReqReceiverMgt() = default;
  ReqReceiverMgt(const ReqReceiverMgt&) = delete;
  ReqReceiverMgt& operator=(const ReqReceiverMgt&) = delete;

  // Registers receiver for key. A key already registered is left as it is
  // (false).
  bool AddReceiver(const ModuleKey& key, ReceiverPtr receiver);
  // Registers receiver for key in place of a registered one, which is
  // stopped first.
  void ReplaceReceiver(const ModuleKey& key, ReceiverPtr receiver);
  // The receiver registered for key; null when none.
  ReceiverPtr GetReceiver(const ModuleKey& key) const;
  // Forgets every receiver (stopping none: used in a fresh worker).
  void Clear();
  // stop on every receiver, in key order.
  void StopAll();
  // SetNotReceive on every receiver, in key order.
  void SetNotReceiveAll();
  // stop on key's receiver; nothing when none is registered.
  void StopReceiver(const ModuleKey& key);
  // SetNotReceive on key's receiver; logs "can't find module," when none.
  void SetNotReceiveNewRequest(const ModuleKey& key);
  // reconect on key's receiver; nothing when none is registered.
  void ReconnectReceiver(const ModuleKey& key);
  // Whether any receiver is registered.
  bool HasReceiver() const;
  // Whether every registered receiver has stopped (true when none is).
  bool AllStopped() const;
  // Whether every receiver's requests are finished; when they all are,
  // the receivers are forgotten. True for an empty registry.
  bool CheckStopOver();
  size_t Size() const;

 private:
  mutable std::mutex mutex_;
  std::map<ModuleKey, ReceiverPtr> receivers_;
};

}  // namespace modhost
