#include "webplugin/proxy/module/modules/boolean-rules/rules_adi.h"

#include "webruntime/soap/vrwsoap_xml.h"

GTWRulesADISource gtw_rules_adi_source(std::string_view container) {
    if (container.size() <= 8)
        return GTWRulesADISource::none;
    const std::string_view prefix = container.substr(0, 8);
    if (prefix == "VRVX_qs_")
        return GTWRulesADISource::query;
    if (prefix == "VRVX_hd_")
        return GTWRulesADISource::header;
    if (prefix == "VRVX_pb_")
        return GTWRulesADISource::body;
    return GTWRulesADISource::none;
}

void gtw_rules_adi_append(std::string* xml, std::string_view container, const char* value,
                          size_t length) {
    xml->reserve(xml->size() + 2 * length + 2 * container.size() + 6);
    xml->push_back('<');
    xml->append(container);
    xml->push_back('>');
    if (value != nullptr)
        vrwsoap_xml_escape(*xml, std::string_view(value, length));
    xml->append("</");
    xml->append(container);
    xml->push_back('>');
}

void gtw_rules_adi_note_missing(std::string* list, std::string_view container) {
    if (!list->empty())
        list->append(", ");
    list->append(container);
}
