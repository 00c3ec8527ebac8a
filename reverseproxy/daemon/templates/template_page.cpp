// The page writer of the response templates: template choice, macro values, substitution.
#include "reverseproxy/daemon/templates/template_page.h"

#include <strings.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/vraudutl/trace.h"
#include "reverseproxy/daemon/admin/jct_admin.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_connector.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/urls/finduri.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/init/content_types.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/templates/custom_redirect.h"
#include "reverseproxy/daemon/templates/error_pages.h"
#include "reverseproxy/daemon/templates/macro_list.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include "reverseproxy/utils/datastructures/read_in_file.h"
#include "reverseproxy/utils/installdir/install_dir.h"
#include "webruntime/webmsg/webmsg.h"

namespace {

// Ids of catalogue messages, turned into text by message() or ksw_i18n_msg(); the quoted English
// is what the callers fall back on when the catalogues have none.
constexpr uint32_t kNoneText = 0x38cf0451;      // "none"
constexpr uint32_t kBackText = 0x38cf044d;      // "BACK"
constexpr uint32_t kFallbackTitle = 0x38cfc587; // "500 Internal Server Error"
constexpr uint32_t kFallbackText = 0x38cfc589;  // NTXWM1417E Could not retrieve file data.
constexpr uint32_t kNoFileName = 0x38cfc588;    // NTXWM1416E No filename specified in request.
// The response code write_template_file_local passes on for a page that was found; it is not a
// code for the error macros.
constexpr uint32_t kOk = 0x38cf041a;

// Takes an unsigned char so that bytes from 0x80 up compare as large values and fail. NUL fails as
// well, so a loop over host characters ends at the string's end.
bool is_host_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-';
}

// The page writers' trace: entry and exit at level 8, arguments at level 9.
ks_trace_component_public* trace_component() {
    // Registered once, by the first caller, with other threads waiting for it. A failed
    // registration is kept as null and not tried again, which tracing() reads as switched off.
    static ks_trace_component_public* record = [] {
        ks_trace_component_public* r = nullptr;
        return ks_trace_register_component("ksweb.wns.templates", &r) == 0 ? r : nullptr;
    }();
    return record;
}

bool tracing(uint32_t level) {
    ks_trace_component_public* c = trace_component();
    // Relaxed order is enough: the level guards no other data, and a change seen a moment late
    // costs at most a trace line.
    return c != nullptr && c->level.load(std::memory_order_relaxed) >= level;
}

// Traces the entry when built and the exit when destroyed, so that every early return of the
// enclosing function is covered. Each end tests the level for itself: a level changed during the
// call can leave one line without the other.
class call_trace {
  public:
    explicit call_trace(const char* name) : m_name(name) {
        if (tracing(8)) {
            ks_trace(trace_component(), __FILE__, __LINE__, 8, "CII Entry: %s", m_name);
        }
    }
    ~call_trace() {
        if (tracing(8)) {
            ks_trace(trace_component(), __FILE__, __LINE__, 8, "CII EXIT: %s", m_name);
        }
    }
    // A copy would trace a second exit for one entry.
    call_trace(const call_trace&) = delete;
    call_trace& operator=(const call_trace&) = delete;

  private:
    // Borrowed, not copied: the name must outlive the object, as the string literals passed here
    // do.
    const char* m_name;
};

// The catalogue text, or fallback when the catalogues do not hold the message.
const char* known(const char* text, const char* fallback) {
    // 22 is the length of the prefix compared, so the number that follows it in the catalogue's
    // reply does not matter. A null text takes the fallback too.
    return text != nullptr && strncmp(text, "Unknown message number", 22) != 0 ? text : fallback;
}

// The fallback may be null, by which set_response_headers learns that a code has no text and
// leaves the header out.
const char* message(const char* languages, uint32_t id, const char* fallback) {
    return known(webmsg_get_msg(languages, id), fallback);
}

// "0x" and the code in eight lower-case hexadecimal digits.
std::string hex_code(uint32_t code) {
    static const char kHex[] = "0123456789abcdef";
    // Exactly ten characters with no terminating NUL, which is why the string is built with an
    // explicit length.
    char text[10] = {'0', 'x'};
    for (int i = 0; i < 8; ++i) {
        // Takes the highest four bits first: the shift is 28 for i = 0 and 0 for i = 7, so
        // 0x38cf041a gives "0x38cf041a" and 5 gives "0x00000005".
        text[2 + i] = kHex[(code >> (28 - 4 * i)) & 0xF];
    }
    return std::string(text, sizeof text);
}

// Takes over a string allocated with malloc: copies it, frees it and returns the copy. Null gives
// an empty string, and free(nullptr) does nothing. The caller must not use the pointer again.
std::string owned(char* text) {
    std::string s = text != nullptr ? text : "";
    free(text);
    return s;
}

// The web host name: [server] web-host-name, else the machine's name.
const char* web_host_name() {
    if (vx_cfg.server_web_host_name != nullptr && *vx_cfg.server_web_host_name != '\0') {
        return vx_cfg.server_web_host_name;
    }
    return vx_derived.server_host_name != nullptr ? vx_derived.server_host_name : "localhost";
}

bool client_is_https(h_s_t* context) {
    // Without a context the client counts as not using HTTPS, so the protocol macro then says
    // "http".
    return context != nullptr && context->client_ident.protocol == CLIENT_IDENT_HTTPS;
}

// The value of credential attribute name of the request's credential, or false.
bool credential_attribute(h_s_t* context, const std::string& name, std::string* value) {
    // On every false return *value is left as it was; the callers then write "Unknown" instead of
    // reading it.
    if (context == nullptr || context->client_ident.creds == AZN_C_INVALID_HANDLE) {
        return false;
    }
    azn_string_t text = nullptr;
    if (azn_creds_get_attr_value_string(context->client_ident.creds, 0, name.c_str(), &text) !=
            0 ||
        text == nullptr) {
        return false;
    }
    *value = text;
    // Released after the copy into *value, because the string was handed out by the authorization
    // library and has to go back to it.
    azn_release_string(&text);
    return true;
}

