#pragma once
// The master's end of the inner socket: listens on the path, accepts the
// workers' connections, waits for input on all of them with one epoll
// instance on its own thread and hands every whole line it reads to its
// IIOHandler. A connection's unfinished last line is kept for its next read.
//
// Connection descriptors are closed only by the server thread: others end a
// connection with shutdown() (ProcessMgt does), the server then reads the
// end of input, tells its close listener (before the close, so nobody can
// write to the descriptor number once another file reuses it) and closes.

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "modhost/common/IIOHandler.h"

namespace modhost {

class UDSServer {
public:
    static constexpr size_t kBufferSize = 10240;
    // Longest unfinished line kept for a connection; beyond it the
    // connection is dropped.
    static constexpr size_t kMaxUnfinishedLine = 64 * 1024;

    explicit UDSServer(IIOHandler* handler);
    // Closes every descriptor the server still holds.
    virtual ~UDSServer();
    UDSServer(const UDSServer&) = delete;
    UDSServer& operator=(const UDSServer&) = delete;

    // Creates the listening socket on path (mode 0600, a stale file is
    // replaced) and the epoll instance. 0, or the failure code (logged).
    int32_t BindAndListen(const std::string& path);
    // The server thread's body: the event loop, until Stop.
    void Run();
    // Ends Run (tests; the master's server runs for the process's life).
    void Stop();
    void DispatchEvents(struct epoll_event* events, int count);
    void HandleAccpet();
    // Reads once from fd and hands the completed lines on. 0, or the errno
    // value of a failed read or end of input (the connection is dropped).
    int32_t DoRead(int fd);
    void AddEvent(int fd, uint32_t events);
    void DeleteEvent(int fd, uint32_t events);
    // Writes text whole to fd (looping over short writes). 0; the bounded
    // copy's code for a text of kBufferSize bytes or more; errno of a failed
    // write. Callers serialise (ProcessMgt's mutex).
    int32_t SendMsg(int fd, const std::string& text);

    // Called on the server thread with a connection's descriptor just
    // before the server closes it.
    void SetCloseListener(std::function<void(int fd)> listener) { onClose_ = std::move(listener); }

    bool IsRunning() const { return running_.load(); }

private:
    void DropConnection(int fd);

    int listenFd_ = -1;
    int epollFd_ = -1;
    int wakeFd_ = -1;
    std::atomic<bool> running_{false};
    char recvBuf_[kBufferSize];
    char sendBuf_[kBufferSize];
    std::map<int, std::string> unfinishedLines_;
    IIOHandler* handler_;
    std::function<void(int)> onClose_;
};

// text with its line feeds written as "\n", for one-line log messages.
std::string EscapeLineFeeds(const std::string& text);

}  // namespace modhost
