// gtw_plugin_peer: a scripted authorization server for the in-server plug-in's tests. It
// creates the proxy-interface channel like the server does and answers each question from a
// script, one rule per line ('#' starts a comment):
//
//   post NAME N                  post-URI entry (configuration kind 0)
//   flag NAME N                  configuration flag (kind 1)
//   urc ENABLED INTERVAL         cache settings (kind 2)
//   vhost ID BRANCH FLAGS DEFAULT [METHOD=PERMS ...]   virtual host (kind 3; "-" is empty)
//   urcdb COUNTER                the master cache version's counter
//   urcentry BRANCH OBJECT PERM  one cache entry ("*": open to everybody)
//   urcerror CODE                cache-version questions get this error
//   configerror KIND CODE        configuration questions of the kind get this error
//   req URI ACTION ...           web-request questions for URI ("*": any other URI):
//     code N | cmd ID none | cmd ID int V | cmd ID str S | cmd ID nv NAME VALUE |
//     cmd ID buf TEXT | echo (header X-URI with the question's URI) | version (command 38
//     with the master version, or one with counter N: version N) | error CODE | delay MS | die (exit without answering) | hang
//   rsp ACTION ...               captured-response questions, the same actions
//
// Usage: gtw_plugin_peer CHANNEL WORKERS SCRIPT LOGFILE. It writes "R" to standard output when
// it serves, appends one line per question to LOGFILE ("config K", "req URI" followed by
// "body TEXT" when the question holds a body, "urc", "rsp"; none
// when LOGFILE is "-")
// and serves until standard input closes; then it removes the channel's objects.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "webplugin/core/msg/msg_init.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/timer.h"
#include "webplugin/msg/core/config_messages.h"
#include "webplugin/msg/core/web_req_question.h"
#include "webplugin/msg/proxy/answer_marshallers.h"
#include "webplugin/proxy/stats/stats_mgr.h"
#include "webplugin/proxyif/framework/request_manager.h"
#include "webplugin/proxyif/ipc/class_new.h"

namespace {

using Words = std::vector<std::string>;

// Filled by load() before the workers start and only read after that, so the handlers use it from
// several threads without a lock. Anything that changes it while serving would need one.
struct Script {
    std::vector<std::pair<std::string, int>> posts, flags;
    int urcEnabled = 0, urcInterval = -1;
    // Whole script lines, keyword included: [1] is the ID, [2] the branch, [3] the flags, [4] the
    // default permissions, and METHOD=PERMS words follow from [5].
    std::vector<Words> vhosts;
    int urcCounter = 0;
    std::vector<Words> urcEntries;  // branch, object, perm
    uint32_t urcError = 0;
    std::map<int, uint32_t> configErrors;
    // A second "req" line for the same URI replaces the first one's actions; they are not joined.
    std::map<std::string, std::vector<Words>> requests;  // URI -> actions
    std::vector<Words> response;
};

Script g_script;
// Stays -1 when LOGFILE is "-", which turns log_line() into a no-op.
int g_log = -1;
std::mutex g_logLock;

// Called from the worker threads. The newline is joined to the text first and written in the same
// call under the lock, so lines of two workers do not mix.
void log_line(const std::string& line) {
    if (g_log < 0)
        return;
    std::lock_guard<std::mutex> g(g_logLock);
    std::string l = line + "\n";
    if (write(g_log, l.data(), l.size()) < 0)
        perror("log");
}

// Splits at white space with no quoting, so no script value can hold a blank or be empty; "-"
// stands in for empty where text() is applied.
Words split(const std::string& line) {
    Words w;
    std::istringstream in(line);
    std::string x;
    while (in >> x)
        w.push_back(x);
    return w;
}

// Splits "ACTION ... ACTION ..." into actions at the action words.
std::vector<Words> actions(const Words& w, size_t from) {
    // A word equal to one of these starts a new action wherever it stands, even where an argument
    // was meant: "cmd 24 str error" becomes {cmd 24 str} and {error}.
    static const char* const kStarts[] = {"code", "cmd",  "echo", "version", "error",
                                          "delay", "die", "hang"};
    std::vector<Words> out;
    for (size_t i = from; i < w.size(); ++i) {
        bool start = false;
        for (const char* s : kStarts)
            start = start || w[i] == s;
        // "cmd 24 int 403 code 3" gives {cmd 24 int 403} and {code 3}. The empty() test gives a
        // leading word that is no action word a group of its own, so back() is never called on an
        // empty vector.
        if (start || out.empty())
            out.emplace_back();
        out.back().push_back(w[i]);
    }
    return out;
}

// Stops at the first line it cannot take, and main() then exits before any channel exists. Only
// the keyword and the word count are checked here; the words inside an action are first looked at
// in run_actions().
bool load(const char* path) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        // Without a '#', find() gives npos and substr() keeps the whole line. A '#' inside a value
        // cuts the line too.
        Words w = split(line.substr(0, line.find('#')));
        if (w.empty())
            continue;
        const std::string& k = w[0];
        if (k == "post" && w.size() == 3)
            g_script.posts.emplace_back(w[1], atoi(w[2].c_str()));
        else if (k == "flag" && w.size() == 3)
            g_script.flags.emplace_back(w[1], atoi(w[2].c_str()));
        else if (k == "urc" && w.size() == 3) {
            g_script.urcEnabled = atoi(w[1].c_str());
            g_script.urcInterval = atoi(w[2].c_str());
        } else if (k == "vhost" && w.size() >= 5)
            g_script.vhosts.push_back(w);
        else if (k == "urcdb" && w.size() == 2)
            g_script.urcCounter = atoi(w[1].c_str());
        else if (k == "urcentry" && w.size() == 4)
            g_script.urcEntries.push_back({w[1], w[2], w[3]});
        else if (k == "urcerror" && w.size() == 2)
            g_script.urcError = static_cast<uint32_t>(strtoul(w[1].c_str(), nullptr, 0));
        else if (k == "configerror" && w.size() == 3)
            g_script.configErrors[atoi(w[1].c_str())] =
                static_cast<uint32_t>(strtoul(w[2].c_str(), nullptr, 0));
        else if (k == "req" && w.size() >= 3)
            g_script.requests[w[1]] = actions(w, 2);
        else if (k == "rsp" && w.size() >= 2)
            g_script.response = actions(w, 1);
        else {
            // Reached for an unknown keyword and also for a known one with the wrong number of
            // words, since the count is part of each condition above.
            fprintf(stderr, "gtw_plugin_peer: bad script line: %s\n", line.c_str());
            return false;
        }
    }
    return true;
}