// The junction point under which a page may be overridden ("" for none).
std::string junction_subdirectory(h_s_t* context, HTTPRequest* request) {
    // A virtual host decides alone: when it has no junction the answer is "", and the request path
    // is not looked up among the other junctions.
    if (context != nullptr && context->virtual_host != nullptr) {
        Junction* vh = context->virtual_host->getVhJct();
        return vh != nullptr ? vh->getPoint() : std::string();
    }
    // Without a parsed URL there is no path to look up, so the page comes straight from the
    // language directory.
    if (request == nullptr || !request->getUrl().getIsParsed()) {
        return {};
    }
    Junction* junction = nullptr;
    uint32_t status = 0;
    jct_find_junction(request->getUrl().getRawPath().c_str(), &junction, &status);
    std::string point;
    if (junction != nullptr) {
        // The root junction gives "" because its pages are those of the language directory itself;
        // a second look in the same place would find nothing new.
        if (junction->getPoint() != "/") {
            point = junction->getPoint();
        }
        // The look-up's junction is given back here, after its point was copied, so the returned
        // string does not depend on the junction staying alive.
        jct_release_junction(junction);
    }
    return point;
}

// A template's bytes cut into the runs written as they stand and the macros between them,
// as substitute() reads them; `used` marks the macro ids the page names.
struct template_form {
    enum : uint8_t { kText, kMacro, kHeader, kAttribute };
    struct segment {
        uint8_t kind = kText;
        uint32_t id = 0;   // kMacro
        // An offset into text rather than a pointer, so a run costs no copy and stays valid
        // wherever the form is held.
        size_t begin = 0;  // kText: the run in text
        size_t length = 0;
        std::string name;  // kHeader, kAttribute: the header or attribute name
    };
    std::string text;
    std::vector<segment> segments;
    // Lets complete_values skip the look-ups and escapes for macros that the page does not name.
    bool used[MACRO_COUNT] = {};
};

// The form of a template's bytes. Macros are looked for line by line: a macro is a name
// between two "%" of one line; a pair that names no macro is text, and its closing "%" opens
// nothing.
std::shared_ptr<const template_form> parse_template(std::string bytes) {
    auto form = std::make_shared<template_form>();
    // The bytes are moved in before the pointer is taken, so text and all offsets refer to the
    // form's own string.
    form->text = std::move(bytes);
    const char* text = form->text.data();
    const size_t n = form->text.size();
    // Appends a run of plain text, or lengthens the last one when the new run starts where that
    // one ends. Lines without macros thus melt into a single segment, and substitute_as copies
    // them in one append.
    auto add_text = [&](size_t begin, size_t length) {
        if (length == 0) {
            return;
        }
        std::vector<template_form::segment>& segments = form->segments;
        if (!segments.empty() && segments.back().kind == template_form::kText &&
            segments.back().begin + segments.back().length == begin) {
            segments.back().length += length;
            return;
        }
        template_form::segment run;
        run.begin = begin;
        run.length = length;
        segments.push_back(std::move(run));
    };
    size_t pos = 0;
    while (pos < n) {
        const char* nl = static_cast<const char*>(memchr(text + pos, '\n', n - pos));
        // The newline belongs to its line, so nothing is lost between lines; a last line without
        // one ends at n.
        size_t end = nl != nullptr ? static_cast<size_t>(nl - text) + 1 : n;
        // copied marks the first byte of the line not yet put in a segment, scan the place where
        // the next "%" is looked for. They part when a pair proves to be text: scan moves on,
        // copied stays.
        size_t copied = pos;
        size_t scan = pos;
        while (scan < end) {
            const char* open_p = static_cast<const char*>(memchr(text + scan, '%', end - scan));
            if (open_p == nullptr) {
                // No further "%" in this line: what is left from copied on is added as text after
                // the loop.
                break;
            }
            size_t open = static_cast<size_t>(open_p - text);
            const char* close_p =
                static_cast<const char*>(memchr(text + open + 1, '%', end - open - 1));
            if (close_p == nullptr) {
                // A lone "%" is text. The search cannot reach the next line, and when "%" is the
                // last byte its length is zero, which finds nothing.
                break;
            }
            size_t close = static_cast<size_t>(close_p - text);
            std::string_view name(text + open + 1, close - open - 1);
            uint32_t id = MacroList::nameToId(name.data(), name.size());
            // More than nine characters means at least one between the braces: "HTTPHDR{}" has
            // nine and stays text. The attribute form below has a prefix one longer and so needs
            // more than ten.
            bool hdr = name.size() > 9 && name.substr(0, 8) == "HTTPHDR{" && name.back() == '}';
            bool attr = name.size() > 10 && name.substr(0, 9) == "CREDATTR{" && name.back() == '}';
            if (id == 0 && !hdr && !attr) {
                // Resuming after the closing "%" means it cannot open a macro. In "50% off %URL%"
                // the first pair encloses " off ", so the text after it is "URL%" with a single
                // "%", and the whole line is written unchanged.
                scan = close + 1;
                continue;
            }
            // The text before the macro must go in first, since segments are written in the order
            // they are stored.
            add_text(copied, open - copied);
            template_form::segment macro;
            if (id != 0) {
                macro.kind = template_form::kMacro;
                macro.id = id;
                // id indexes arrays of MACRO_COUNT elements here and in page_values, so nameToId
                // has to return ids below that count, with 0 kept for "no macro".
                form->used[id] = true;
            } else if (hdr) {
                macro.kind = template_form::kHeader;
                // For "HTTPHDR{host}", 13 characters, this takes 13 - 9 = 4 characters from
                // position 8: "host".
                macro.name = std::string(name.substr(8, name.size() - 9));
            } else {
                macro.kind = template_form::kAttribute;
                // For "CREDATTR{dept}", 14 characters, this takes 14 - 10 = 4 characters from
                // position 9: "dept".
                macro.name = std::string(name.substr(9, name.size() - 10));
            }
            form->segments.push_back(std::move(macro));
            copied = close + 1;
            scan = close + 1;
        }
        // The rest of the line with its newline, or the whole line when it held no macro. When a
        // macro ends the text the length is zero and nothing is added.
        add_text(copied, end - copied);
        pos = end;
    }
    return form;
}

