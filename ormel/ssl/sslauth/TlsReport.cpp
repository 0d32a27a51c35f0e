/*
 * Turns the stored TLS settings into start-up notes for an operator, explains why a handshake
 * failed, and rate-limits log lines for handshakes a server refused. SetupNotes reads the settings
 * Init built and checks the certificate dates and file modes. LogRefusedHandshake joins
 * HandshakeFailureReason with one process-wide RefusalLog and sends the lines it returns to the
 * sink set by SetHandshakeLog.
 */
#include "ormel/ssl/sslauth/TlsReport.h"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <ctime>
#include <memory>
#include <utility>

#include "ormel/ssl/sslauth/SslAuth.h"

namespace ormel::sslauth {

namespace {

std::string SubjectText(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, XN_FLAG_RFC2253) < 0) {
    ERR_clear_error();
    return "?";
  }
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &p);
  // The memory BIO's data has no terminating NUL, so the returned length marks where the text
  // ends.
  return std::string(p, static_cast<std::size_t>(n));
}

std::string TimeText(const ASN1_TIME* t) {
  std::tm tm{};
  // ASN1_TIME_to_tm gives UTC, which the " UTC" suffix states. A missing or unparsable time prints
  // "?".
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// Days and seconds from `now` to `t` (negative: in the past); false when unknown.
bool Until(const ASN1_TIME* t, std::time_t now, int& days, int& secs) {
  std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> n(ASN1_TIME_set(nullptr, now), ASN1_TIME_free);
  // ASN1_TIME_diff returns whole days plus leftover seconds, both with the same sign; an end 36
  // hours after now gives days 1 and secs 43200.
  return n && t != nullptr && ASN1_TIME_diff(&days, &secs, n.get(), t) == 1;
}

// A warn note when group or others have any access to the file.
void CheckOwnerOnly(std::vector<SetupNote>& out, const char* what, const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  // 077 keeps the group and other permission bits: mode 0644 leaves 0044 and warns, while 0600
  // leaves 0 and stays silent. A missing file or an empty path gives no note.
  if ((st.st_mode & 077) == 0) return;
  out.push_back({true, fmt::format("{} {} may be read by group or others (mode {:04o}); allow its owner only "
                                   "(chmod 600)",
                                   what, path, st.st_mode & 07777)});
}

}  // namespace

std::vector<SetupNote> SetupNotes(std::chrono::system_clock::time_point now) {
  std::vector<SetupNote> out;
  auto server = ServerTlsConfig();
  auto client = ClientTlsConfig();
  // The server's certificate is reported when there is one, and the client's otherwise.
  const auto& own = server ? server : client;
  if (!own) return out;
  X509* cert = own->Certificate();
  if (cert != nullptr) {
    const std::string file = own->CertFile();
    const std::string until = TimeText(X509_get0_notAfter(cert));
    out.push_back({false, fmt::format("TLS certificate {}: subject \"{}\", valid from {} until {}", file,
                                      SubjectText(cert), TimeText(X509_get0_notBefore(cert)), until)});
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    int days = 0, secs = 0;
    if (Until(X509_get0_notAfter(cert), t, days, secs)) {
      // days 0 with secs 0 counts as expired, so the exact end time already warns.
      if (days < 0 || (days == 0 && secs <= 0)) {
        out.push_back({true, fmt::format("TLS certificate {} has expired (valid until {}): peers refuse it; "
                                         "renew it",
                                         file, until)});
      } else if (days < kCertificateWarnDays) {
        // With 30 days of warning, 29 days left gives "expires in 29 days", 1 gives "1 day", and
        // 30 gives no warning.
        out.push_back({true, fmt::format("TLS certificate {} expires in {} day{} (valid until {}): renew it",
                                         file, days, days == 1 ? "" : "s", until)});
      }
    }
    // This reuses days and secs; a positive difference means notBefore still lies ahead of now.
    if (Until(X509_get0_notBefore(cert), t, days, secs) && (days > 0 || secs > 0))
      out.push_back({true, fmt::format("TLS certificate {} is not valid yet (valid from {}): peers refuse it",
                                       file, TimeText(X509_get0_notBefore(cert)))});
  }
  if (client && !client->CheckServerHost())
    out.push_back({true, std::string(kSkipHostCheckEnv) +
                             " is set: a server's certificate is not checked against the host name or "
                             "address called"});
  CheckOwnerOnly(out, "private key file", own->KeyFile());
  if (auto dir = KeyStoreDir()) {
    auto [root, shared] = KeyStoreFiles(*dir);
    CheckOwnerOnly(out, "key-store file", root);
    CheckOwnerOnly(out, "key-store file", shared);
  }
  return out;
}