// Builds a 20-byte version: 16 fixed bytes, then the counter in the machine's own byte order. Two
// versions from here therefore differ only by counter. The default argument is evaluated at each
// call, so it takes the counter that load() has read.
void version_bytes(unsigned char out[20], int32_t c = g_script.urcCounter) {
    memset(out, 'U', 16);
    memcpy(out + 16, &c, 4);
}

// The result may point into s, so it must not be used after s is gone; callers pass strings that
// outlive the call.
const char* text(const std::string& s) {
    return s == "-" ? "" : s.c_str();
}

// Runs the actions into a web-transaction answer; the handler's status.
uint32_t run_actions(const std::vector<Words>& acts, const GTWStringRef& uri,
                     GTWSharedMemAllocator& allocator, GTWProxyIFMessage** answer) {
    // Until it is stored in *answer this function owns the message, so each failure after this
    // point has to go through deleteMe() below.
    auto* a = gtw_class_new<GTWWebTransAnswerMarshaller>(&allocator);
    if (a == nullptr)
        return GTW_S_NO_MEMORY;
    // The outcome when no "code" action follows, so an empty action list gives a plain
    // gtw_continue answer.
    a->setRspCode(gtw_continue);
    uint32_t st = 0;
    // Actions take effect in script order, and the first one that leaves a status other than 0
    // ends the run. An action with an unknown word or the wrong word count matches no branch and
    // adds nothing.
    for (const Words& w : acts) {
        const std::string& k = w[0];
        if (k == "code" && w.size() == 2) {
            a->setRspCode(static_cast<gtw_proxy_rsp_code_e>(atoi(w[1].c_str())));
        } else if (k == "cmd" && w.size() >= 3) {
            // The number is cast without a check and the value's kind is chosen separately, so a
            // script can pair a command with data of another kind, or with none.
            auto id = static_cast<gtw_proxy_rsp_cmds_e>(atoi(w[1].c_str()));
            const std::string& kind = w[2];
            if (kind == "none") {
                st = a->addCmd(id, nullptr);
            } else if (kind == "int" && w.size() == 4) {
                GTWProxyIFMsgInt v(atoi(w[3].c_str()));
                st = a->addCmd(id, &v);
            } else if (kind == "str" && w.size() == 4) {
                GTWProxyIFMsgString v;
                v.set(GTWStringRef(text(w[3])));
                st = a->addCmd(id, &v);
            } else if (kind == "nv" && w.size() == 5) {
                GTWProxyIFMsgNameValue v;
                v.set(GTWStringRef(w[3].c_str()), GTWStringRef(text(w[4])));
                st = a->addCmd(id, &v);
            } else if (kind == "buf" && w.size() == 4) {
                GTWProxyIFMsgBuffer v;
                v.set(GTWBuffer(w[3].data(), static_cast<int32_t>(w[3].size())));
                st = a->addCmd(id, &v);
            }
        } else if (k == "echo") {
            // Lets a test match an answer to its own question, for example when many threads ask
            // at once.
            GTWProxyIFMsgNameValue v;
            v.set(GTWStringRef("X-URI"), uri);
            st = a->addCmd(gtw_rsp_set_header, &v);
        } else if (k == "version") {
            unsigned char bytes[20];
            if (w.size() == 2)
                version_bytes(bytes, atoi(w[1].c_str()));
            else
                version_bytes(bytes);
            GTWProxyIFMsgBuffer v;
            v.set(GTWBuffer(bytes, 20));
            st = a->addCmd(gtw_rsp_urc_version, &v);
        } else if (k == "error" && w.size() == 2) {
            // Becomes the handler's status: the commands gathered so far are dropped with the
            // answer, and later actions do not run.
            st = static_cast<uint32_t>(strtoul(w[1].c_str(), nullptr, 0));
        } else if (k == "delay" && w.size() == 2) {
            // Milliseconds to microseconds: "delay 3500" sleeps 3,500,000. The worker is held for
            // that time and takes no other question.
            usleep(static_cast<useconds_t>(atoi(w[1].c_str())) * 1000);
        } else if (k == "die") {
            // Ends the whole process at once, with no destructors and without m.shutdown() in
            // main(), so the channel is left as a crash would leave it.
            _exit(9);
        } else if (k == "hang") {
            // Blocks this worker until a signal arrives; the other workers go on serving.
            pause();
        }
        if (st != 0)
            break;
    }
    if (st != 0) {
        // A half-built answer is never handed out: the caller gets either a complete message or
        // only a status.
        a->deleteMe();
        return st;
    }
    *answer = a;
    return 0;
}

