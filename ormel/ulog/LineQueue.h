// Log lines handed from any number of threads to one writer thread.
//
//   LineQueue q([&](const LineBatch& b) { ::write(fd, b.Text().data(), b.Text().size()); });
//   q.Push(line);          // the calling thread only copies the line into the pending batch
//   q.Push(error, true);   // urgent: written (with every line before it) before Push returns
//
// The writer thread sleeps until a line arrives, gathers what follows for a short while (one
// write per batch instead of one per line), then hands the batch to the write function. Lines are
// written in the order they were pushed, whoever writes them (the writer thread, an urgent Push or
// Flush): batches are taken and written under one lock. Flush writes every line pushed so far;
// Stop also ends the thread, after which Push writes in the calling thread.
//
// At process exit (exit(), return from main) every live queue is flushed and switched to writing
// in the calling thread, so nothing pushed before or after is lost. In a process forked from the
// one that built the queue, Push writes in the calling thread (the writer thread does not exist
// there).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ormel::ulog {

// Whole lines, one after another, with the end of each.
class LineBatch {
 public:
  // Room for `bytes` of lines (of about 64 bytes each or more) without growing.
  void Reserve(std::size_t bytes) {
    if (text_.capacity() >= bytes) return;
    text_.reserve(bytes);
    ends_.reserve(bytes / 64);
  }
  void Add(std::string_view line) {
    text_.append(line);
    ends_.push_back(text_.size());
  }
  std::size_t Count() const noexcept { return ends_.size(); }
  bool Empty() const noexcept { return ends_.empty(); }
  std::string_view Text() const noexcept { return text_; }
  std::string_view Line(std::size_t i) const noexcept {
    std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  void Clear() noexcept {
    text_.clear();
    ends_.clear();
  }
  void Swap(LineBatch& other) noexcept {
    text_.swap(other.text_);
    ends_.swap(other.ends_);
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
};

class LineQueue {
 public:
  using WriteFn = std::function<void(const LineBatch&)>;

  struct Options {
    // How long the writer gathers lines after the first one of a batch arrives; a line reaches
    // the write function within about this time (plus the write of the batch before it).
    std::chrono::microseconds gather{2000};
    // Pending bytes at which the writer starts at once instead of gathering further.
    std::size_t wakeBytes = 256 * 1024;
    // Pending bytes beyond which a Push waits for the writer (block) or leaves its line out
    // (drop, counted in Dropped()); 0: no limit.
    std::size_t maxBytes = 0;
    bool dropWhenFull = false;
    // Queues built with one lock share it (null: a lock of the queue's own); PushAll hands a line
    // to several of them under that one lock.
    std::shared_ptr<std::mutex> lock;
  };

  explicit LineQueue(WriteFn write);
  LineQueue(WriteFn write, Options options);
  // Stop().
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Hands one whole line over. Urgent: written before Push returns.
  void Push(std::string_view line, bool urgent = false);
  // Hands one line to each queue (all built with the same Options::lock) under that lock, so
  // every queue gets the lines of all threads in one order; null entries are skipped.
  static void PushAll(std::initializer_list<LineQueue*> queues, std::string_view line);
  // Writes every line pushed so far, in the calling thread, and returns when they are written.
  void Flush();
  // Flush, then ends the writer thread; later pushes are written at once by the pushing thread.
  void Stop();

  // The id of the calling process, read from the system once per process (a child made by fork
  // reads its own): getpid is a system call, and Push asks on every line.
  static pid_t ProcessId() noexcept;

  // Lines left out because the queue was full (dropWhenFull only).
  std::uint64_t Dropped() const;

  // Flushes every live queue of this process and makes each write in the calling thread from
  // now on (run at exit; also for a process that ends by other means).
  static void FlushAll();

 private:
  void Run();
  void StartLocked();
  // Push under the queue's lock (held by lk): false when the line was left out.
  bool PushLocked(std::unique_lock<std::mutex>& lk, std::string_view line, bool& urgent);
  // A forked child: written at once by the calling thread.
  bool WriteInChild(std::string_view line);
  // Writes the pending batch; the caller holds writeM_.
  void WritePending();

  WriteFn write_;
  Options opt_;
  pid_t pid_;

  std::mutex writeM_;  // taken before m_: one batch written at a time, in order
  LineBatch writing_;  // under writeM_

  std::shared_ptr<std::mutex> lock_;  // m_: one queue's own, or shared (Options::lock)
  std::mutex& m_;
  std::condition_variable wake_;   // the writer: a line arrived, a stop
  std::condition_variable space_;  // blocked pushers: room in the pending batch
  LineBatch pending_;
  bool idle_ = false;  // the writer waits for a first line
  bool stop_ = false;
  bool started_ = false;
  std::uint64_t dropped_ = 0;
  std::thread thread_;
};

}  // namespace ormel::ulog
