/*
 * Drives one audit event from attaching its sink to the committed line, then reads the file back
 * with Python's JSON parser, so the escaping is judged by an independent reader. An environment
 * variable set before the attach maps the sink name to a file in a fresh temporary directory. A
 * null event and a discarded one follow the commit, and the line count then shows that neither
 * reached the file.
 */
#include "platform/vraudutl/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Returns what the command prints to standard output, or an empty string when it cannot be
// started. The exit status is dropped, so a failed Python assertion shows up only as missing
// output in the comparison.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[512];
    while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) {
        out += buf;
    }
    if (p != nullptr) {
        pclose(p);
    }
    return out;
}

TEST(Audit, CommittedEventIsOneJsonLine) {
    char tmpl[] = "/tmp/vraudit_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // The sink's file goes with its directory, also when an assertion ends the test early.
    struct RemoveDir {
        std::string path;
        ~RemoveDir() {
            // The error_code overload reports failure without throwing, which matters in a
            // destructor.
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    } removeDir{dir};
    std::string file = dir + "/authn.log";
    setenv("KS_AUDIT_SINKS_AUTHN", file.c_str(), 1);
    // Starts nonzero, so the 0 expected after the commit must have been stored by one of the
    // calls.
    uint32_t st = 1;
    VRAuditSink sink = VRAuditAttachSink2("authn", 0, 0, "UTF8", "www1", &st);
    ASSERT_NE(sink, nullptr);
    VRAuditSetAppQualifier("web \"one\"");
    VRAuditEvent ev = KSAuditEventStart(sink, 102, 1, &st);
    ASSERT_NE(ev, nullptr);
    VRAuditEventSetNameValue(ev, "vrtrc user", "al\"ice\nnext\\line\x01\xff", &st);
    // Characters that end or reorder a line for a reader that knows Unicode: escaped too.
    VRAuditEventSetNameValue(ev, "vrtrc agent", "a\xe2\x80\xa8z\xc2\x85\xe2\x80\xae", &st);
    VRAuditEventSetNameVal(ev, "count", -3, &st);
    VRAuditAddResourceAccessHTTPURL(ev, "/a?b=c", "GET", 404, 0, 0, &st);
    // The size given with a text never cuts it.
    KSAuditEventAddText(ev, &st, 5, "%s-%d", "abcdef", 7);
    // Zeroed first, so the unset status stays out of the expected "common" item.
    ks_audit_common_fields_t common{};
    common.kind = 5;
    common.client = "127.0.0.1";
    common.resource = "/a";
    KSAuditEventAddCommon(ev, &common, &st);
    KSLogEventCommit(&ev, &st);
    EXPECT_EQ(st, 0u);
    EXPECT_EQ(ev, nullptr);

    // Without a sink nothing is written, and the calls accept the null event.
    VRAuditSink none = VRAuditAttachSink2("unconfigured", 0, 0, "UTF8", "www1", &st);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(st, VRAUDIT_E_NO_SINK);
    VRAuditEvent nothing = VRAuditEventStart(none, 102, 0, &st);
    EXPECT_EQ(nothing, nullptr);
    VRAuditEventSetNameValue(nothing, "x", "y", &st);
    KSLogEventCommit(&nothing, &st);

    VRAuditEvent dropped = VRAuditEventStart(sink, 103, 0, &st);
    VRAuditEventSetNameValue(dropped, "x", "y", &st);
    KSLogEventDiscard(&dropped, &st);
    EXPECT_EQ(dropped, nullptr);

    struct stat sb {};
    ASSERT_EQ(stat(file.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // splitlines also breaks at U+2028 and U+0085, so either one left raw would give more than one
    // line. The script sits in single quotes for the shell and must not contain any itself.
    std::string out = run(
        "python3 -c 'import json,sys\n"
        "lines=open(sys.argv[1],encoding=\"utf-8\").read().split(\"\\n\")\n"
        "assert lines[-1]==\"\" and len(lines)==2, lines\n"
        "assert len(lines[0].splitlines())==1, lines\n"
        "e=json.loads(lines[0])\n"
        "print(e[\"qualifier\"], e[\"type\"], e[\"outcome\"], e[\"instance\"])\n"
        "for i in e[\"items\"]: print(repr(i[\"name\"]), repr(i[\"value\"]))' " +
        file);
    EXPECT_EQ(out,
              "web \"one\" 102 1 www1\n"
              "'vrtrc user' 'al\"ice\\nnext\\\\line\\x01ÿ'\n"
              "'vrtrc agent' 'a\\u2028z\\x85\\u202e'\n"
              "'count' -3\n"
              "'url' '/a?b=c'\n"
              "'method' 'GET'\n"
              "'status' 404\n"
              "'text' 'abcdef-7'\n"
              "'common' {'kind': 5, 'client': '127.0.0.1', 'resource': '/a'}\n");
    VRAuditDetachSink(&sink, &st);
    EXPECT_EQ(sink, nullptr);
    unsetenv("KS_AUDIT_SINKS_AUTHN");
}

}  // namespace