// A template's form, shared with the cache of template files.
struct template_file {
    // Shared ownership keeps the form alive while a page is being written, even if another thread
    // clears the cache or replaces the entry meanwhile.
    std::shared_ptr<const template_form> form;
};

// Template files as last read, each with the file's identity and times when it was read. A
// look-up takes one stat of the path: a file that was replaced, written, renamed over, or had
// its mode changed since then no longer matches and is read again. A file changed in the last
// two seconds is read each time and not kept (a file system's time stamps can be coarser than
// two writes). Only files that exist get an entry, at most kCachedTemplates of them.
class template_cache {
  public:
    // Fills file->form and returns true, or returns false with *file untouched, so the caller can
    // go on to its next candidate path.
    bool read(const std::string& path, template_file* file) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0) {
            return false;
        }
        // Entries are made for regular files alone, so for anything else the look-up under the
        // lock is skipped.
        if (S_ISREG(st.st_mode)) {
            std::lock_guard g(m_lock);
            auto it = m_entries.find(path);
            if (it != m_entries.end() && same_file(it->second, st)) {
                file->form = it->second.form;
                return true;
            }
        }
        // The file is read and parsed without the lock, so that a slow disk does not hold up pages
        // already cached. Two threads may parse the same file at once; each uses its own form, and
        // the later one's entry stays.
        struct stat read_st {};
        unsigned long status = 0;
        char* bytes = read_in_file(path.c_str(), 0, &read_st, 0, &status);
        if (bytes == nullptr) {
            return false;
        }
        // The length comes from read_st, filled by the read itself, not from the earlier stat: the
        // file may have been replaced by one of another size in between. An explicit length also
        // keeps NUL bytes in the template.
        std::shared_ptr<const template_form> form =
            parse_template(std::string(bytes, static_cast<size_t>(read_st.st_size)));
        free_readin_file(bytes);
        // Set before form is moved into the entry below, so the caller has its form whether or not
        // the file is cached.
        file->form = form;
        // Kept when the file read is the one first examined, by device and inode, and its last
        // change is old enough. Otherwise the form serves this call and the next call reads again.
        if (S_ISREG(read_st.st_mode) && settled(read_st) && read_st.st_dev == st.st_dev &&
            read_st.st_ino == st.st_ino) {
            std::lock_guard g(m_lock);
            // A full cache is emptied as a whole, so no order of use has to be kept; the pages
            // still needed are read again, one by one.
            if (m_entries.size() >= kCachedTemplates) {
                m_entries.clear();
            }
            // Stores the state seen at the read. Storing the earlier st could pair new bytes with
            // old times or old bytes with new ones.
            m_entries[path] = entry{read_st, std::move(form)};
        }
        return true;
    }

  private:
    static constexpr size_t kCachedTemplates = 256;
    struct entry {
        struct stat st;
        std::shared_ptr<const template_form> form;
    };
    static bool same_time(const timespec& a, const timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    }
    // Size and times are compared to the nanosecond. The change time is included because a tool
    // can set the modification time back, while such an act itself moves the change time; it also
    // moves on a change of mode.
    static bool same_file(const entry& e, const struct stat& st) {
        return e.st.st_dev == st.st_dev && e.st.st_ino == st.st_ino &&
               e.st.st_size == st.st_size && e.st.st_mode == st.st_mode &&
               same_time(e.st.st_mtim, st.st_mtim) && same_time(e.st.st_ctim, st.st_ctim);
    }
    // Whether the file's last change is at least two seconds old.
    static bool settled(const struct stat& st) {
        timespec now {};
        // Wall-clock time, as file times are. A monotonic clock could not be compared with them.
        clock_gettime(CLOCK_REALTIME, &now);
        // Works on whole seconds: a file changed at second 100 is not kept at 101 and is kept from
        // 102 on. Times in the future count as unsettled.
        return st.st_mtim.tv_sec + 2 <= now.tv_sec && st.st_ctim.tv_sec + 2 <= now.tv_sec;
    }
    std::mutex m_lock;
    std::unordered_map<std::string, entry> m_entries;
};

bool read_template(const std::string& path, template_file* file) {
    // One cache for all threads and both template roots; the full path is the key, so equal file
    // names of different languages or junctions do not meet.
    static template_cache cache;
    return cache.read(path, file);
}

// A junction point as a relative directory: its leading "/" dropped; "" when it names a
// parent directory.
std::string point_directory(const std::string& point) {
    std::string dir = point;
    // Drops every leading slash, so "//app/web" becomes "app/web" and can be joined to the
    // language directory, which already ends in one.
    while (!dir.empty() && dir.front() == '/') {
        dir.erase(0, 1);
    }
    // Looks for ".." as a whole path part: alone, first, in the middle or last. "a..b" is an
    // ordinary name and passes, "app/../x" does not.
    if (dir == ".." || dir.rfind("../", 0) == 0 || dir.find("/../") != std::string::npos ||
        (dir.size() >= 3 && dir.compare(dir.size() - 3, 3, "/..") == 0)) {
        return {};
    }
    return dir;
}