class WebRequestHandler : public GTWProxyIFRequestHandler {
  public:
    // The casts in handleRequest() are unchecked, so the factory given here and the type cast to
    // there must be changed together. The same holds for the other handlers.
    WebRequestHandler() { initialize(new GTWWebReqQuestionFactory); }
    uint32_t handleRequest(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                           GTWSharedMemAllocator& allocator) override {
        GTWStringRef uri;
        static_cast<GTWWebReqQuestionUnmarshaller&>(question).getURI(&uri);
        std::string u(uri.getData() != nullptr ? uri.getData() : "", static_cast<size_t>(uri.getLen()));
        // Logged before the actions run, so a question that ends in "die", "hang" or "error" is
        // still in the log.
        log_line("req " + u);
        // A request body that arrived with the question.
        const GTWBufferCursor& raw =
            static_cast<GTWWebReqQuestionUnmarshaller&>(question).getHTTPParser();
        const std::string text(reinterpret_cast<const char*>(raw.getData()),
                               static_cast<size_t>(raw.getLen() > 0 ? raw.getLen() : 0));
        // The body starts after the blank line that ends the headers. "GET / HTTP/1.1" plus that
        // blank line is 18 bytes with end at 14, and 18 < 18 is false, so nothing is logged; with
        // "a=1" behind it the line is "body a=1".
        const size_t end = text.find("\r\n\r\n");
        if (end != std::string::npos && end + 4 < text.size())
            log_line("body " + text.substr(end + 4));
        // An exact URI match wins over "*", and there are no other patterns. find() is used
        // because operator[] would insert missing URIs into a map that several workers read.
        auto it = g_script.requests.find(u);
        if (it == g_script.requests.end())
            it = g_script.requests.find("*");
        static const std::vector<Words> kNone;
        return run_actions(it != g_script.requests.end() ? it->second : kNone, uri, allocator,
                           answer);
    }
};

