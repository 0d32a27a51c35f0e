#pragma once
// A hosted module's request receiver: the part of a worker that takes the
// module's requests from the gateway. C modules have a CModuleRequestReceiver
// each; the receivers are registered by module key in ReqReceiverMgt, which
// owns them (shared: a receiver with socket work in flight keeps itself
// alive until that work has ended).

namespace modhost {

class IRequestReceiver {
 public:
  // Begin receiving. 0 when started.
  virtual int start() = 0;
  // Stop receiving and release the link to the gateway. Takes effect at
  // once (IsStopped is true on return); the socket is closed on the
  // receiver's own I/O thread.
  virtual void stop() = 0;
  // Refuse new requests; requests already taken in are still handed on.
  virtual void SetNotReceive() = 0;
  // True once the receiver refuses new requests or is stopped.
  virtual bool IsNotReceiving() = 0;
  // Re-establish the link to the gateway (a receiver that still receives).
  virtual void reconect() = 0;
  // Whether every request the receiver took in is finished.
  virtual bool CheckStopOver() = 0;
  // Whether the module is ready to serve.
  virtual bool ModuleHealthCheck() = 0;
  // True once stop has run.
  virtual bool IsStopped() = 0;
  virtual ~IRequestReceiver() = default;
};

}  // namespace modhost