// The values a page's macros have: the caller's, completed as the page needs them.
struct page_values {
    std::string value[MACRO_COUNT];
    // Tells a value that is empty from one not made yet: an empty value given by the caller still
    // counts as set and is not completed.
    bool set[MACRO_COUNT] = {};
    void put(uint32_t id, std::string text) {
        value[id] = std::move(text);
        set[id] = true;
    }
};

const char* header(HTTPRequest* request, const char* name) {
    return request != nullptr ? request->getHeaders().get(name) : nullptr;
}

// The saved request URL of the session, else the request URI, else null.
const char* saved_url(h_s_t* context, HTTPRequest* request) {
    // The saved URL comes first. The pointer returned belongs to the context or the request, so it
    // has to be used before either changes.
    if (context != nullptr && context->url_text != nullptr && *context->url_text != '\0') {
        return context->url_text;
    }
    if (request != nullptr && request->getUrl().getIsParsed() &&
        !request->getUrl().getRequestURI().isEmpty()) {
        return request->getUrl().getRequestURI().c_str();
    }
    return nullptr;
}

// The host group, from the virtual host or the request's own interface.
void host_values(h_s_t* context, HTTPRequest* request, const bool* used, page_values* v) {
    std::string host;
    uint16_t http_port = 0;
    uint16_t https_port = 0;
    bool vhost = context != nullptr && context->virtual_host != nullptr;
    if (vhost) {
        // A virtual host brings its own name and ports; the request's host header is not
        // consulted.
        host = context->virtual_host->getHostname();
        http_port = context->virtual_host->getHttpPort();
        https_port = context->virtual_host->getHttpsPort();
    } else {
        const char* h = header(request, "host");
        if (h != nullptr) {
            // Cut at the first character that is no host-name character, whatever the
            // filtering mode: the host reaches links of the page.
            size_t n = 0;
            while (h[n] != '\0' && is_host_char(static_cast<unsigned char>(h[n]))) {
                ++n;
            }
            host.assign(h, n);
        }
        // Reached without a host header and also when its first character is no host character,
        // since the copy above is then empty.
        if (host.empty()) {
            host = web_host_name();
        }
        VxInterface* iface = context != nullptr && context->connector != nullptr &&
                                     context->connector->getListener() != nullptr
                                 ? context->connector->getListener()->getInterface()
                                 : nullptr;
        if (iface != nullptr) {
            // The interface's own port goes to the scheme the request came in by and the partner
            // port to the other scheme, so both base URLs can be built from one connection.
            bool https = context->connector->getWebType() == h_type_https;
            (https ? https_port : http_port) = iface->getWebPort();
            (https ? http_port : https_port) = iface->getWebPartnerPort();
        }
    }
    auto base = [&](const char* scheme, uint16_t port, uint16_t standard) {
        std::string b = std::string(scheme) + host;
        if (port != 0 && !(vhost && port == standard)) {
            b += ':';
            b += std::to_string(port);
        }
        return b;
    };
    if (used[MACRO_HTTP_BASE]) {
        v->put(MACRO_HTTP_BASE, base("http://", http_port, 80));
    }
    if (used[MACRO_HTTPS_BASE]) {
        v->put(MACRO_HTTPS_BASE, base("https://", https_port, 443));
    }
    // Must come last: base reads host by reference, and the move empties it. The name made here
    // replaces one the caller supplied.
    v->put(MACRO_HOSTNAME, std::move(host));
}

