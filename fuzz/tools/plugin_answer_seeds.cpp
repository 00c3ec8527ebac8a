// Writes seed inputs of the in-server plug-in's answer fuzz targets with the authorization
// server's own answer writers: web-transaction answers (one per command family and the
// body, retry and refusal cases), configuration answers of every kind, and cache-version
// answers with and without a cache.
//   usage: gtw_plugin_answer_seeds <trans dir> <config dir> <urc dir>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "webplugin/core/memory/shared_mem.h"
#include "webplugin/msg/proxy/answer_cmd_util.h"
#include "webplugin/msg/proxy/answer_marshallers.h"

namespace {

// One answer's memory: writer hands out space inside the 8192 bytes of mem, and save copies the
// used part to a file. Each seed gets an Area of its own, so nothing of an earlier answer can end
// up in a later one.
struct Area {
    Area() {
        mem.create(nullptr, 0, 8192);
        // The area is zeroed before the writer takes it over, so bytes that an answer skips, such
        // as padding, are the same on every run.
        const std::vector<unsigned char> zeros(8192);
        mem.write(0, 8192, zeros.data());
        writer.initialize(&mem, 0, 8192);
    }
    // Writes just the length the writer reports, not the whole 8192 bytes. fopen creates no
    // directories, so the three named on the command line must exist beforehand.
    void save(const std::string& path) {
        std::vector<unsigned char> bytes(static_cast<size_t>(writer.getLength()));
        mem.read(0, writer.getLength(), bytes.data());
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    // The writer is given the address of mem, so mem is declared first: members are destroyed in
    // reverse order, and the memory outlasts the writer.
    GTWLocalMem mem;
    GTWSharedMemAllocator writer;
};

using Trans = std::function<void(GTWWebTransAnswerMarshaller&)>;
using Config = std::function<void(GTWConfigAnswerMarshaller&)>;

// Taking an rvalue lets callers pass a value made on the spot. The pointer handed to addData is
// good only until the calling statement ends.
void data(GTWConfigAnswerMarshaller& a, GTWProxyIFMsgData&& d) {
    a.addData(&d);
}
GTWProxyIFMsgString text(const char* s) {
    GTWProxyIFMsgString i;
    i.set(GTWStringRef(s));
    return i;
}
GTWProxyIFMsgNameValue pair(const char* n, const char* v) {
    GTWProxyIFMsgNameValue i;
    i.set(GTWStringRef(n), GTWStringRef(v));
    return i;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <trans dir> <config dir> <urc dir>\n", argv[0]);
        return 2;
    }
    // Each marshaller class has its memory manager set up once, before the first object of that
    // class is made. The second argument differs for each class.
    GTWWebTransAnswerMarshaller::initializeMemMgr(6, 0x35F02F90u, 10);
    GTWConfigAnswerMarshaller::initializeMemMgr(6, 0x35F02F91u, 10);
    GTWURCVersionAnswerMarshaller::initializeMemMgr(6, 0x35F02F92u, 10);

