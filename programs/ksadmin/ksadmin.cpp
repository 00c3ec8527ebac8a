// ksadmin: the administration client. It sends one administration request to a running
// server through the policy administration API's server registry, with the login of the
// administrator, and prints what the server answers.
//
//   ksadmin [-u <user>] [-d <domain>] [-P <password file>] [<attribute option>...] <request>
//     server task <server> <command>...   runs a command line
//     server listtasks <server>           lists the server's command syntaxes
//     object list <server> <object>       lists the objects below an object
//     object show <server> <object>       describes an object
// Objects are printed one a line, each with its description.
//
// Attribute options give the request input attributes, in the order given (the commands that
// write files or import take their data from them), and keep its result attributes:
//   -a <name>=<value>   an input attribute
//   -f <name>=<file>    an input attribute whose value is the file's contents
//   -i <file>           the input attributes of an attribute file
//   -o <file>           writes the result attributes (but the output texts and the status) to
//                       a new owner-only attribute file instead of printing them
// An attribute file holds one attribute a line: its name, a tab and its value in base64.
//
// The password comes from the file -P names (which only its owner may read or write), else
// from a prompt without echo on the terminal, else from the first line of standard input;
// never from the command line. The exit status is 0 only when the server ran the request and
// answered the status 0 and "vx-admin-errcode" 0x0; 1 when the server did not run it or it
// failed; 2 when nothing could be sent (a usage error, no password, a failed login, a server
// that is not running). A command line that no command of the server takes, and "help" without
// a command, are answered with the server's command list (help alone then exits 0); a server
// that is not running is named with the servers registered. -help prints the usage (exit 0).
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "platform/ksutil/secret_file.h"
#include "webruntime/ksadminapi/ksadminapi.h"
#include "webruntime/ksadminapi/server_task.h"
#include "webruntime/webcore/base64.h"

namespace {

constexpr int kFailed = 1;  // the request ran and failed
constexpr int kError = 2;   // the request could not be sent

const char kUsage[] =
    "usage: ksadmin -u <user> [-d <domain>] [-P <password file>] [-a <name>=<value>]...\n"
    "               [-f <name>=<file>]... [-i <attribute file>] [-o <attribute file>] <request>\n"
    "       ksadmin -help\n"
    "  server task <server> <command>...   run a command line on the server\n"
    "  server listtasks <server>           list the server's commands\n"
    "  object list <server> <object>       list the objects below an object\n"
    "  object show <server> <object>       describe an object\n"
    "The password is read from the -P file (readable by its owner only), a prompt\n"
    "without echo, or the first line of standard input.\n"
    "-a, -f and -i give input attributes (a value, a file's contents, an attribute file);\n"
    "-o writes the result attributes to a new attribute file. An attribute file holds one\n"
    "attribute a line: the name, a tab and the value in base64.\n";

// The whole contents of a file.
bool file_text(const std::string& path, std::string* text, std::string* error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    text->clear();
    char buffer[65536];
    ssize_t n = 0;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        text->append(buffer, static_cast<size_t>(n));
    }
    int failure = errno;
    close(fd);
    if (n < 0) {
        *error = "cannot read " + path + ": " + strerror(failure);
        return false;
    }
    return true;
}

bool base64_value(const std::string& text, std::string* value) {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t data = text.find_last_not_of('=') + 1;
    if (text.size() % 4 != 0 || text.size() - data > 2 ||
        text.find_first_not_of(kAlphabet) < data) {
        return false;
    }
    value->assign(text.size() / 4 * 3, '\0');
    uint32_t n = 0;
    base64_std_decode2(text.data(), static_cast<uint32_t>(text.size()),
                       reinterpret_cast<unsigned char*>(value->data()), &n);
    value->resize(n);
    return true;
}

// "name=value" of -a and -f: the name must not be empty.
bool split_attribute(const std::string& arg, std::string* name, std::string* value) {
    size_t eq = arg.find('=');
    if (eq == 0 || eq == std::string::npos) {
        return false;
    }
    *name = arg.substr(0, eq);
    *value = arg.substr(eq + 1);
    return true;
}

