// Finds the login form in a 1 MB page of many forms and inputs, the login form last: with the
// forms single sign-on module's forward scan (GTWFSSOResponseModule::findLoginForm) and with
// libxml2's HTML parser (htmlReadMemory, then a walk of the tree for the first form whose action
// matches the same pattern), side by side; prints pages per second of both and their ratio
// (above 1: ours is faster).
#include <fnmatch.h>
#include <libxml/HTMLparser.h>

#include <cstdio>
#include <string>

#include "bench/bench_util.h"
#include "webplugin/core/html/html_parser.h"
#include "webplugin/proxy/module/modules/fsso/fsso_module.h"

namespace {

// Every filler form's action is "/app/s" plus a number, so "*login.cgi*" can match only the form
// appended after the loop; a search that stops at the first match still has to cross the whole
// page.
std::string page() {
    std::string p = "<html><head><title>Portal</title></head><body>\n";
    // Size is tested before each block, so the last block runs past 1,000,000 bytes and the page
    // ends slightly larger.
    for (int i = 0; p.size() < 1'000'000; ++i) {
        p += "<div class=\"box\"><!-- form " + std::to_string(i) + " -->\n<form action=\"/app/s" +
             std::to_string(i) + "\" method=\"get\">\n";
        // Values run on from form to form: i = 2, k = 3 gives name "f3", value "v19".
        for (int k = 0; k < 8; ++k)
            p += "  <input type=\"hidden\" name=\"f" + std::to_string(k) + "\" value=\"v" +
                 std::to_string(i * 8 + k) + "\">\n";
        p += "  <input type=\"text\" name=\"q\"><input type=submit name=go value=Go>\n</form>"
             "<p>Some text between the forms, <b>bold</b> and <i>italic</i>.</p></div>\n";
    }
    p += "<form action=\"/app/login.cgi\" method=\"post\"><input type=hidden name=csrf value=t>"
         "<input name=user><input type=password name=pass></form></body></html>\n";
    return p;
}

// Walks depth first in document order: a node, its children, then its next sibling. Siblings are
// looped over, so recursion is only as deep as the nesting; null means no match.
const xmlNode* findForm(const xmlNode* node) {
    for (; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE &&
            xmlStrcasecmp(node->name, reinterpret_cast<const xmlChar*>("form")) == 0) {
            // xmlGetProp returns a copy the caller owns, or null without the attribute, so it is
            // freed before either way out.
            xmlChar* action = xmlGetProp(node, reinterpret_cast<const xmlChar*>("action"));
            const bool match = action != nullptr &&
                               fnmatch("*login.cgi*", reinterpret_cast<char*>(action), 0) == 0;
            xmlFree(action);
            if (match)
                return node;
        }
        if (const xmlNode* found = findForm(node->children))
            return found;
    }
    return nullptr;
}

}  // namespace

int main() {
    const std::string html = page();
    std::printf("page: %zu bytes\n", html.size());
    GTWFSSOFormFilter filter("www", "fsso", "login");
    // Same pattern as the literal in findForm; change both together, or the two sides look for
    // different forms.
    filter.setLoginFormAction("*login.cgi*");
    if (filter.initialize() != 0)
        return 1;

    const int kLoops = 20;
    long ours = 0;
    double oursMs = ksbench::bestOf([&] {
        for (int l = 0; l < kLoops; ++l) {
            GTWHTMLParser scanner(GTWBuffer(html.data(), static_cast<int32_t>(html.size())));
            std::string action;
            std::string converted;
            int method = 0;
            bool chosen = false;
            // A pass counts only if the scan succeeds, chose a form and yields exactly the login
            // form's action.
            if (GTWFSSOResponseModule::findLoginForm(scanner, filter, nullptr, &action,
                                                     &converted, &method, &chosen,
                                                     nullptr) == 0 &&
                chosen && converted == "/app/login.cgi")
                ++ours;
        }
    });

    long theirs = 0;
    double theirsMs = ksbench::bestOf([&] {
        for (int l = 0; l < kLoops; ++l) {
            // Parsing, walking and freeing the tree are all timed; the flags silence diagnostics
            // and forbid network access.
            htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), "page",
                                            "utf-8",
                                            HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                                HTML_PARSE_NONET);
            // The found node belongs to doc, so it is only compared with null before xmlFreeDoc,
            // which accepts a null doc too.
            if (doc != nullptr && findForm(xmlDocGetRootElement(doc)) != nullptr)
                ++theirs;
            xmlFreeDoc(doc);
        }
    });
    // bestOf gives milliseconds for kLoops pages: 50 ms for 20 pages is 400 pages/s.
    const double oursRate = kLoops / (oursMs / 1000.0);
    const double theirsRate = kLoops / (theirsMs / 1000.0);
    // The counter adds up over all rounds, hence the division by kRounds.
    std::printf("findLoginForm:  %10.1f pages/s  (%ld found)\n", oursRate, ours / ksbench::kRounds);
    std::printf("libxml2 HTML:   %10.1f pages/s  (%ld found)\n", theirsRate,
                theirs / ksbench::kRounds);
    std::printf("ratio (ours / libxml2): %.2f\n", oursRate / theirsRate);
    // The exit status depends on both sides finding the form, not on the ratio.
    return ours > 0 && theirs > 0 ? 0 : 1;
}
