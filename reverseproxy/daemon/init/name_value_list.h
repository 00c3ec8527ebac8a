// Name/value records read from one configuration value ("name = value; name = value"), as the
// entries of [interfaces] carry them. A NameValueList owns its pairs; a NameValueListArrayList
// owns its lists, one per entry of a stanza. Errors in a configuration value end the start-up
// (status 1); a pair added in code is refused, never fatal.
#pragma once

#include "platform/ksz/ksz.h"
#include "platform/ksz/zarray_list.h"
#include "webruntime/webcore/config_item.h"

class NameValue : public ZObject {
  public:
    NameValue(const char* name, const char* value) : name_(name), value_(value) {}
    int compare(const ZObject& other) const override;
    ZObject* clone() const override;
    const ZUTF8String& getName() const { return name_; }
    const ZUTF8String& getValue() const { return value_; }

  private:
    ZUTF8String name_;
    ZUTF8String value_;
};

class NameValueList : public ZObject {
  public:
    NameValueList(const char* stanzaName, const char* listName);
    int compare(const ZObject& other) const override;
    ZObject* clone() const override;

    // Appends a pair; false (nothing added, the first pair kept) when the name is present.
    bool add(const char* name, const char* value);
    // The value of the pair with that name (exact), or null.
    const char* getValue(const char* name) const;
    void remove(const char* name);
    // The first pair's name, or null for an empty record.
    const char* getFirstName() const;
    // Adds the pairs written in text; a name written twice ends the process (NTXWA0325E).
    void parse(const char* text);
    // Reads one token up to the delimiter (quotes and backslashes as in parse) and returns
    // where it stopped: at the delimiter or at the end of the text.
    const char* nextToken(const char* text, ZUTF8String& token, char delimiter) const;

    const ZUTF8String& getListName() const { return listName_; }
    const ZUTF8String& getStanzaName() const { return stanzaName_; }
    size_t size() const { return pairs_.size(); }
    // The pair at index (in the order added), or null past the end.
    const NameValue* at(size_t index) const {
        return index < pairs_.size() ? static_cast<const NameValue*>(pairs_.get(index)) : nullptr;
    }

  private:
    ZArrayList pairs_{6, true};
    ZUTF8String stanzaName_;
    ZUTF8String listName_;
};

class NameValueListArrayList : public ZArrayList {
  public:
    NameValueListArrayList() : ZArrayList(8, true) {}
    // One record per entry of the stanza table, in entry order; a repeated entry name ends
    // the process (NTXWA0326E).
    void addStanza(const char* stanzaName, const config_stanza_entries* table);
    NameValueList* find(const char* listName) const;
    NameValueList* at(size_t index) const { return static_cast<NameValueList*>(get(index)); }
};
