// What the TLS set-up tells an operator: notes at start (mode, own certificate, risky settings),
// the reason of a failed handshake, and bounded info lines for handshakes a server refused.
//
//   for (auto& n : sslauth::SetupNotes()) n.warn ? log->Warn(n.text) : log->Info(n.text);
//   sslauth::SetHandshakeLog([log](const std::string& line) { log->Info(line); });
//   // in a server, after a failed handshake:
//   sslauth::LogRefusedHandshake("10.0.0.7:51234", ssl, ec.message());
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ormel::sslauth {

// Days before its end from which the own certificate is warned about.
inline constexpr int kCertificateWarnDays = 30;

struct SetupNote {
  bool warn = false;
  std::string text;
};

// Notes on the settings Init built, as of `now`: the own certificate's file, subject and end
// (info); warn lines when it has expired, is not valid yet or ends within kCertificateWarnDays,
// when SSL_SKIP_HOST_CHECK turned the host check off, and for the private key and each key-store
// file that group or others may access. Empty before Init built a side.
std::vector<SetupNote> SetupNotes(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The reason of a failed handshake: `error` (the TLS library's text), and the certificate check's
// own reason ("certificate has expired", "hostname mismatch", ...) when the check failed.
std::string HandshakeFailureReason(const SSL* ssl, const std::string& error);

// Bounds the lines of refused handshakes: at most `perWindow` lines each `window`; what is
// left out is counted and said in the next line written.
class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RefusalLog(std::size_t perWindow = 20, Clock::duration window = std::chrono::seconds(60))
      : perWindow_(perWindow), window_(window) {}
  // The lines to write for one refused handshake (none when over the bound).
  std::vector<std::string> Note(const std::string& peer, const std::string& reason, Clock::time_point now);

 private:
  std::mutex mu_;
  std::size_t perWindow_;
  Clock::duration window_;
  Clock::time_point windowStart_{};
  bool started_ = false;
  std::size_t written_ = 0;
  std::uint64_t skipped_ = 0;
};

// Where the program's refused-handshake lines go (info); null: nowhere.
void SetHandshakeLog(std::function<void(const std::string&)> sink);
// One refused server handshake from `peer` ("address:port"), through the program's RefusalLog.
void LogRefusedHandshake(const std::string& peer, const SSL* ssl, const std::string& error);

}  // namespace ormel::sslauth