    // The position in this list is the seed's number and also picks its response code, so an entry
    // added in the middle renames the later seeds and shifts their codes. New cases belong at the
    // end. The first entry adds no command at all, and the last sends 15 as a bare command number.
    const std::vector<Trans> trans = {
        [](auto&) {},
        [](auto& a) {
            gtw_cmd_nv(a, gtw_req_add_header, "iv-user", "alice");
            gtw_cmd_nv(a, gtw_req_set_header, "iv-groups", "\"staff\"");
            gtw_cmd_str(a, gtw_req_remove_header, "Authorization");
        },
        [](auto& a) {
            gtw_cmd_str(a, gtw_req_set_method, "POST");
            gtw_cmd_str(a, gtw_req_set_uri, "/app/login");
            gtw_cmd_str(a, gtw_req_set_version, "HTTP/1.1");
            gtw_cmd_str(a, gtw_req_set_query, "a=1&b=2");
        },
        [](auto& a) { gtw_cmd_buf(a, gtw_req_set_body, "user=alice&pass=x"); },
        [](auto& a) {
            // The three strings travel as one list argument of a single command, not as three
            // commands.
            GTWProxyIFMsgStringList l;
            l.add(GTWStringRef("alice"));
            l.add(GTWStringRef("realm"));
            l.add(GTWStringRef("dn"));
            a.addCmd(gtw_req_set_web_log_user, &l);
        },
        [](auto& a) { gtw_cmd_int(a, gtw_req_get_body, 4096); },
        [](auto& a) {
            gtw_cmd_int(a, gtw_rsp_set_response_code, 302);
            gtw_cmd_nv(a, gtw_rsp_set_header, "Location", "https://www.example.com/pkmslogin.form");
            gtw_cmd_nv(a, gtw_rsp_add_header, "Set-Cookie", "PD-S-SESSION-ID=1_2_3; Path=/; Secure");
            gtw_cmd_str(a, gtw_rsp_set_content_type, "text/html");
        },
        [](auto& a) {
            // The body comes in two pieces that form a whole page only when joined in this order.
            gtw_cmd_buf(a, gtw_rsp_set_body, "<html><body>");
            gtw_cmd_buf(a, gtw_rsp_set_body, "Hello</body></html>");
        },
        [](auto& a) {
            // The clear command stands between two body commands, so a reader that follows the
            // order ends up with "kept" alone.
            gtw_cmd_buf(a, gtw_rsp_set_body, "dropped");
            a.addCmd(gtw_rsp_clear_existing_body, nullptr);
            gtw_cmd_buf(a, gtw_rsp_set_body, "kept");
        },
        [](auto& a) { gtw_cmd_str(a, gtw_rsp_set_body_from_file, "/etc/hostname"); },
        [](auto& a) { a.addCmd(gtw_rsp_req_client_cert, nullptr); },
        [](auto& a) {
            a.addCmd(gtw_rsp_set_keep_alive, nullptr);
            gtw_cmd_int(a, gtw_rsp_set_trace_level, 0);
            a.addCmd(gtw_rsp_req_wsa, nullptr);
        },
        [](auto& a) {
            gtw_cmd_str(a, gtw_rsp_capture_rsp, "cap-1");
            a.addCmd(gtw_rsp_begin_new_rsp, nullptr);
            a.addCmd(gtw_rsp_set_body_to_default, nullptr);
            gtw_cmd_int(a, gtw_rsp_set_response_sub_code, 3);
        },
        [](auto& a) { gtw_cmd_buf(a, gtw_rsp_urc_version, std::string(20, 'v')); },
        [](auto& a) { gtw_cmd_buf(a, gtw_rsp_urc_version, std::string(19, 'v')); },
        [](auto& a) {
            gtw_cmd_int(a, gtw_rsp_set_response_code, 200);
            // No header name is given here, unlike the request's remove command in seed1, so the
            // reader meets this command without its argument.
            a.addCmd(gtw_rsp_remove_header, nullptr);
        },
        [](auto& a) { a.addCmd(static_cast<gtw_proxy_rsp_cmds_e>(15), nullptr); },
    };
    for (size_t i = 0; i < trans.size(); ++i) {
        Area area;
        GTWWebTransAnswerMarshaller a(&area.writer);
        // The codes run from 0 to 5 and start over: seed5 gets 5, seed6 gets 0 and seed16 gets 4.
        a.setRspCode(static_cast<gtw_proxy_rsp_code_e>(i % 6));
        trans[i](a);
        // The commands are collected first and marshalled into the area afterwards; saving has to
        // wait for this, because it asks the writer for its length.
        a.marshal(area.writer);
        area.save(std::string(argv[1]) + "/seed" + std::to_string(i));
    }

