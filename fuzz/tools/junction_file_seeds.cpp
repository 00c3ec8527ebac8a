// Writes seeds for vxdaemon_junction_file_fuzz into a directory: one junction file of each
// type written by the junction database, and files with the forms the reader refuses or
// treats specially.
#include <cstdio>
#include <fstream>
#include <string>

#include "reverseproxy/daemon/junctions/database/conversion/junctiondb.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"
#include "webruntime/webcore/xmalloc.h"

namespace {

// Adds one server to the junction and fills the fields common to the types; proxy and mutual
// fields are set just for the types that have them.
void server(JunctionDefinition* d, uint32_t type, const char* host) {
    JunctionServerRecord* s = d->addServer();
    uint32_t status = 0;
    ks_uuid_create(&s->uuid, &status);
    s->type = type;
    s->host = xstrdup(host);
    s->port = 8080;
    s->operationalMode = 1;
    s->throttledSince = 4102444800LL;
    s->flags = 3;
    if (type == JCT_TYPE_TCPPROXY || type == JCT_TYPE_SSLPROXY) {
        s->proxyHost = xstrdup("proxy");
        s->proxyPort = 3128;
    }
    if (type == JCT_TYPE_MUTUAL) {
        s->mutualHttpsPort = 9443;
        // The ampersand here and the less-than sign in the DN below are special in XML, so these
        // values come back intact only if they are escaped in the file.
        s->mutualHttpsVirtualHostName = xstrdup("secure&co");
    }
    s->serverDN = xstrdup("CN=a<b");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    JunctionDB db(argv[1]);
    // The type number also names the junction point, /t1 to /t6, so no junction overwrites
    // another.
    for (uint32_t type = 1; type <= 6; ++type) {
        JunctionDefinition d;
        std::string point = "/t" + std::to_string(type);
        d.point = xstrdup(point.c_str());
        d.type = type;
        d.partner = xstrdup("vh-partner");
        // A local junction fills d.local and gets no server; every other type fills d.remote and
        // gets two.
        if (type == JCT_TYPE_LOCAL) {
            d.local.documentRoot = xstrdup("/srv/www");
            d.local.flags = JCT_LOCAL_TCP | JCT_VIRTUALHOSTJCT;
            d.local.virtualHostName = xstrdup("vh.example:8080");
        } else {
            d.remote.flags = 4 | 0x3810 | JCT_MUTAUTHBA | JCT_MUTAUTHCERT | JCT_SCRIPTCOOKIE |
                             JCT_SCRIPTCOOKIEHEAD | JCT_ZORBKEYFILE | JCT_ZORBVERSION2 |
                             JCT_REQUESTENCODING | JCT_STATEFUL;
            // Types 1 to 6 give 1, 2, 3, 0, 1, 2, so the encoding varies along with the type.
            d.remote.requestEncoding = type % 4;
            // The line feed puts a line break inside a stored value.
            d.remote.mutualAuthData = xstrdup("user\npass");
            d.remote.zorbKeyFile = xstrdup("/keys/k");
            d.remote.zorbKeyFilePassword = xstrdup("pw");
            d.remote.vyqTarget = xstrdup("target");
            d.remote.fssoConfigFile = xstrdup("/etc/fsso");
            // The two servers differ in host name and in the UUID created for each, so the file
            // has to hold a list of servers.
            server(&d, type, "one");
            server(&d, type, "two");
        }
        // Starting from -1 makes a write that leaves the status untouched count as failed.
        int32_t status = -1;
        db.writeJunction(&d, point.c_str(), &status);
        if (status != 0) {
            fprintf(stderr, "cannot write %s\n", point.c_str());
            return 1;
        }
    }
    // These texts bypass the database writer and go out as they stand. In entity.xml the name
    // decodes to a&b<c, and a second HOST follows the first server's UUID without one of its own.
    // The others have an empty or non-numeric MINQOP, a different root element, and a junction
    // inside a junction.
    const char* odd[][2] = {
        {"minqop-empty.xml", "<JUNCTION><NAME>/a</NAME><MINQOP/></JUNCTION>"},
        {"minqop-text.xml", "<JUNCTION><NAME>/a</NAME><MINQOP>x</MINQOP></JUNCTION>"},
        {"entity.xml", "<JUNCTION><NAME>a&amp;b&lt;c</NAME><JUCTYPE>tcp</JUCTYPE><HOST>h</HOST>"
                       "<UUID>00000000-0000-0000-0000-000000000001</UUID><HOST>i</HOST></JUNCTION>"},
        {"kqobj.xml", "<KQOBJ type=\"VXROUTE\"><NAME>/a</NAME></KQOBJ>"},
        {"nested.xml", "<JUNCTION><JUNCTION><NAME>/n</NAME></JUNCTION></JUNCTION>"},
    };
    for (auto& o : odd) {
        // The stream is a temporary, so each file is flushed and closed at the end of this
        // statement.
        std::ofstream(std::string(argv[1]) + "/" + o[0]) << o[1];
    }
    return 0;
}