class ResponseHandler : public GTWProxyIFRequestHandler {
  public:
    ResponseHandler() { initialize(new GTWWebRspQuestionFactory); }
    uint32_t handleRequest(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                           GTWSharedMemAllocator& allocator) override {
        GTWStringRef session;
        static_cast<GTWWebRspQuestion&>(question).getSessionID(&session);
        log_line("rsp " + std::string(session.getData(), static_cast<size_t>(session.getLen())));
        // The session ID takes the place of the URI, so an "echo" here puts the session ID into
        // X-URI. One action list serves all captured responses.
        return run_actions(g_script.response, session, allocator, answer);
    }
};

// Answers one configuration kind per question. A scripted error comes first; a kind that no branch
// below knows gets an answer without data and status 0.
class ConfigHandler : public GTWProxyIFRequestHandler {
  public:
    ConfigHandler() { initialize(new GTWConfigQuestionFactory); }
    uint32_t handleRequest(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                           GTWSharedMemAllocator& allocator) override {
        int kind = static_cast<GTWConfigQuestion&>(question).getKind();
        log_line("config " + std::to_string(kind));
        // count() comes first so that operator[] finds an existing key and does not insert into
        // the shared map.
        if (g_script.configErrors.count(kind))
            return g_script.configErrors[kind];
        auto* a = gtw_class_new<GTWConfigAnswerMarshaller>(&allocator);
        if (a == nullptr)
            return GTW_S_NO_MEMORY;
        uint32_t st = 0;
        // Adds the entries in script order and shares st with the code around it: after the first
        // failure the rest are skipped and the answer is released below.
        auto pairs = [&](const std::vector<std::pair<std::string, int>>& list) {
            for (const auto& [n, v] : list) {
                GTWProxyIFMsgNameInt e;
                e.set(GTWStringRef(n.c_str()), v);
                if (st == 0)
                    st = a->addConfigData(kind, &e);
            }
        };
        if (kind == gtw_config_post_uris) {
            pairs(g_script.posts);
        } else if (kind == gtw_config_flags) {
            pairs(g_script.flags);
        } else if (kind == gtw_config_urc_info) {
            GTWProxyIFMsgInt on(g_script.urcEnabled);
            st = a->addConfigData(kind, &on);
            // The interval follows only when the first value is exactly 1: "urc 1 60" sends 1 and
            // 60, "urc 0 60" sends just 0.
            if (st == 0 && g_script.urcEnabled == 1) {
                GTWProxyIFMsgInt every(g_script.urcInterval);
                st = a->addData(&every);
            }
        } else if (kind == gtw_config_vhost_info) {
            // The hosts go out as one flat sequence: the number of hosts, then for each its ID,
            // branch, flags, entry count and that many name/permission pairs. Both counts must
            // match what follows, as nothing else marks where a host ends.
            GTWProxyIFMsgInt count(static_cast<int32_t>(g_script.vhosts.size()));
            st = a->addConfigData(kind, &count);
            for (const Words& h : g_script.vhosts) {
                GTWProxyIFMsgString id, branch;
                id.set(GTWStringRef(h[1].c_str()));
                branch.set(GTWStringRef(h[2].c_str()));
                GTWProxyIFMsgInt flags(static_cast<int32_t>(strtol(h[3].c_str(), nullptr, 0)));
                // The words from [4] on: "vhost vh1 /WebSEAL/vh1 0x0F r POST=rw" has 6 words, so 2
                // entries, <default> with "r" and POST with "rw".
                GTWProxyIFMsgInt entries(static_cast<int32_t>(h.size() - 4));
                GTWProxyIFMsgData* items[] = {&id, &branch, &flags, &entries};
                for (auto* i : items)
                    if (st == 0)
                        st = a->addData(i);
                for (size_t p = 4; st == 0 && p < h.size(); ++p) {
                    std::string name = p == 4 ? "<default>" : h[p].substr(0, h[p].find('='));
                    std::string perms = p == 4 ? h[p] : h[p].substr(h[p].find('=') + 1);
                    GTWProxyIFMsgNameValue e;
                    e.set(GTWStringRef(name.c_str()), GTWStringRef(text(perms)));
                    st = a->addData(&e);
                }
            }
        }
        if (st != 0) {
            a->deleteMe();
            return st;
        }
        *answer = a;
        return 0;
    }
};