std::string HandshakeFailureReason(const SSL* ssl, const std::string& error) {
  std::string reason = error;
  if (ssl != nullptr) {
    const long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) {
      const char* why = X509_verify_cert_error_string(v);
      // The check's reason is added only when the library text does not already hold it, so the
      // same words do not appear twice.
      if (why != nullptr && reason.find(why) == std::string::npos) reason += fmt::format(": {}", why);
    }
  }
  if (reason.find("http request") != std::string::npos ||
      reason.find("wrong version number") != std::string::npos)
    reason += " (the peer does not speak TLS: plain HTTP?)";
  return reason;
}

std::vector<std::string> RefusalLog::Note(const std::string& peer, const std::string& reason,
                                          Clock::time_point now) {
  std::vector<std::string> lines;
  std::lock_guard lk(mu_);
  // Windows are fixed, not sliding: a new one starts with the first note that arrives once window_
  // has passed since the previous start.
  if (!started_ || now - windowStart_ >= window_) {
    started_ = true;
    windowStart_ = now;
    written_ = 0;
  }
  if (written_ >= perWindow_) {
    ++skipped_;
    return lines;
  }
  // skipped_ is not cleared when a window starts, only once it is reported. With the defaults, 25
  // refusals in one minute give 20 lines, and the first note of the next window begins with "5
  // refused TLS handshakes not logged".
  if (skipped_ > 0) {
    lines.push_back(fmt::format("{} refused TLS handshakes not logged (at most {} are logged in {} s)",
                                skipped_, perWindow_,
                                std::chrono::duration_cast<std::chrono::seconds>(window_).count()));
    skipped_ = 0;
  }
  constexpr std::size_t kMax = 512;  // a peer's text never makes a long line
  // A reason over 512 characters keeps its first 512 and gains "..." at the end.
  std::string r = reason.size() > kMax ? reason.substr(0, kMax) + "..." : reason;
  lines.push_back(fmt::format("TLS handshake refused from {}: {}", peer, r));
  ++written_;
  return lines;
}

namespace {
struct HandshakeLog {
  std::mutex mu;
  std::function<void(const std::string&)> sink;
  RefusalLog limit;
};
HandshakeLog& Hl() {
  static auto* h = new HandshakeLog();  // never destroyed: servers may log while the program exits
  return *h;
}
}  // namespace

void SetHandshakeLog(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(Hl().mu);
  Hl().sink = std::move(sink);
}

void LogRefusedHandshake(const std::string& peer, const SSL* ssl, const std::string& error) {
  std::function<void(const std::string&)> sink;
  {
    // The sink is copied under the lock and called outside it, so a slow sink or one that calls
    // SetHandshakeLog does not block or deadlock other callers. RefusalLog guards itself with its
    // own mutex.
    std::lock_guard lk(Hl().mu);
    sink = Hl().sink;
  }
  // With no sink, neither the reason is built nor the count kept, so refusals made before a sink
  // is set never show up in a skipped count.
  if (!sink) return;
  for (const auto& line : Hl().limit.Note(peer, HandshakeFailureReason(ssl, error), RefusalLog::Clock::now()))
    sink(line);
}

}  // namespace ormel::sslauth