// Completes the values of the macros the page names (used); values no page text shows are
// not made.
void complete_values(h_s_t* context, HTTPRequest* request, MacroList* macros, uint32_t code,
                     const bool* used, page_values* v) {
    const bool strict = vx_cfg.content_strict_macro_filtering != 0;
    const char* languages = header(request, "accept-language");
    const char* none_text = nullptr;
    // Looks the word up at its first use and keeps it for the rest of the call, so a page that
    // needs no "none" asks the catalogue nothing.
    auto none = [&] {
        if (none_text == nullptr) {
            none_text = message(languages, kNoneText, "none");
        }
        return none_text;
    };
    // Starts at 1 because 0 is no macro. The caller's values are taken first, so that the set[]
    // tests below let them win over values derived from the request.
    for (uint32_t id = 1; id < MACRO_COUNT; ++id) {
        if (macros != nullptr && macros->contains(id)) {
            v->put(id, macros->get(id));
        }
    }
    // A redirect target can carry request text: always its strict URL form.
    if (v->set[MACRO_LOCATION]) {
        v->value[MACRO_LOCATION] = macro_url_encode(v->value[MACRO_LOCATION].c_str(), true);
    }
    if (used[MACRO_METHOD] && !v->set[MACRO_METHOD]) {
        const char* method = request != nullptr ? request->getMethod().c_str() : "";
        // A missing request and an empty method both come out as the word for "none".
        v->put(MACRO_METHOD, *method != '\0' ? macro_html_escape(method, true) : none());
    }
    if ((used[MACRO_URL] || used[MACRO_URL_ENCODED]) && !v->set[MACRO_URL]) {
        const char* url = saved_url(context, request);
        if (url == nullptr) {
            v->put(MACRO_URL, none());
            v->put(MACRO_URL_ENCODED, none());
        } else {
            if (used[MACRO_URL]) {
                v->put(MACRO_URL, macro_url_encode(url, true));
            }
            const char* rest = url + (strict ? url_skip_scheme_and_host(url) : 0);
            if (!used[MACRO_URL_ENCODED]) {
                // Not on the page.
            } else if (strict && rest == url && *url != '/') {
                // Nothing was skipped and the text does not start with "/": it is neither an
                // http(s) URL nor a path, and "/" stands in for it, as in macro_url_encode.
                v->put(MACRO_URL_ENCODED, "/");
            } else {
                // owned() frees the encoder's buffer; its temporary string lives to the end of
                // this statement, so the pointer passed to the escape stays valid. Encoding comes
                // first, so the escape works on the final characters.
                v->put(MACRO_URL_ENCODED, macro_html_escape(owned(uri_encode_location(rest)).c_str(), true));
            }
        }
    }
    const bool back = used[MACRO_BACK_URL] || used[MACRO_BACK_NAME] || used[MACRO_BACK_LINK];
    // The back link is shown only where there is a page to go back to.
    if (used[MACRO_BACK_LINK] && !v->set[MACRO_BACK_LINK]) {
        // Without a referer the value opens an HTML comment, which hides the template's link
        // markup up to the "-->" the template has to supply after it; with one the value is empty
        // and the link shows.
        v->put(MACRO_BACK_LINK, header(request, "referer") != nullptr ? "" : "<!--");
    }
    // The back macros are derived from the referer, so they lead here even when the page names no
    // referer macro.
    if ((used[MACRO_REFERER] || used[MACRO_REFERER_ENCODED] || back) && !v->set[MACRO_REFERER]) {
        const char* referer = header(request, "referer");
        if (referer == nullptr) {
            v->put(MACRO_REFERER, none());
            v->put(MACRO_REFERER_ENCODED, none());
            // With no page to go back to, the back address is the site's root, unless the caller
            // chose one.
            if (!v->set[MACRO_BACK_URL]) v->put(MACRO_BACK_URL, "/");
            if (!v->set[MACRO_BACK_NAME])
                v->put(MACRO_BACK_NAME, none());
        } else {
            std::string r = macro_url_encode(referer, true);
            if (used[MACRO_REFERER_ENCODED]) {
                size_t keep = strncasecmp(r.c_str(), "https:/", 7) == 0  ? 7
                              : strncasecmp(r.c_str(), "http:/", 6) == 0 ? 6
                                                                         : 0;
                v->put(MACRO_REFERER_ENCODED,
                       r.substr(0, keep) + owned(uri_encode_location(r.c_str() + keep)));
            }
            // Copies r, so it has to stand before the move into MACRO_REFERER below.
            if (!v->set[MACRO_BACK_URL]) v->put(MACRO_BACK_URL, r);
            if (!v->set[MACRO_BACK_NAME]) v->put(MACRO_BACK_NAME, message(languages, kBackText, "BACK"));
            v->put(MACRO_REFERER, std::move(r));
        }
    } else if (back) {
        // Reached when the caller supplied the referer itself: the back address is then "/" unless
        // the caller supplied that as well.
        if (!v->set[MACRO_BACK_URL]) v->put(MACRO_BACK_URL, "/");
        if (!v->set[MACRO_BACK_NAME])
            v->put(MACRO_BACK_NAME, none());
    }
    if (used[MACRO_PROTOCOL] && !v->set[MACRO_PROTOCOL]) {
        v->put(MACRO_PROTOCOL, client_is_https(context) ? "https" : "http");
    }
    if (used[MACRO_HOSTNAME] || used[MACRO_HTTP_BASE] || used[MACRO_HTTPS_BASE]) {
        host_values(context, request, used, v);
    }
    if ((used[MACRO_ERROR_CODE] || used[MACRO_ERROR_TEXT] || used[MACRO_ERROR]) && code != 0 &&
        !(macros != nullptr && macros->contains(MACRO_ERROR_CODE))) {
        // The id is looked up in the browser's languages, so the text can differ between clients
        // for one code.
        const char* text = message(languages, code, "");  // "" for codes without a text
        // The three values are set together, so the code and the texts on a page belong to the
        // same error. With code 0, or a code supplied by the caller, this step is skipped.
        v->put(MACRO_ERROR_CODE, hex_code(code));
        v->put(MACRO_ERROR_TEXT, text);
        v->put(MACRO_ERROR, text);
    }
    if (used[MACRO_USERNAME]) {
        // The user name is always escaped: the caller's value, else the request's user.
        const char* user =
            v->set[MACRO_USERNAME] ? v->value[MACRO_USERNAME].c_str()
            : context != nullptr && context->user_name != nullptr && *context->user_name != '\0'
                ? context->user_name
                : "unknown";
        // user may point into the very value being replaced; that works because the escaped copy
        // is complete before put() assigns it.
        v->put(MACRO_USERNAME, macro_html_escape(user, true));
    }
    if (used[MACRO_FAILREASON]) {
        if (v->set[MACRO_FAILREASON]) {
            v->value[MACRO_FAILREASON] =
                macro_html_escape(v->value[MACRO_FAILREASON].c_str(), true);
        } else if (context != nullptr && context->failure_reason != nullptr) {
            // The session's reason is used when the caller gave none. With neither, the macro
            // stays unset and writes nothing.
            v->put(MACRO_FAILREASON, macro_html_escape(context->failure_reason, true));
        }
    }
    if (used[MACRO_OLDSESSION] && !v->set[MACRO_OLDSESSION] && context != nullptr &&
        context->old_session != 0) {
        // Set only for an old session; otherwise the macro writes nothing, so a template can test
        // for an empty value.
        v->put(MACRO_OLDSESSION, "1");
    }
}

// Appends a macro value converted from UTF-8 to the local code page; a value that cannot be
// converted (a character the code page lacks, bytes that are no UTF-8) is appended as it is.
void append_local(std::string* out, const std::string& text) {
    if (text.empty()) {
        return;
    }
    // The converter takes a 32-bit length. A longer text is not cut to fit but appended
    // unconverted, like one that fails to convert.
    char* local = text.size() <= UINT32_MAX
                      ? utf8_to_local_check_valid(text.data(), static_cast<uint32_t>(text.size()))
                      : nullptr;
    if (local != nullptr) {
        out->append(local);
        // The converted text is a separate allocation, freed once it has been copied.
        free(local);
    } else {
        out->append(text);
    }
}

