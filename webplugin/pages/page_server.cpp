/*
 * Shows dialogs as web pages on a loopback port and returns the button that the browser's form
 * sends back. One thread runs serve, which collects requests and passes each whole one to answer;
 * the thread that calls runModal publishes its dialog and sleeps until answer stores a result. The
 * two sides share the dialog, its sequence number, the result, the progress text and the time of
 * the last request, which they touch under m_mutex. A random token at the start of the path must
 * match before a request reaches any of that state.
 */
#include "webplugin/pages/page_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <vector>

#include "webplugin/core/http/http_parser.h"

namespace mfcpages {

namespace {

using Ref = GTWStringRefT<char>;

// Reading stops at the first chunk that reaches this size. Chunks hold up to 4096 bytes, so a
// buffer can grow to 65535 + 4096 = 69631 bytes before answer sees it.
constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr int kClientSeconds = 10;  // a connection that sends no whole request in time is dropped

// A reference with no data becomes an empty string, since std::string must not be built from a
// null pointer.
std::string str(const Ref& r) {
    return r.getData() == nullptr ? std::string()
                                  : std::string(r.getData(), static_cast<std::size_t>(r.getLen()));
}

// Returns 48 hexadecimal digits made from 24 random bytes, or an empty string with the error set,
// which start takes as failure. getrandom may be interrupted or deliver fewer bytes than asked, so
// the loop goes on until the array is full.
std::string randomToken(std::string* error) {
    unsigned char bytes[24];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            *error = std::string("no random bytes: ") + std::strerror(errno);
            return {};
        }
        got += static_cast<std::size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string t;
    for (unsigned char b : bytes) {
        t += hex[b >> 4];
        t += hex[b & 15];
    }
    return t;
}

// Compares without an early exit, so that the time taken tells nothing of the token.
bool sameText(const std::string& a, const std::string& b) {
    // The token has a fixed length, so leaving early on a different size tells nothing of its
    // digits.
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Where the header block ends (the body starts), or npos while it is incomplete.
std::size_t headerEnd(const std::string& r) {
    // The earlier of the two blank-line forms wins, so a later one inside the body is not mistaken
    // for the end of the headers. With "GET / HTTP/1.0\n\nx\r\n\r\n" the bare form is found at 14
    // and the body starts at 16. complete and answer both use this, so they agree on where the
    // body begins.
    std::size_t a = r.find("\r\n\r\n");
    std::size_t b = r.find("\n\n");
    if (a != std::string::npos && (b == std::string::npos || a + 2 <= b))
        return a + 4;
    return b == std::string::npos ? std::string::npos : b + 2;
}

// The declared body length, 0 without one, -1 when it is no plain decimal number.
long contentLength(const std::string& head) {
    GTWBufferCursor cursor;
    cursor.set(reinterpret_cast<const unsigned char*>(head.data()),
               static_cast<int32_t>(head.size()));
    GTWHTTPMethod method = GTW_HTTP_GET;
    Ref methodText(nullptr, &gtw_strcmp, &gtw_string_hasher), uri = methodText,
                                                              version = methodText;
    // A head that does not parse counts as having no body, so the request is whole at once and
    // answer, which parses the same bytes again, can reply with 400 instead of waiting for more.
    if (GTWHTTPParser::parseRequestLine(cursor, &method, &methodText, &uri, &version) != 0)
        return 0;
    GTWHTTPHeaderTable headers;
    if (GTWHTTPParser::parseHeaderSet(cursor, &headers) != 0)
        return 0;
    GTWNCPStringRef value;
    if (headers.find(GTWStringRef("Content-Length"), value) != 0)
        return 0;
    std::string v(value.getData(), static_cast<std::size_t>(value.getLen()));
    // At most 7 digits are accepted, that is up to 9999999, so stol below can neither overflow nor
    // throw.
    if (v.empty() || v.size() > 7 || v.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::stol(v);
}

// True when the request is whole (or can never become valid, which answer() then refuses).
bool complete(const std::string& r) {
    std::size_t end = headerEnd(r);
    if (end == std::string::npos)
        return r.size() >= kMaxRequest;
    // A head of 100 bytes that declares 20 is whole at 120 bytes. The test for a negative length
    // must come before the cast, which would turn -1 into a huge size that is never reached.
    long length = contentLength(r.substr(0, end));
    return length < 0 || r.size() - end >= static_cast<std::size_t>(length) ||
           r.size() >= kMaxRequest;
}

void writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the browser has closed would raise SIGPIPE
        // and by default end the process. Other errors, the send timeout included, give up on the
        // rest of the response, and the caller closes the socket.
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::unique_ptr<PageServer> PageServer::start(std::string* error) {
    std::unique_ptr<PageServer> s(new PageServer());
    // The token comes first, and an empty one ends the start before a socket is opened.
    s->m_token = randomToken(error);
    if (s->m_token.empty())
        return nullptr;
    s->m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the system picks a free one and getsockname below reads it back
    // into the same structure.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (s->m_listen < 0 || bind(s->m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(s->m_listen, 16) != 0 ||
        getsockname(s->m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        pipe2(s->m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
        return nullptr;
    }
    s->m_port = ntohs(a.sin_port);
    // The thread starts last, when the descriptors and the token it uses are in place. It holds a
    // plain pointer to the server, which is why the destructor has to join it.
    s->m_thread = std::thread([p = s.get()] { p->serve(); });
    return s;
}

// The order matters: set the flag, wake runModal and the poll loop, join the thread, and only then
// close the descriptors, which serve would otherwise still be polling. The byte in the pipe saves
// waiting for the poll timeout of up to 500 ms.
PageServer::~PageServer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_answered.notify_all();
    if (m_wake[1] >= 0) {
        char c = 0;
        (void)!write(m_wake[1], &c, 1);
    }
    if (m_thread.joinable())
        m_thread.join();
    for (int fd : {m_listen, m_wake[0], m_wake[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

std::string PageServer::address() const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/" + m_token + "/";
}

// A dialog that is already waiting takes up the new limit when it next wakes, as nothing is
// signalled here.
void PageServer::setIdleLimit(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idleLimit = limit;
}

// Blocks until a form has been accepted, the server stops or the idle limit passes; the last two
// return kCancel. A result of 0 stands for no answer yet. The new sequence number makes forms from
// earlier dialogs stale.
int PageServer::runModal(mfc::Dialog& dialog) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_dialog = &dialog;
    ++m_seq;
    m_result = 0;
    // The dialog has the whole limit for its page to be asked for, from its start or from the
    // page's last request, whichever is later.
    const auto shownAt = std::chrono::steady_clock::now();
    bool abandoned = false;
    while (m_result == 0 && !m_stopping) {
        // The deadline is worked out again on each pass because requests move m_lastSeen without
        // waking this thread. With a limit of 60 s and a last request at 50 s, the wait ends at 60
        // s, finds the deadline now at 110 s and goes on.
        const auto deadline = std::max(shownAt, m_lastSeen) + m_idleLimit;
        if (std::chrono::steady_clock::now() >= deadline) {
            abandoned = true;
            break;
        }
        m_answered.wait_until(lock, deadline);
    }
    // The dialog belongs to the caller and may be gone after the return, so the pointer is cleared
    // while the lock is still held.
    m_dialog = nullptr;
    int result = m_result != 0 ? m_result : mfc::kCancel;
    m_result = 0;
    if (abandoned && m_notices != nullptr) {
        *m_notices << "No browser has asked for the page \"" << dialog.title << "\" for "
                   << m_idleLimit.count() / 1000 << " s: the dialog ends as cancelled.\n"
                   << std::flush;
    }
    return result;
}

void PageServer::progress(const std::string& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_progress = text;
}

void PageServer::serve() {
    struct Client {
        int fd;
        std::string in;
        std::chrono::steady_clock::time_point deadline;
    };
    std::vector<Client> clients;
    while (true) {
        // The wake pipe and the listening socket take the first two places, so client i is at
        // fds[i + 2]. New connections are accepted only after the client loop, which keeps the two
        // vectors in step.
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}, {m_listen, POLLIN, 0}};
        for (const Client& c : clients)
            fds.push_back({c.fd, POLLIN, 0});
        // The timeout lets client deadlines be checked when nothing arrives. After an interrupted
        // poll the revents fields are still 0, so no socket is read by mistake.
        int n = poll(fds.data(), fds.size(), 500);
        if (n < 0 && errno != EINTR)
            break;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                break;
        }
        auto now = std::chrono::steady_clock::now();
        std::vector<Client> kept;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            bool done = false;
            if (fds[i + 2].revents != 0) {
                char buf[4096];
                ssize_t got = recv(c.fd, buf, sizeof buf, 0);
                // A closed or failed connection also sets revents, and recv then reports 0 or an
                // error, which ends the client here.
                if (got <= 0) {
                    done = true;
                } else {
                    c.in.append(buf, static_cast<std::size_t>(got));
                    if (complete(c.in)) {
                        writeAll(c.fd, answer(c.in));
                        done = true;
                    }
                }
            } else if (now > c.deadline) {
                done = true;
            }
            if (done) {
                close(c.fd);
            } else {
                kept.push_back(std::move(c));
            }
        }
        clients = std::move(kept);
        if (fds[1].revents & POLLIN) {
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                // Responses are sent from this one thread, so a client that stops reading would
                // hold up the others; a send gives up after 2 s.
                timeval tv{2, 0};
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
                clients.push_back({fd, {}, now + std::chrono::seconds(kClientSeconds)});
            }
        }
    }
    for (const Client& c : clients)
        close(c.fd);
}

