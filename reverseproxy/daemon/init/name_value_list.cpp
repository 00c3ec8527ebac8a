// Name/value records of configuration values.
#include "reverseproxy/daemon/init/name_value_list.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webruntime/webcore/rte_log.h"

namespace {

// These ids name the message alone. Severity and exit action are passed separately through kFatal,
// so each of them is logged as fatal.
constexpr uint32_t kTrailingBackslash = 0x38CF0141;  // NTXWA0321E
constexpr uint32_t kUnmatchedQuote = 0x38CF0142;     // NTXWA0322E
constexpr uint32_t kMissingName = 0x38CF0143;        // NTXWA0323E
constexpr uint32_t kMissingEquals = 0x38CF0144;      // NTXWA0324E
constexpr uint32_t kDuplicatePair = 0x38CF0145;      // NTXWA0325E
constexpr uint32_t kDuplicateEntry = 0x38CF0146;     // NTXWA0326E
constexpr uint32_t kFatal = VRW_SVC_FATAL | VRW_SVC_ACTION_EXIT_ERROR;

// Logs the stanza and entry names under the given message and ends the process with status 1. As
// it does not return, nextToken and parse need no error result, and the code after a call may rely
// on the condition having been ruled out.
[[noreturn]] void fail(uint32_t msgid, const ZUTF8String& stanza, const ZUTF8String& list) {
    VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, kFatal, msgid, "%s%s", stanza.c_str(), list.c_str());
    exit(1);
}

// isspace accepts EOF and the values of unsigned char, so a byte above 127 in a UTF-8 name has to
// be cast first where char is signed.
bool is_space(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// Orders pairs by name alone: two pairs with one name and different values compare as equal.
int NameValue::compare(const ZObject& other) const {
    const auto* pair = dynamic_cast<const NameValue*>(&other);
    return pair != nullptr ? name_.compare(pair->name_) : ZObject::compare(other);
}

ZObject* NameValue::clone() const {
    return new NameValue(name_.c_str(), value_.c_str());
}

NameValueList::NameValueList(const char* stanzaName, const char* listName)
    : stanzaName_(stanzaName), listName_(listName) {}

int NameValueList::compare(const ZObject& other) const {
    const auto* list = dynamic_cast<const NameValueList*>(&other);
    return list != nullptr ? listName_.compare(list->listName_) : ZObject::compare(other);
}

// The caller owns the result. A pair removed from the source afterwards is still found in the
// copy.
ZObject* NameValueList::clone() const {
    auto* copy = new NameValueList(stanzaName_.c_str(), listName_.c_str());
    copy->pairs_ = pairs_;
    return copy;
}

// A pair with an empty value counts as present, because getValue returns a pointer to an empty
// string for it and null for an unknown name.
bool NameValueList::add(const char* name, const char* value) {
    if (getValue(name) != nullptr) {
        return false;
    }
    pairs_.add(new NameValue(name, value));
    return true;
}

// The result points into the stored pair, so it must not be used once that pair is removed.
const char* NameValueList::getValue(const char* name) const {
    for (size_t i = 0; i < pairs_.size(); ++i) {
        const auto* pair = static_cast<const NameValue*>(pairs_.get(i));
        if (strcmp(pair->getName().c_str(), name) == 0) {
            return pair->getValue().c_str();
        }
    }
    return nullptr;
}

// Stopping at the first match is enough because add keeps names unique. An unknown name changes
// nothing.
void NameValueList::remove(const char* name) {
    for (size_t i = 0; i < pairs_.size(); ++i) {
        if (strcmp(static_cast<const NameValue*>(pairs_.get(i))->getName().c_str(), name) == 0) {
            pairs_.remove(i);
            return;
        }
    }
}

const char* NameValueList::getFirstName() const {
    return pairs_.isEmpty() ? nullptr : static_cast<const NameValue*>(pairs_.get(0))->getName().c_str();
}

// Builds the token in two parts: out holds text that is final, run holds text whose trailing space
// may still be cut. A quote or a backslash moves run into out, which keeps the space before it.
const char* NameValueList::nextToken(const char* text, ZUTF8String& token, char delimiter) const {
    std::string out;
    std::string run;  // plain characters not yet appended
    bool quoted = false;
    const char* p = text;
    while (*p != '\0' && is_space(*p)) {
        ++p;
    }
    while (true) {
        char c = *p;
        if (c == '\0') {
            if (quoted) {
                fail(kUnmatchedQuote, stanzaName_, listName_);
            }
            break;
        }
        if (c == '"') {
            out += run;
            run.clear();
            // Quotes may open and close in the middle of a token, and the quoted and plain parts
            // are joined.
            quoted = !quoted;
            ++p;
            continue;
        }
        if (c == '\\') {
            out += run;
            run.clear();
            // Dropping the backslash sends the next character through the loop as usual, so in
            // x\;y the semicolon still ends the value.
            ++p;
            if (*p == '\0') {
                fail(kTrailingBackslash, stanzaName_, listName_);
            }
            continue;
        }
        if (!quoted && c == delimiter) {
            break;
        }
        run += c;
        ++p;
    }
    // For y followed by two spaces, run is cut back to y. For "80; 81 " the closing quote has
    // already moved the text into out, so its last space stays.
    while (!run.empty() && is_space(run.back())) {
        run.pop_back();
    }
    out += run;
    token = out.c_str();
    return p;
}

void NameValueList::parse(const char* text) {
    const char* p = text;
    ZUTF8String name;
    ZUTF8String value;
    while (*p != '\0') {
        p = nextToken(p, name, '=');
        // An empty name at the end of the text is blank space after the last pair, or a blank
        // value, and is accepted. In front of an equals sign it is an error.
        if (name.isEmpty()) {
            if (*p == '\0') {
                return;
            }
            fail(kMissingName, stanzaName_, listName_);
        }
        // nextToken stops at the delimiter or at the end, so the text has run out here, as with "a
        // 1".
        if (*p != '=') {
            fail(kMissingEquals, stanzaName_, listName_);
        }
        // The value runs to the semicolon, so a further equals sign belongs to it: "a = b=c" gives
        // b=c.
        p = nextToken(p + 1, value, ';');
        if (!add(name.c_str(), value.c_str())) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, kFatal, kDuplicatePair, "%s%s%s",
                    stanzaName_.c_str(), listName_.c_str(), name.c_str());
            exit(1);
        }
        if (*p == ';') {
            ++p;
        }
    }
}

NameValueList* NameValueListArrayList::find(const char* listName) const {
    for (size_t i = 0; i < size(); ++i) {
        if (strcmp(at(i)->getListName().c_str(), listName) == 0) {
            return at(i);
        }
    }
    return nullptr;
}

void NameValueListArrayList::addStanza(const char* stanzaName, const config_stanza_entries* table) {
    if (table == nullptr || table->entries == nullptr) {
        return;
    }
    for (const config_stanza_entry* e = table->entries; e != table->end; ++e) {
        // The search covers the lists of earlier calls too, so an entry name must be unique across
        // all stanzas added to this object.
        if (find(e->name) != nullptr) {
            VRW_LOG(VRW_SVC_WWA, WWA_S_SERVER, kFatal, kDuplicateEntry, "%s%s", stanzaName,
                    e->name);
            exit(1);
        }
        auto* list = new NameValueList(stanzaName, e->name);
        // A null value is parsed as empty text and still gives a record, one without pairs.
        list->parse(e->value != nullptr ? e->value : "");
        add(list);
    }
}