template <bool Local>
void put_value(std::string* out, const std::string& text) {
    // Decided at compile time, so the UTF-8 instance contains no conversion and no test for one on
    // each value.
    if constexpr (Local) {
        append_local(out, text);
    } else {
        out->append(text);
    }
}

// The template with its macros replaced, the values as they are (UTF-8) or, with Local, in the
// local code page.
template <bool Local>
void substitute_as(h_s_t* context, HTTPRequest* request, const page_values& v,
                   const template_form& form, std::string* out) {
    // Room for the template and a quarter more, 1250 bytes for a template of 1000, to spare most
    // regrowth. It is no limit: longer values make the string grow.
    out->reserve(form.text.size() + form.text.size() / 4);
    for (const template_form::segment& part : form.segments) {
        switch (part.kind) {
            case template_form::kText:
                out->append(form.text, part.begin, part.length);
                break;
            case template_form::kMacro:
                // A macro without a value disappears from the page; its name is not written out.
                if (v.set[part.id]) {
                    put_value<Local>(out, v.value[part.id]);
                }
                break;
            case template_form::kHeader: {
                const char* value = header(request, part.name.c_str());
                // "Unknown" stands for a header that is absent; one that is present but empty
                // writes nothing.
                put_value<Local>(out, value != nullptr ? macro_html_escape(value, true) : "Unknown");
                break;
            }
            // Handles kAttribute, the one kind left. The value is fetched each time the page names
            // it, with "Unknown" when there is no credential or no such attribute.
            default: {
                std::string value;
                put_value<Local>(out, credential_attribute(context, part.name, &value)
                                          ? macro_html_escape(value.c_str(), true)
                                          : "Unknown");
                break;
            }
        }
    }
}

// Kept out of line: the UTF-8 road is the common one and stays as compact as it was.
[[gnu::noinline]] void substitute_local(h_s_t* context, HTTPRequest* request, const page_values& v,
                                        const template_form& form, std::string* out) {
    substitute_as<true>(context, request, v, form, out);
}

// Writes the template with its macros replaced (see the header: values of the request and the
// credential are HTML-escaped). The values are UTF-8 unless [content]
// utf8-template-macros-enabled is off.
void substitute(h_s_t* context, HTTPRequest* request, const page_values& v,
                const template_form& form, std::string* out) {
    if (vx_cfg.content_utf8_template_macros_enabled == 0) {
        substitute_local(context, request, v, form, out);
        return;
    }
    substitute_as<false>(context, request, v, form, out);
}

// [acnt-mgt] http-rsp-header: the response headers the configuration names.
void set_response_headers(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                          const char* fileName, MacroList* macros, uint32_t code) {
    // Indexed by macro id, with an empty name where no header is configured. Slot 0, which belongs
    // to no macro, holds the name of the operation's header.
    const std::string* names = vx_derived.rsp_header_macros;
    HTTPHeaderSet& headers = response->getHeaders();
    auto value = [&](uint32_t id) -> const char* {
        // Reads the caller's list directly: the headers are set before the page's values are
        // completed, so each block below has its own fallback.
        return macros != nullptr && macros->contains(id) ? macros->get(id) : nullptr;
    };
    if (!names[0].empty()) {
        int page = mgmt_page_of_file(fileName);
        // A file that is no known management page, including a null or error page name, is
        // reported under the operation of MGMT_ERROR.
        const char* op = mgmt_page_name(page >= 0 ? static_cast<uint32_t>(page) : MGMT_ERROR);
        if (op != nullptr) {
            headers.put(names[0].c_str(), op);
        }
    }
    if (!names[MACRO_AUTHNLEVEL].empty()) {
        const char* level = value(MACRO_AUTHNLEVEL);
        if (level != nullptr && *level != '\0') {
            headers.put(names[MACRO_AUTHNLEVEL].c_str(), level);
        }
    }
    if (!names[MACRO_ERROR_CODE].empty()) {
        const char* given = value(MACRO_ERROR_CODE);
        // The temporary made by hex_code lives until put() returns, so its pointer may be passed
        // here but not kept in a variable.
        headers.put(names[MACRO_ERROR_CODE].c_str(),
                    given != nullptr ? given : hex_code(code).c_str());
    }
    if (!names[MACRO_ERROR_TEXT].empty()) {
        const char* given = value(MACRO_ERROR_TEXT);
        const char* text = given != nullptr ? given
                                            : message(header(request, "accept-language"), code, nullptr);
        // A code the catalogue does not know sends no header at all, where the page would show an
        // empty text.
        if (text != nullptr) {
            headers.put(names[MACRO_ERROR_TEXT].c_str(), text);
        }
    }
    if (!names[MACRO_USERNAME].empty()) {
        const char* given = value(MACRO_USERNAME);
        const char* user = given != nullptr && *given != '\0' ? given
                           : context != nullptr && context->user_name != nullptr
                               ? context->user_name
                               : "unknown";
        headers.put(names[MACRO_USERNAME].c_str(), user);
    }
    // Each pair is the header's name and the attribute it carries. The header is sent even without
    // a value, as "Unknown".
    for (const auto& [name, attribute] : vx_derived.rsp_header_credattrs) {
        std::string text;
        headers.put(name.c_str(),
                    credential_attribute(context, attribute, &text) ? text.c_str() : "Unknown");
    }
}

}  // namespace

size_t url_skip_scheme_and_host(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    size_t n = strncasecmp(text, "https://", 8) == 0  ? 8
               : strncasecmp(text, "http://", 7) == 0 ? 7
                                                       : 0;
    if (n == 0) {
        return 0;
    }
    while (is_host_char(static_cast<unsigned char>(text[n]))) {
        ++n;
    }
    if (text[n] == ':') {
        ++n;
    }
    return n;
}