    const std::vector<Config> configs = {
        [](auto& a) {
            GTWProxyIFMsgNameInt e;
            e.set(GTWStringRef("default:/pkmslogin.form"), 4096);
            a.addConfigData(gtw_config_post_uris, &e);
            // The same object is filled again and added a second time, so one answer carries two
            // entries of the same kind.
            e.set(GTWStringRef("default:/app"), 100);
            a.addConfigData(gtw_config_post_uris, &e);
        },
        [](auto& a) {
            GTWProxyIFMsgNameInt e;
            e.set(GTWStringRef("strict-headers"), 1);
            a.addConfigData(gtw_config_flags, &e);
        },
        [](auto& a) {
            // A zero stands alone, while the 1 in the next entry is followed by one more integer,
            // 60.
            GTWProxyIFMsgInt off(0);
            a.addConfigData(gtw_config_urc_info, &off);
        },
        [](auto& a) {
            GTWProxyIFMsgInt on(1);
            a.addConfigData(gtw_config_urc_info, &on);
            data(a, GTWProxyIFMsgInt(60));
        },
        [](auto& a) {
            // The 2 counts the virtual hosts that follow. Each is a run of items in fixed order:
            // name, path, an integer, the number of pairs, then the pairs. The first host
            // announces 2 pairs and the second 1, and these counts must match what is added, since
            // nothing else marks where a host ends.
            GTWProxyIFMsgInt two(2);
            a.addConfigData(gtw_config_vhost_info, &two);
            data(a, text("default"));
            data(a, text("/WebSEAL/default"));
            data(a, GTWProxyIFMsgInt(0x0F));
            data(a, GTWProxyIFMsgInt(2));
            data(a, pair("<default>", "Tr"));
            data(a, pair("POST", "Trw[gr]x"));
            data(a, text("secure"));
            data(a, text("/WebSEAL/secure"));
            data(a, GTWProxyIFMsgInt(0x06));
            data(a, GTWProxyIFMsgInt(1));
            // A pair with an empty value still counts as the one pair announced above.
            data(a, pair("<default>", ""));
        },
        [](auto& a) {
            // With a count of zero no host items follow.
            GTWProxyIFMsgInt none(0);
            a.addConfigData(gtw_config_vhost_info, &none);
        },
        [](auto& a) {
            // The shortest list with a host in it: the count, four items and a single pair.
            GTWProxyIFMsgInt one(1);
            a.addConfigData(gtw_config_vhost_info, &one);
            data(a, text("h"));
            data(a, text("/b"));
            data(a, GTWProxyIFMsgInt(0x0C));
            data(a, GTWProxyIFMsgInt(1));
            data(a, pair("GET", "r"));
        },
        [](auto& a) {
            GTWProxyIFMsgNameInt e;
            e.set(GTWStringRef("x"), 1);
            // The kind is a bare 7 here instead of one of the gtw_config names, while the entry
            // itself has the same form as in the first two seeds.
            a.addConfigData(7, &e);
        },
    };
    for (size_t i = 0; i < configs.size(); ++i) {
        Area area;
        GTWConfigAnswerMarshaller a(&area.writer);
        configs[i](a);
        a.marshal(area.writer);
        area.save(std::string(argv[2]) + "/seed" + std::to_string(i));
    }

    unsigned char version[20];
    // The bytes run 0, 7, 14 up to 133, so no two are alike and a swapped or lost byte shows. The
    // first is zero, so the version can't be handled as a C string.
    for (int i = 0; i < 20; ++i)
        version[i] = static_cast<unsigned char>(i * 7);
    // Seed i holds i databases, and database d has i + d branches: seed1 has one with 1 branch,
    // seed2 has two with 2 and 3, and seed3 has three with 3, 4 and 5.
    for (int i = 0; i < 4; ++i) {
        Area area;
        GTWURCVersionAnswerMarshaller a(&area.writer);
        GTWProxyURCDatabaseList dbs;
        for (int d = 0; d < i; ++d) {
            auto* db = new GTWProxyURCDatabaseEntry;
            // Every database after the first gets the same key, so seed3 contains a duplicate key.
            db->key.assign(d == 0 ? "/WebSEAL/default" : "/WebSEAL/other");
            db->branches = new GTWList<GTWProxyURCBranchEntry>;
            for (int e = 0; e < i + d; ++e) {
                auto* b = new GTWProxyURCBranchEntry;
                // Numbering starts again at pub0 in each database, so branch names repeat between
                // databases; the permissions alternate between the two forms.
                b->branch.assign(("/WebSEAL/default/pub" + std::to_string(e)).c_str());
                b->permission.assign(e % 2 == 0 ? "*" : "Tr[grp]x");
                db->branches->append(b);
            }
            dbs.append(db);
        }
        // Seed0 passes a null list, which is the answer without a cache, rather than a list with
        // no entries.
        a.setData(version, i == 0 ? nullptr : &dbs);
        area.save(std::string(argv[3]) + "/seed" + std::to_string(i));
    }
    return 0;
}