// Compares the asker's version with the script's. When they are equal the answer carries only the
// version, otherwise the full entry list as well.
class URCHandler : public GTWProxyIFRequestHandler {
  public:
    URCHandler() { initialize(new GTWURCVersionQuestionFactory); }
    uint32_t handleRequest(GTWProxyIFMessage& question, GTWProxyIFMessage** answer,
                           GTWSharedMemAllocator& allocator) override {
        log_line("urc");
        if (g_script.urcError != 0)
            return g_script.urcError;
        unsigned char mine[20];
        version_bytes(mine);
        GTWEpochVersion theirs;
        // Stays zero when the question yields no version. That cannot equal mine, which begins
        // with 'U' bytes, so such an asker gets the whole list.
        unsigned char asked[20] = {};
        if (static_cast<GTWURCVersionQuestion&>(question).getVersion(&theirs) == 0)
            theirs.get(asked);
        auto* a = gtw_class_new<GTWURCVersionAnswerMarshaller>(&allocator);
        if (a == nullptr)
            return GTW_S_NO_MEMORY;
        GTWProxyURCDatabaseList dbs;
        if (memcmp(mine, asked, 20) != 0) {
            for (const Words& e : g_script.urcEntries) {
                GTWProxyURCDatabaseEntry* db = nullptr;
                // Groups the entries by branch: two "urcentry" lines for /WebSEAL/vh1 become one
                // database with two branch entries, in script order.
                for (auto it = dbs.begin(); !it.atEnd(); ++it)
                    if (std::string((*it)->key.getData()) == e[0])
                        db = *it;
                if (db == nullptr) {
                    db = new GTWProxyURCDatabaseEntry;
                    db->key.assign(e[0].c_str());
                    db->branches = new GTWList<GTWProxyURCBranchEntry>;
                    dbs.append(db);
                }
                auto* b = new GTWProxyURCBranchEntry;
                b->branch.assign(e[1].c_str());
                b->permission.assign(e[2].c_str());
                db->branches->append(b);
            }
        }
        // A null list means "no change". A differing version with no "urcentry" lines still passes
        // a list, an empty one.
        uint32_t st = a->setData(mine, memcmp(mine, asked, 20) != 0 ? &dbs : nullptr);
        if (st != 0) {
            a->deleteMe();
            return st;
        }
        *answer = a;
        return 0;
    }
};

}  // namespace

// Exits with 2 for bad arguments, script or log file, with 1 when the channel or the workers
// cannot start, and with 0 after an orderly stop.
int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: gtw_plugin_peer CHANNEL WORKERS SCRIPT LOGFILE\n");
        return 2;
    }
    if (!load(argv[3]))
        return 2;
    // O_APPEND without O_TRUNC: a peer started again on the same file adds to the earlier peer's
    // lines.
    if (strcmp(argv[4], "-") != 0 &&
        (g_log = open(argv[4], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) < 0)
        return 2;
    gtwmsg_init(argv[0], 1);
    GTWStatsMgr::create();
    // Done before startWorkers(), because a handler may need these message classes as soon as the
    // first question arrives.
    GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 100);
    GTWConfigAnswerMarshaller::initializeMemMgr(6, 0x35F02F91u, 100);
    GTWURCVersionAnswerMarshaller::initializeMemMgr(6, 0x35F02F92u, 100);
    GTWWebReqQuestionUnmarshaller::initializeMemMgr(6, 0x35F02F93u, 100);
    GTWProxyIFRequestManager m;
    uint32_t st = m.initialize(argv[1], atoi(argv[2]), 16384, 1, 600);
    // Each step runs only if those before it succeeded, so st keeps the first failure. The
    // handlers are registered before the workers start, so no question can come in without its
    // handler.
    if (st == 0)
        st = m.registerMsgHandler(GTW_MSG_WEB_REQUEST, new WebRequestHandler);
    if (st == 0)
        st = m.registerMsgHandler(GTW_MSG_CONFIG_QUESTION, new ConfigHandler);
    if (st == 0)
        st = m.registerMsgHandler(GTW_MSG_URC_VERSION_QUESTION, new URCHandler);
    if (st == 0)
        st = m.registerMsgHandler(GTW_MSG_CAPTURED_RESPONSE, new ResponseHandler);
    if (st == 0)
        st = m.startWorkers();
    // One byte is written in either case, 'R' or 'F', so a starter that reads the pipe learns of a
    // failed start as well.
    char x = st == 0 ? 'R' : 'F';
    if (write(1, &x, 1) != 1 || st != 0) {
        fprintf(stderr, "gtw_plugin_peer: start failed: %#x\n", st);
        return 1;
    }
    // Input bytes are ignored; end of file or a read error ends the loop. The peer thus also stops
    // when its starter dies and the pipe closes.
    while (read(0, &x, 1) > 0) {
    }
    m.shutdown();
    return 0;
}