// The attributes of an attribute file, added in file order.
bool read_attribute_file(const std::string& path, ksadmin::AdminAttrs* attrs,
                         std::string* error) {
    std::string text;
    if (!file_text(path, &text, error)) {
        return false;
    }
    size_t number = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        ++number;
        size_t tab = line.find('\t');
        std::string value;
        if (tab == 0 || tab == std::string::npos || !base64_value(line.substr(tab + 1), &value)) {
            *error = path + ": line " + std::to_string(number) +
                     " is no name, tab and base64 value";
            return false;
        }
        attrs->emplace_back(line.substr(0, tab), std::move(value));
    }
    return true;
}

// Writes the attributes to a new file that only its owner may use.
bool write_attribute_file(const std::string& path, const ksadmin::AdminAttrs& attrs,
                          std::string* error) {
    std::string text;
    for (const auto& [name, value] : attrs) {
        char* coded = base64_std_encode(reinterpret_cast<const unsigned char*>(value.data()),
                                        static_cast<uint32_t>(value.size()));
        if (coded == nullptr) {
            *error = "no memory";
            return false;
        }
        text += name + "\t" + coded + "\n";
        free(coded);
    }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    int failure = errno;
    if (close(fd) != 0 && done == text.size()) {
        failure = errno;
        done = 0;
    }
    if (done != text.size()) {
        *error = "cannot write " + path + ": " + strerror(failure);
        unlink(path.c_str());
        return false;
    }
    return true;
}

bool read_line(FILE* in, std::string* line) {
    line->clear();
    int c = 0;
    while ((c = fgetc(in)) != EOF && c != '\n') {
        line->push_back(static_cast<char>(c));
    }
    if (!line->empty() && line->back() == '\r') {
        line->pop_back();
    }
    return c != EOF || !line->empty();
}

// A prompt on the terminal with echo off.
bool password_from_terminal(std::string* password) {
    FILE* tty = fopen("/dev/tty", "r+");
    if (tty == nullptr) {
        return false;
    }
    int fd = fileno(tty);
    termios saved{};
    bool restore = tcgetattr(fd, &saved) == 0;
    if (restore) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    fputs("Password: ", tty);
    fflush(tty);
    bool ok = read_line(tty, password);
    if (restore) {
        tcsetattr(fd, TCSAFLUSH, &saved);
    }
    fclose(tty);
    return ok;
}

// The command line of "server task": one argument as it is, several joined by blanks, each
// that holds white space in double quotes.
std::string command_line(const std::vector<std::string>& words) {
    if (words.size() == 1) {
        return words[0];
    }
    std::string line;
    for (const std::string& w : words) {
        bool space = w.find_first_of(" \t\r\n\v\f") != std::string::npos;
        line += (line.empty() ? "" : " ") + (space ? "\"" + w + "\"" : w);
    }
    return line;
}

void print_text(const std::string& text) {
    std::cout << text;
    if (!text.empty() && text.back() != '\n') {
        std::cout << '\n';
    }
}

// A protected object as the server sends it (name, type, description and attachable flag,
// separated by tabs): its name and its description.
void print_object(const std::string& value) {
    size_t flag = value.rfind('\t');
    size_t description = flag == std::string::npos ? flag : value.rfind('\t', flag - 1);
    size_t type = description == std::string::npos || description == 0
                      ? std::string::npos
                      : value.rfind('\t', description - 1);
    if (type == std::string::npos) {
        print_text(value);
        return;
    }
    std::string text = value.substr(description + 1, flag - description - 1);
    size_t first = text.find_first_not_of(' ');
    size_t last = text.find_last_not_of(' ');
    text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    print_text(value.substr(0, type) + (text.empty() ? "" : " " + text));
}

// The words of a command line, split at white space.
std::vector<std::string> line_words(const std::string& line) {
    std::vector<std::string> words;
    const char* blanks = " \t\r\n\v\f";
    for (size_t at = line.find_first_not_of(blanks); at != std::string::npos;) {
        size_t end = line.find_first_of(blanks, at);
        words.push_back(line.substr(at, end - at));
        at = end == std::string::npos ? end : line.find_first_not_of(blanks, end);
    }
    return words;
}

// The server's command syntaxes, one a line with the indent; nothing when it lists none.
void print_commands(kqadmin_context ctx, const std::string& server, FILE* out) {
    ksadmin::AdminAnswer list;
    uint32_t code = 0;
    std::string error;
    if (!ksadmin::admin_request(ctx, server, ksadmin::AdminOp::ListTasks,
                                setlocale(LC_MESSAGES, nullptr), "", {}, &list, &code, &error)) {
        return;
    }
    for (const auto& [name, value] : list.results) {
        if (name == azn_admin_svc_task) {
            fprintf(out, "  %s\n", value.c_str());
        }
    }
}