// The body is inserted as it is, so callers must have escaped any text in it.
std::string PageServer::page(int status, const std::string& reason, const std::string& body) const {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\n"
           "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string PageServer::answer(const std::string& request) {
    const std::string refused =
        page(403, "Forbidden", "<!DOCTYPE html><title>Refused</title><p>Refused.</p>\n");
    std::size_t end = headerEnd(request);
    if (end == std::string::npos || request.size() > kMaxRequest) {
        return page(400, "Bad Request", "<!DOCTYPE html><p>Bad request.</p>\n");
    }
    GTWBufferCursor cursor;
    cursor.set(reinterpret_cast<const unsigned char*>(request.data()), static_cast<int32_t>(end));
    GTWHTTPMethod method = GTW_HTTP_GET;
    Ref methodText(nullptr, &gtw_strcmp, &gtw_string_hasher), uriRef = methodText,
                                                              version = methodText;
    GTWHTTPHeaderTable headers;
    if (GTWHTTPParser::parseRequestLine(cursor, &method, &methodText, &uriRef, &version) != 0 ||
        GTWHTTPParser::parseHeaderSet(cursor, &headers) != 0) {
        return page(400, "Bad Request", "<!DOCTYPE html><p>Bad request.</p>\n");
    }
    const std::string uri = str(uriRef);
    const std::string prefix = "/" + m_token + "/";
    // The size is tested first so that substr yields exactly the prefix length. A request that
    // fails here returns before m_lastSeen is updated, so it cannot keep a dialog open.
    if (uri.size() < prefix.size() || !sameText(uri.substr(0, prefix.size()), prefix))
        return refused;
    const std::string rest = uri.substr(prefix.size());
    const std::string action = prefix + "answer";
    const std::string alive = prefix + "alive";

    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastSeen = std::chrono::steady_clock::now();
    // The page's script asks this at a fraction of the idle limit while the page is open.
    const long aliveMs = std::clamp<long>(static_cast<long>(m_idleLimit.count()) / 6, 250, 15000);
    // Runs with m_mutex held. A non-zero m_result means that the dialog was answered but runModal
    // has not woken yet, so it must not be shown again.
    auto current = [&](const std::string& error) {
        if (m_dialog == nullptr || m_result != 0) {
            // Between two dialogs: the page asks again shortly.
            std::string body =
                "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
                "content=\"1\"><title>Working</title></head><body><p class=\"progress\">" +
                mfc::escapeHtml(m_progress.empty() ? "Working..." : m_progress) +
                "</p></body></html>\n";
            return page(200, "OK", body);
        }
        return page(200, "OK",
                    mfc::renderPage(*m_dialog, action, m_seq, error, m_progress, alive,
                                    static_cast<unsigned>(aliveMs)));
    };
    if (method == GTW_HTTP_GET && rest.empty())
        return current({});
    // The request has already done its work by updating m_lastSeen above, so the reply is empty.
    if (rest == "alive" && (method == GTW_HTTP_POST || method == GTW_HTTP_GET)) {
        return "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nConnection: close\r\n"
               "Content-Length: 0\r\n\r\n";
    }
    if (method != GTW_HTTP_POST || rest != "answer") {
        return page(404, "Not Found", "<!DOCTYPE html><p>Not found.</p>\n");
    }
    const std::string body = request.substr(end);
    GTWBufferCursor bodyCursor;
    bodyCursor.set(reinterpret_cast<const unsigned char*>(body.data()),
                   static_cast<int32_t>(body.size()));
    GTWPostArgTable form;
    if (!body.empty() && GTWHTTPParser::parsePostDataSet(bodyCursor, &form) != 0) {
        return page(400, "Bad Request", "<!DOCTYPE html><p>Bad form.</p>\n");
    }
    mfc::Answer a;
    std::string seq;
    const GTWStringRef* k = nullptr;
    const GTWNCPString* v = nullptr;
    for (auto it = form.iterate(); it.next(k, v);) {
        std::string name(k->getData(), static_cast<std::size_t>(k->getLen()));
        std::string value(v->getData(), static_cast<std::size_t>(v->getLen()));
        if (name == "seq") {
            seq = value;
        } else if (name == "button") {
            // Up to 6 digits are converted, which stoi can always hold; an empty, longer or
            // non-numeric value becomes -1 instead of throwing.
            a.button = value.size() <= 6 && !value.empty() &&
                               value.find_first_not_of("0123456789") == std::string::npos
                           ? std::stoi(value)
                           : -1;
        } else {
            a.fields.emplace_back(std::move(name), std::move(value));
        }
    }
    // A second tab, or a form sent twice, still carries the old number or finds the dialog
    // answered, and gets 409 instead of answering the next dialog. An empty body has no number and
    // ends here too.
    if (m_dialog == nullptr || m_result != 0 || seq != std::to_string(m_seq)) {
        return page(409, "Conflict",
                    "<!DOCTYPE html><title>Expired</title><p>This page has been answered already. "
                    "<a href=\"" +
                        mfc::escapeHtml(prefix) + "\">Show the current page</a>.</p>\n");
    }
    // A refusal shows the same dialog again with the reason. m_seq is unchanged, so the corrected
    // form is still accepted.
    std::string why = mfc::apply(*m_dialog, a);
    if (!why.empty())
        return current(why);
    m_result = a.button;
    m_answered.notify_all();
    // The 303 makes the browser fetch the page with GET, so a reload does not send the form again.
    return "HTTP/1.1 303 See Other\r\nLocation: " + prefix +
           "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: "
           "close\r\nContent-Length: 0\r\n\r\n";
}

}  // namespace mfcpages

namespace mfc {

// The stream is kept for the notices that runModal writes later, so it must outlive the returned
// backend. On failure the result is null and start has set the error.
std::unique_ptr<Backend> makePageBackend(std::ostream& announce, std::string* error) {
    std::unique_ptr<mfcpages::PageServer> server = mfcpages::PageServer::start(error);
    if (server == nullptr)
        return nullptr;
    server->setNotices(&announce);
    announce << "Open " << server->address() << " in a browser on this machine.\n" << std::flush;
    return server;
}

}  // namespace mfc