std::string macro_url_encode(const char* text, bool strict) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    const char* rest = text;
    if (strict) {
        size_t skip = url_skip_scheme_and_host(text);
        // An empty text ends here as well, so the strict form never returns an empty string for a
        // text that is not null.
        if (skip == 0 && *text != '/') {
            return "/";
        }
        // The prefix needs no encoding: it consists of the scheme, host characters and perhaps one
        // colon.
        out.assign(text, skip);
        rest = text + skip;
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (const char* p = rest; *p != '\0'; ++p) {
        // As a signed char, a byte from 0x80 up could be negative: it would pass the test for
        // control characters, and its shift would give a wrong index into kHex.
        auto c = static_cast<unsigned char>(*p);
        // "%" is not in the set, so escapes already in the URL are not encoded a second time;
        // bytes from 0x80 up pass unchanged. The form that is not strict replaces the double quote
        // and the angle brackets only.
        bool encode = strict ? (c < 0x20 || c == '"' || c == '\'' || c == ':' || c == '<' ||
                                c == '>' || c == '\\')
                             : (c == '"' || c == '<' || c == '>');
        if (encode) {
            out += '%';
            // High half first: a double quote, 0x22, becomes "%22" and a backslash, 0x5C, becomes
            // "%5C".
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A "&" that begins a character reference (&name; or &#digits;) is kept, so that a value a
// caller escaped already is not escaped twice; a reference only ever stands for text.
std::string macro_html_escape(const char* text, bool strict) {
    std::string out;
    if (text == nullptr) {
        return out;
    }
    // Called with p at a "&". It looks ahead without copying, and cannot run past the string
    // because the NUL matches none of its tests.
    auto reference_at = [](const char* p) {
        const char* q = p + 1;
        if (*q == '#') {
            ++q;
            const char* digits = q;
            while (*q >= '0' && *q <= '9') ++q;
            // One to seven digits and a semicolon: "&#38;" is a reference, "&#;" is not. Nor is
            // the hexadecimal "&#x26;", whose "x" is no digit, so its "&" is escaped.
            return q != digits && q - digits <= 7 && *q == ';';
        }
        const char* letters = q;
        while ((*q >= 'a' && *q <= 'z') || (*q >= 'A' && *q <= 'Z')) ++q;
        // One to eight letters and a semicolon, so "&amp;" is kept. The name is not checked
        // against a list, and one with digits in it, such as "&frac12;", has its "&" escaped.
        return q != letters && q - letters <= 8 && *q == ';';
    };
    for (const char* p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (strict && (c < 0x20 || c == '"' || (c == '&' && !reference_at(p)) ||
                              c == '\'' || c == ':' || c == '\\')) {
            // Decimal references: a colon becomes "&#58;", an apostrophe "&#39;" and a newline
            // "&#10;". Bytes from 0x80 up are not touched, so UTF-8 sequences stay whole.
            out += "&#" + std::to_string(c) + ";";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool template_filename_ok(const char* name) {
    // A leading dot is refused in both modes, which covers ".", ".." and hidden files. An empty
    // name is accepted here and has to be dealt with by the caller.
    if (name == nullptr || name[0] == '.') {
        return false;
    }
    size_t n = strlen(name);
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        bool ok;
        if (vx_cfg.acnt_mgt_use_restrictive_logout_filenames != 0) {
            // A short list of punctuation, the digits and two ranges: "@" to "Z" and "^" to "z".
            // The square brackets and the backslash lie between the ranges, and "/" is in neither.
            ok = c == ' ' || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == ';' ||
                 (c >= '@' && c <= 'Z') || (c >= '^' && c <= 'z');
        } else {
            // Printable ASCII except 0x2F, the slash, and 0x5C, the backslash, so that a name
            // cannot contain a directory part in either notation.
            ok = (c >= 0x20 && c <= 0x2E) || (c >= 0x30 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
        }
        if (!ok) {
            return false;
        }
    }
    // The restrictive set allows spaces inside a name but not at its ends; n is tested first
    // because name[n - 1] needs at least one character.
    if (vx_cfg.acnt_mgt_use_restrictive_logout_filenames != 0 && n > 0 &&
        (name[0] == ' ' || name[n - 1] == ' ')) {
        return false;
    }
    // A name of dots only names a directory, never a page.
    return strspn(name, ".") != n || n == 0;
}

void write_template_page(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                         const char* fileName, uint32_t root, MacroList* macros, uint32_t code,
                         uint32_t* status) {
    call_trace trace("write_template_page");
    if (tracing(9)) {
        ks_trace(trace_component(), __FILE__, __LINE__, 9, "write_template_page: file %s, root %u",
                 fileName != nullptr ? fileName : "(none)", root);
    }
    *status = 0;
    // Done before the template is looked for, so the configured headers are also on a response
    // that ends up with the built-in page.
    set_response_headers(context, request, response, fileName, macros, code);
    const char* rootDir =
        root == TEMPLATE_ROOT_ERROR ? vx_cfg.content_error_dir : vx_cfg.acnt_mgt_mgt_pages_root;
    // The result ends in "/", so the names below are joined to it directly.
    std::string dir = template_language_dir(header(request, "accept-language"), rootDir);
    std::string point = point_directory(junction_subdirectory(context, request));
    const char* name = fileName != nullptr ? fileName : "";
    template_file file;
    bool found = false;
    // A file name with a directory part never leaves the language directory.
    if (*name != '\0' && strchr(name, '/') == nullptr && strcmp(name, "..") != 0) {
        // From the most to the least specific. For junction "/app", page "x.html" and the error
        // root: app/x.html, app/default.html, x.html, default.html, each under the language
        // directory.
        std::string candidates[4];
        int count = 0;
        if (!point.empty()) {
            candidates[count++] = dir + point + "/" + name;
            // The general page exists for the error root alone. A missing management page thus
            // goes on to the built-in page and is reported through *status.
            if (root == TEMPLATE_ROOT_ERROR) candidates[count++] = dir + point + "/default.html";
        }
        candidates[count++] = dir + name;
        if (root == TEMPLATE_ROOT_ERROR) candidates[count++] = dir + "default.html";
        for (int i = 0; i < count && !found; ++i) {
            // The first file that can be read wins; the loop condition stops before a later
            // candidate could replace it.
            found = read_template(candidates[i], &file);
        }
    }
    std::string body;
    const char* type = "text/html";
    if (found) {
        const char* mime = nullptr;
        const char* encoding = nullptr;
        config_get_file_content_type(name, &mime, &encoding);
        if (mime != nullptr && *mime != '\0') {
            type = mime;
        }
        page_values values;
        // The flags come from the parsed form, so the file has to be read before the values are
        // made.
        complete_values(context, request, macros, code, file.form->used, &values);
        substitute(context, request, values, *file.form, &body);
    } else {
        // The built-in page needs no file, and its literal texts need no catalogue either, so a
        // response has a body even when both are missing. The status set below tells the caller to
        // change the response code.
        const char* title = known(ksw_i18n_msg(kFallbackTitle), "500 Internal Server Error");
        const char* text = known(ksw_i18n_msg(kFallbackText),
                                 "NTXWM1417E   Error: Could not retrieve file data.");
        body = std::string("<html><head><title>") + title + "</title></head><body><h1>" + title +
               "</h1><p>" + text + "</body></html>";
        *status = TEMPLATE_FALLBACK;
    }
    response->getHeaders().put(HTTP_HDR_CONTENT_TYPE, type);
    size_t length = body.size();
    char* bytes = static_cast<char*>(malloc(length + 1));
    // Copied by length, not as a C string, because a template may hold NUL bytes.
    memcpy(bytes, body.data(), length);
    bytes[length] = '\0';
    // The length leaves out the NUL added behind the body and is the same number as the
    // Content-Length sent below.
    response->setMessageBody(new BufferInStream(bytes, length, true), 1);
    // The largest 64-bit number has 20 digits, so the conversion cannot run out of room. to_chars
    // writes no terminating NUL, which is why the header is given an explicit length.
    char digits[24];
    auto written = std::to_chars(digits, digits + sizeof digits, static_cast<uint64_t>(length));
    response->getHeaders().put(HTTP_HDR_CONTENT_LENGTH, digits,
                               static_cast<size_t>(written.ptr - digits));
}

void write_template_file_with_code_local(h_s_t* context, HTTPRequest* request,
                                         HTTPResponse* response, ClientConnection* connection,
                                         const char* fileName, uint32_t responseCode,
                                         uint32_t code, MacroList* macros) {
    call_trace trace("write_template_file_with_code_local");
    if (tracing(9)) {
        ks_trace(trace_component(), __FILE__, __LINE__, 9,
                 "write_template_file_with_code_local: file %s, status %ld",
                 fileName != nullptr ? fileName : "(none)", static_cast<long>(responseCode));
    }
    // The flag is set at the end of this function: a second call for the same context writes
    // nothing, so the first response stands.
    if (context != nullptr && context->error_page != 0) {
        if (tracing(8)) {
            ks_trace(trace_component(), __FILE__, __LINE__, 8, "Response already written. Exiting.");
        }
        return;
    }
    std::string name = fileName != nullptr ? fileName : "";
    bool have = !name.empty();
    ZUTF8String given;
    // A "filename" argument in the query can replace the caller's page, but only where the
    // configuration allows it; otherwise the argument is ignored.
    if (request != nullptr && request->getUrl().getIsParsed() &&
        request->getUrl().getQueryArg("filename", given)) {
        const char* logout = vx_cfg.acnt_mgt_logout;
        // Either every management page may be replaced, or just the logout page, known by the
        // caller's name starting with the configured one, in any case of letters. With a logout
        // setting of "logout", "Logout.html" matches too.
        bool allowed = vx_cfg.acnt_mgt_use_filename_for_all_mgt_pages != 0 ||
                       (vx_cfg.acnt_mgt_use_filename_for_qvmslogout != 0 && logout != nullptr &&
                        strncasecmp(name.c_str(), logout, strlen(logout)) == 0);
        if (allowed) {
            std::string arg = given.c_str();
            // Keeps what follows the last slash or backslash: "a/b.html" gives "b.html", and an
            // argument with neither is used whole.
            size_t cut = arg.find_last_of("/\\");
            name = cut != std::string::npos ? arg.substr(cut + 1) : arg;
            // The argument can supply a page where the caller named none. One ending in a slash
            // leaves an empty name, for which write_template_page writes its built-in page.
            have = true;
            if (!template_filename_ok(name.c_str())) {
                // A refused name leads to the error page below; the caller's own file is not used
                // in its place.
                have = false;
            }
        }
    }
    if (!have) {
        http_error_plus(context, request, response, connection, kNoFileName, nullptr);
    } else {
        uint32_t status = 0;
        write_template_page(context, request, response, name.c_str(), TEMPLATE_ROOT_MGMT, macros,
                            code, &status);
        // The page must be written first, since its status decides the code: any status but 0
        // means the built-in page was sent, and TEMPLATE_FALLBACK then replaces the caller's
        // response code.
        finish_local_response(context, request, response, connection,
                              status != 0 ? TEMPLATE_FALLBACK : responseCode);
    }
    if (context != nullptr) {
        // Set on both roads, after the error page as well as after the template, for the test at
        // the top of this function.
        context->error_page = 1;
    }
}

void write_template_file_local(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                               ClientConnection* connection, const char* fileName,
                               uint32_t code, MacroList* macros) {
    // Two codes travel side by side: kOk is the one the response is finished with, code the one
    // the error macros and headers show.
    write_template_file_with_code_local(context, request, response, connection, fileName, kOk,
                                        code, macros);
}