// A task line that the server's commands do not take: what is wrong, then the commands. Help
// without a command is answered by the list alone (0); anything else is a failure.
int answer_not_found(kqadmin_context ctx, const std::string& server, const std::string& line) {
    std::vector<std::string> words = line_words(line);
    if (words.size() == 1 && words[0] == "help") {
        printf("help takes the name of a command (help <command>); the commands of '%s':\n",
               server.c_str());
        fflush(stdout);
        print_commands(ctx, server, stdout);
        return 0;
    }
    if (words.empty()) {
        fprintf(stderr, "ksadmin: the command line is empty; the commands of '%s':\n",
                server.c_str());
    } else if (words[0] == "help") {
        std::string topic;
        for (size_t w = 1; w < words.size(); ++w) {
            topic += (w == 1 ? "" : " ") + words[w];
        }
        fprintf(stderr, "ksadmin: no command of the server '%s' matches '%s'; its commands:\n",
                server.c_str(), topic.c_str());
    } else {
        fprintf(stderr, "ksadmin: the server '%s' has no command '%s'; its commands:\n",
                server.c_str(), line.c_str());
    }
    print_commands(ctx, server, stderr);
    return kFailed;
}

// A request that could not be sent: the reason, and for a server that is not running the
// servers that are registered.
void print_send_failure(uint32_t code, const std::string& error) {
    if (code == KQADMIN_E_NO_SUCH_SERVER || code == KQADMIN_E_BAD_ARGUMENT) {
        fprintf(stderr, "ksadmin: %s\n", error.c_str());
    } else {
        fprintf(stderr, "ksadmin: the request failed (0x%x): %s\n", code, error.c_str());
    }
    std::vector<std::string> names;
    std::string ignored;
    if (code != KQADMIN_E_NO_SUCH_SERVER || !ksadmin::server_names(&names, &ignored)) {
        return;
    }
    if (names.empty()) {
        fprintf(stderr, "ksadmin: no server is registered in %s\n", ksadmin::server_dir().c_str());
        return;
    }
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : " ") + name;
    }
    fprintf(stderr, "ksadmin: the servers registered in %s: %s\n", ksadmin::server_dir().c_str(),
            list.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    setlocale(LC_ALL, "");
    std::string user;
    std::string domain = "Default";
    const char* passwordFile = nullptr;
    const char* resultFile = nullptr;
    ksadmin::AdminAttrs input;
    std::string error;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        std::string flag = argv[i];
        if (flag == "-help" || flag == "--help" || flag == "-h") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (flag == "--") {
            ++i;
            break;
        }
        if ((flag == "-u" || flag == "-d" || flag == "-P" || flag == "-o") && i + 1 < argc) {
            const char* value = argv[++i];
            if (flag == "-u") {
                user = value;
            } else if (flag == "-d") {
                domain = value;
            } else if (flag == "-o") {
                resultFile = value;
            } else {
                passwordFile = value;
            }
            continue;
        }
        if ((flag == "-a" || flag == "-f") && i + 1 < argc) {
            std::string name;
            std::string value;
            if (!split_attribute(argv[++i], &name, &value)) {
                fprintf(stderr, "ksadmin: %s needs <name>=%s\n", flag.c_str(),
                        flag == "-a" ? "<value>" : "<file>");
                return kError;
            }
            if (flag == "-f" && !file_text(std::string(value), &value, &error)) {
                fprintf(stderr, "ksadmin: %s\n", error.c_str());
                return kError;
            }
            input.emplace_back(std::move(name), std::move(value));
            continue;
        }
        if (flag == "-i" && i + 1 < argc) {
            if (!read_attribute_file(argv[++i], &input, &error)) {
                fprintf(stderr, "ksadmin: %s\n", error.c_str());
                return kError;
            }
            continue;
        }
        fputs(kUsage, stderr);
        return kError;
    }
    std::vector<std::string> rest(argv + i, argv + argc);
    if (rest.size() == 1 && rest[0] == "help") {
        fputs(kUsage, stdout);
        return 0;
    }
    ksadmin::AdminOp op{};
    std::string text;
    if (rest.size() >= 4 && rest[0] == "server" && rest[1] == "task") {
        op = ksadmin::AdminOp::RunTask;
        text = command_line({rest.begin() + 3, rest.end()});
    } else if (rest.size() == 3 && rest[0] == "server" && rest[1] == "listtasks") {
        op = ksadmin::AdminOp::ListTasks;
    } else if (rest.size() == 4 && rest[0] == "object" && (rest[1] == "list" || rest[1] == "show")) {
        op = rest[1] == "list" ? ksadmin::AdminOp::ListObjects : ksadmin::AdminOp::ShowObject;
        text = rest[3];
    } else {
        fputs(kUsage, stderr);
        return kError;
    }
    if (user.empty()) {
        fputs("ksadmin: the user (-u) is missing\n", stderr);
        fputs(kUsage, stderr);
        return kError;
    }
    const std::string& server = rest[2];

    std::string password;
    if (passwordFile != nullptr) {
        if (!ks_read_secret_file(passwordFile, &password, &error)) {
            fprintf(stderr, "ksadmin: %s\n", error.c_str());
            return kError;
        }
    } else if (!(isatty(STDIN_FILENO) && password_from_terminal(&password)) &&
               !read_line(stdin, &password)) {
        fputs("ksadmin: no password\n", stderr);
        return kError;
    }

    kqadmin_context ctx = nullptr;
    kqadmin_response resp = nullptr;
    int login = kqadmin_context_createdefault2(user.c_str(), password.c_str(), domain.c_str(),
                                               &ctx, &resp);
    ks_wipe_secret(&password);
    if (login != KQADMIN_SUCCESS) {
        const char* message = kqadmin_response_getmessage(resp, 0);
        fprintf(stderr, "ksadmin: the login failed: %s\n", message != nullptr ? message : "");
        kqadmin_free(resp);
        return kError;
    }
    kqadmin_free(resp);

    ksadmin::AdminAnswer answer;
    uint32_t code = 0;
    bool sent = ksadmin::admin_request(ctx, server, op, setlocale(LC_MESSAGES, nullptr), text,
                                       input, &answer, &code, &error);
    // The server's "not found": no command takes the line (no text comes with it, at most
    // the task's status).
    if (sent && op == ksadmin::AdminOp::RunTask &&
        answer.status == azn_util_errcode(KSAZN_ADMIN_NO_SUCH_TASK, 0) &&
        std::all_of(answer.results.begin(), answer.results.end(),
                    [](const auto& r) { return r.first == "vx-admin-errcode"; })) {
        int status = answer_not_found(ctx, server, text);
        kqadmin_context_delete(ctx, nullptr);
        kqadmin_free(ctx);
        return status;
    }
    kqadmin_context_delete(ctx, nullptr);
    kqadmin_free(ctx);
    if (!sent) {
        print_send_failure(code, error);
        return kError;
    }
    // The output texts first, then the other attributes (or their file), then the status.
    std::string errcode;
    ksadmin::AdminAttrs kept;
    for (const auto& [name, value] : answer.results) {
        if (name == azn_admin_svc_results || name == azn_admin_svc_task) {
            print_text(value);
        }
    }
    for (const auto& [name, value] : answer.results) {
        if (name == azn_admin_svc_pobj) {
            print_object(value);
        }
    }
    for (const auto& [name, value] : answer.results) {
        if (name == "vx-admin-errcode") {
            errcode = value;
        } else if (name != azn_admin_svc_results && name != azn_admin_svc_task &&
                   name != azn_admin_svc_pobj) {
            if (resultFile != nullptr) {
                kept.emplace_back(name, value);
            } else {
                print_text(name + ": " + value);
            }
        }
    }
    if (resultFile != nullptr && !write_attribute_file(resultFile, kept, &error)) {
        fprintf(stderr, "ksadmin: %s\n", error.c_str());
        return kError;
    }
    if (!errcode.empty()) {
        std::cout << "vx-admin-errcode: " << errcode << '\n';
    }
    std::cout.flush();
    if (answer.status != 0) {
        fprintf(stderr, "ksadmin: the server answered the status 0x%x\n", answer.status);
        return kFailed;
    }
    return errcode.empty() || errcode == "0x0" ? 0 : kFailed;
}
