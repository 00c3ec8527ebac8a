// The page back end of the configuration programs' dialogs: a small HTTP server on 127.0.0.1
// that shows the dialog the engine thread waits on as a page and hands the page's form back to
// it. Every address lives under a random token (the program prints the address once); a
// request without it is refused. Requests are read with the plug-in side's HTTP parser.
//
// A page that is open asks the server at a fraction of the idle limit (its script posts to
// "alive"), and the page between two dialogs reloads itself each second. A dialog for which no
// request of the page has come for the idle limit (two minutes unless set) ends as cancelled:
// the browser that showed it has gone, or none ever did.
#pragma once

#include <chrono>
#include <condition_variable>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/mfc/backend.h"

namespace mfcpages {

class PageServer : public mfc::Backend {
  public:
    // Listens on an ephemeral port of 127.0.0.1; null with the reason in *error.
    static std::unique_ptr<PageServer> start(std::string* error);
    ~PageServer() override;
    PageServer(const PageServer&) = delete;
    PageServer& operator=(const PageServer&) = delete;

    // http://127.0.0.1:<port>/<token>/
    std::string address() const;
    int port() const { return m_port; }

    int runModal(mfc::Dialog& dialog) override;
    void progress(const std::string& text) override;

    static constexpr std::chrono::milliseconds kDefaultIdleLimit{120000};
    // How long a dialog waits without a request of its page before it ends as cancelled.
    void setIdleLimit(std::chrono::milliseconds limit);
    // Where the server says that it cancelled a dialog for want of its page (none: silent).
    void setNotices(std::ostream* out) { m_notices = out; }

  private:
    PageServer() = default;
    void serve();
    // The full response to one request.
    std::string answer(const std::string& request);
    std::string page(int status, const std::string& reason, const std::string& body) const;

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    int m_port = 0;
    std::string m_token;
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_answered;
    mfc::Dialog* m_dialog = nullptr;  // the dialog the engine waits on
    unsigned long m_seq = 0;          // raised with each dialog shown
    int m_result = 0;                 // set when the waiting dialog was answered
    bool m_stopping = false;
    std::string m_progress;
    std::chrono::milliseconds m_idleLimit = kDefaultIdleLimit;
    std::chrono::steady_clock::time_point m_lastSeen{};  // the last request with the token
    std::ostream* m_notices = nullptr;
};

}  // namespace mfcpages
