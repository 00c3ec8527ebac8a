// The certificate-mapping rules engine against libxslt: 8 threads evaluate the shipped sample
// rule (data/certmap/certmap-email.xsl) over one certificate; our evaluation writes the
// document, parses it and runs the compiled sheet with a transformer of its own, libxslt
// parses the same document and applies the same sheet (its own compiled copy, with the same
// extension function). Prints the time per evaluation of each and the ratio (ours / libxslt;
// goal: at most 2).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/xpathInternals.h>
#include <libxslt/extensions.h>
#include <libxslt/transform.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/xsltutils.h>

#include "bench/bench_util.h"
#include "webruntime/authn/modules/certmapauthn/cert_document.h"
#include "webruntime/authn/modules/certmapauthn/rules_engine.h"

namespace {

// The engine gets a certificate as an array of numbered items, while libxslt gets the document
// text that VRWXMLCertificate makes from the same array. Before timing starts, main runs both once
// and stops unless libxslt's output contains the engine's result. The engine, the compiled sheet
// and the document are prepared once and shared by the threads, so the loops measure evaluation
// and not loading.
constexpr int kThreads = 8;
constexpr int kPerThread = 400;

// XPath passes arguments on a stack and takes the result the same way. The popped string belongs
// to this function and is freed here, whereas the returned one passes to libxml2, which frees it
// later. That is why out is duplicated with xmlStrdup: its own buffer dies with this scope.
void filter_escape(xmlXPathParserContextPtr ctxt, int nargs) {
    if (nargs != 1) {
        xmlXPathSetArityError(ctxt);
        return;
    }
    xmlChar* in = xmlXPathPopString(ctxt);
    std::string out = vrw_certmap_filter_escape(reinterpret_cast<const char*>(in));
    xmlFree(in);
    xmlXPathReturnString(ctxt, xmlStrdup(reinterpret_cast<const xmlChar*>(out.c_str())));
}

}  // namespace

int main() {
    const char* src = std::getenv("KS_SOURCE_DIR");
    // Without KS_SOURCE_DIR the path starts at the current directory, so the program then has to
    // be run from the top of the source tree.
    std::string rule = std::string(src != nullptr ? src : ".") + "/data/certmap/certmap-email.xsl";
    VRWCertRulesEngine engine;
    if (engine.initialize(rule.c_str()) != 0) {
        std::fprintf(stderr, "the sample rule %s does not load (set KS_SOURCE_DIR)\n", rule.c_str());
        return 1;
    }
    // 1600 base64 characters correspond to 1200 bytes. The string must outlive items, which holds
    // a pointer into it.
    std::string base64(1600, 'A');
    std::vector<vrw_cert_elem_t> items = {
        {601, base64.c_str(), static_cast<int32_t>(base64.size())},
        {602, "0A1B2C3D", 8},
        {610, "Alice, the tester", 17},
        {616, "emailAddress=alice@example.com,O=Example,CN=Alice\\, the tester", 60},
        {619, "alice@example.com", 17},
        {656, "CN=Example CA,O=Example", 23},
        {673, "alice.example.com", 17},
    };
    // info points into the vector's storage, so items must not grow or go away while the threads
    // evaluate.
    vrw_cert_info_t info{static_cast<uint32_t>(items.size()), 0, items.data()};
    std::string expected;
    if (engine.evaluate(info, &expected) != 0) {
        std::fprintf(stderr, "the sample rule does not evaluate\n");
        return 1;
    }
    VRWXMLCertificate doc;
    // The import uses the engine's own attribute map, so it has to follow a successful initialize.
    doc.import(engine.attrMap(), info);
    const std::string document = doc.text();

    // libxml2's global state is set up here on the main thread, before several threads start
    // parsing.
    xmlInitParser();
    xsltRegisterExtModuleFunction(BAD_CAST "ldap-filter-escape", BAD_CAST VRW_CERTMAP_XSLT_NS,
                                  filter_escape);
    xsltStylesheetPtr sheet = xsltParseStylesheetFile(BAD_CAST rule.c_str());
    // One call covers parsing, applying and serialising. The documents and the text are local to
    // the call and freed in it, so threads share nothing but the sheet and the source text.
    auto peer = [&](std::string* out) {
        xmlDocPtr in = xmlReadMemory(document.data(), static_cast<int>(document.size()),
                                     "certificate.xml", nullptr, XML_PARSE_NONET);
        xmlDocPtr res = xsltApplyStylesheet(sheet, in, nullptr);
        xmlChar* text = nullptr;
        int length = 0;
        xsltSaveResultToString(&text, &length, res, sheet);
        out->assign(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
        xmlFree(text);
        xmlFreeDoc(res);
        xmlFreeDoc(in);
    };
    std::string check;
    peer(&check);
    // A substring test, because the serialised result may hold more than the bare value, such as
    // an XML declaration.
    if (check.find(expected) == std::string::npos) {
        std::fprintf(stderr, "libxslt gives another result: %s / %s\n", check.c_str(),
                     expected.c_str());
        return 1;
    }

    double ours = ksbench::threadsBestOf(kThreads, kPerThread, [&](int) {
        std::string r;
        engine.evaluate(info, &r);
    });
    double theirs = ksbench::threadsBestOf(kThreads, kPerThread, [&](int) {
        std::string r;
        peer(&r);
    });
    // 8 * 400 = 3200 evaluations, so 160 ms prints as 50 us each.
    double n = static_cast<double>(kThreads) * kPerThread;
    std::printf("certmap rule, %d threads x %d evaluations\n", kThreads, kPerThread);
    std::printf("  VRWCertRulesEngine::evaluate  %8.2f us per evaluation\n", ours * 1000.0 / n);
    std::printf("  libxslt parse + apply          %8.2f us per evaluation\n", theirs * 1000.0 / n);
    std::printf("  ratio (ours / libxslt)         %8.2f   (goal: at most 2)\n", ours / theirs);
    // The sheet is released before the cleanup, which also drops the registered extension
    // function.
    xsltFreeStylesheet(sheet);
    xsltCleanupGlobals();
    return 0;
}
