// Local junctions' outside inputs, chosen by the first byte: 'c' a CGI program's output (the
// second byte 'n' for an nph program) through readCGIResponse; 'a' a junction archive through
// the header check and the block import; 'p' a request path through the path check and the
// resolution beneath a small document root, which must never end outside it.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/database/conversion/junction_db_archive.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "reverseproxy/daemon/junctions/local/framework/cgi.h"
#include "reverseproxy/daemon/junctions/local/framework/local_files.h"
#include "reverseproxy/daemon/junctions/local/framework/local_junction.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

// A document root with a file, a directory, and links that point out of it; removed at exit.
struct Root {
    std::string path;
    std::set<std::pair<dev_t, ino_t>> inside;
    Root() {
        char pattern[] = "/tmp/local_junction_fuzz.XXXXXX";
        path = mkdtemp(pattern);
        mkdir((path + "/d").c_str(), 0755);
        fclose(fopen((path + "/a").c_str(), "w"));
        fclose(fopen((path + "/d/b").c_str(), "w"));
        (void)!symlink("/", (path + "/up").c_str());
        (void)!symlink("..", (path + "/d/rel").c_str());
        (void)!symlink("b", (path + "/d/ok").c_str());
        for (const char* p : {"", "/d", "/a", "/d/b"}) {
            struct stat st {};
            stat((path + p).c_str(), &st);
            inside.insert({st.st_dev, st.st_ino});
        }
    }
    ~Root() {
        for (const char* p : {"/d/ok", "/d/rel", "/up", "/d/b", "/a"}) {
            unlink((path + p).c_str());
        }
        rmdir((path + "/d").c_str());
        rmdir(path.c_str());
    }
};

Root& root() {
    static Root r;
    return r;
}

void cgi_output(const uint8_t* data, size_t size) {
    bool nph = size > 0 && data[0] == 'n';
    HTTPResponse response;
    auto* stream = new BufferInStream(reinterpret_cast<const char*>(data), size, false);
    uint32_t status = readCGIResponse(stream, true, &response, nph, 65536);
    if (status != 0) {
        delete stream;
        return;
    }
    char buffer[512];
    uint64_t got = 0;
    while (response.getMessageBody().doRead(buffer, sizeof buffer, &got) == 0 && got != 0) {
    }
}

void archive(const uint8_t* data, size_t size) {
    static char version[] = "7.0.0.0";
    vx_cfg.meta_info_version = version;
    int fd = memfd_create("archive", MFD_CLOEXEC);
    if (fd < 0) {
        return;
    }
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return;
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    {
        JunctionDbArchive a(path.c_str());
        JunctionSubstitutions table;
        table["/app"]["server1"] = "server2";
        uint32_t status = size > 0 && (data[0] & 1) ? a.applySubstitutions(table) : 0;
        if (status == 0) {
            status = a.readHeader();
        }
        ArchiveIFile* reader = nullptr;
        a.nextJunction(&reader, &status);
        JunctionDefinition d;
        while (reader != nullptr && status == 0 && a.importJunction(reader, &d, &status)) {
        }
        JunctionDbArchive::freeReader(&reader);
    }
    close(fd);
}

void request_path(const uint8_t* data, size_t size) {
    std::string path(reinterpret_cast<const char*>(data), size);
    std::string relative;
    if (!local_safe_path(path, &relative)) {
        return;
    }
    struct stat st {};
    if (local_stat_beneath(root().path.c_str(), relative, &st) == 0 &&
        root().inside.count({st.st_dev, st.st_ino}) == 0) {
        abort();  // resolved outside the document root
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    switch (data[0]) {
        case 'c': cgi_output(data + 1, size - 1); break;
        case 'a': archive(data + 1, size - 1); break;
        case 'p': request_path(data + 1, size - 1); break;
        default: break;
    }
    return 0;
}
