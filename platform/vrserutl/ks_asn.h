// ASN.1 objects written and read in BER (X.690), universal tags: the base object
// ks_asn_object, the primitive types, composites (SEQUENCE, SEQUENCE OF, CHOICE), ANY,
// the record base ks_asnbase with whole-tree loadObject/saveEncoding, the exceptions and
// buffers. Encodings are written with definite lengths in the shortest form; reading accepts
// the indefinite form where a type permits it, checks every length against the bytes that
// remain and caps nesting at KS_ASN_MAX_DEPTH. A composite does not own the children
// registered with it (records register their members); ks_asn_sequenceof owns the elements it
// makes. Operations return 0 or a KS_ASN_* status; allocation failures and misuse throw
// ks_asn_exception or a subclass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/vrserutl/ks_asn_reader.h"

typedef int security_t;
enum invalidate_t { KS_ASN_INVALIDATE_SELF = 0, KS_ASN_INVALIDATE_TREE = 1 };

void vrw_backtrace();

class ks_asn_exception {
  public:
    ks_asn_exception(uint32_t code, const char* text, const char* file, int line)
        : m_file(file), m_line(line), m_text(text), m_code(code) {}
    ks_asn_exception(const ks_asn_exception&) = default;
    ks_asn_exception& operator=(const ks_asn_exception&) = default;
    virtual ~ks_asn_exception() = default;
    const char* text() const { return m_text; }
    const char* file() const { return m_file; }
    int line() const { return m_line; }
    uint32_t code() const { return m_code; }
    // "Exception: %s [%8.8x] in %s at line %d\n" on standard error.
    void print() const;

  private:
    const char* m_file;
    int m_line;
    const char* m_text;
    uint32_t m_code;
};

class ks_asn_memexception : public ks_asn_exception {
  public:
    ks_asn_memexception(const char* text, const char* file, int line)
        : ks_asn_exception(KS_ASN_NO_MEMORY, text, file, line) {}
};
class ks_asn_versionerror : public ks_asn_exception {
  public:
    ks_asn_versionerror(const char* text, const char* file, int line)
        : ks_asn_exception(KS_ASN_VERSION_ERROR, text, file, line) {}
};
class ks_asn_unsupportederror : public ks_asn_exception {
  public:
    ks_asn_unsupportederror(const char* text, const char* file, int line)
        : ks_asn_exception(KS_ASN_UNSUPPORTED, text, file, line) {}
};

// A whole encoding going in or out of loadObject and saveEncoding.
struct ks_asn_buffer_t {
    uint32_t length = 0;
    unsigned char* data = nullptr;
};

// Read cursor over an encoding. Indexing at or past the end yields a spare byte.
class ks_r_buffer_t {
  public:
    ks_r_buffer_t() = default;
    ks_r_buffer_t(const unsigned char* data, uint32_t length) : m_data(data), m_length(length) {}
    const unsigned char& operator[](uint32_t i) const {
        if (i >= m_length) {
            m_spare = 0;
            return m_spare;
        }
        return m_data[m_pos + i];
    }
    const unsigned char* current() const { return m_data + m_pos; }
    uint32_t remaining() const { return m_length; }
    uint32_t position() const { return m_pos; }
    void advance(uint32_t n) {
        n = n < m_length ? n : m_length;
        m_pos += n;
        m_length -= n;
    }

  protected:
    const unsigned char* m_data = nullptr;
    uint32_t m_pos = 0;
    uint32_t m_length = 0;  // remaining from m_pos
    mutable unsigned char m_spare = 0;
};

// Growable output buffer; neither copyable nor assignable (both throw).
class ks_buffer_t : public ks_r_buffer_t {
  public:
    ks_buffer_t() = default;
    ks_buffer_t(const ks_buffer_t&);
    ks_buffer_t& operator=(const ks_buffer_t&);
    ~ks_buffer_t();
    void append(const void* bytes, uint32_t n);
    void append_byte(unsigned char b) { append(&b, 1); }
    void reserve(uint32_t n);
    uint32_t size() const { return m_used; }
    const unsigned char* bytes() const { return m_storage; }
    // Hands the storage out (a malloc block) and empties the buffer.
    unsigned char* release(uint32_t* length);
    void clear() { m_used = 0; sync(); }

  private:
    void sync() { m_data = m_storage; m_pos = 0; m_length = m_used; }
    unsigned char* m_storage = nullptr;
    uint32_t m_used = 0;
    uint32_t m_capacity = 0;
};

// Allocation functions: the plain set, or a set taking a leading context number.
struct ks_memory_funcs_t {
    int with_context = -1;  // -1 neither, 0 plain, 1 with context
    uint32_t context = 0;
    void* (*allocate)(size_t) = nullptr;
    void (*release)(void*) = nullptr;
    void* (*reallocate)(void*, size_t) = nullptr;
    void* (*allocate_zeroed)(size_t, size_t) = nullptr;
    void* (*allocate_ctx)(uint32_t, size_t) = nullptr;
    void (*release_ctx)(uint32_t, void*) = nullptr;
    void* (*reallocate_ctx)(uint32_t, void*, size_t) = nullptr;
    void* (*allocate_zeroed_ctx)(uint32_t, size_t, size_t) = nullptr;
};

class ks_asn_object {
  public:
    explicit ks_asn_object(security_t security = 0);
    ks_asn_object(const ks_asn_object&) = delete;
    ks_asn_object& operator=(const ks_asn_object&) = delete;
    virtual ~ks_asn_object() = default;

    // Reads the contents (the cursor is at them; length is theirs, or for the indefinite
    // form what remains) and leaves the cursor past them (before the end-of-contents marker).
    virtual uint32_t decode_value(ks_r_buffer_t& in, uint32_t length);
    virtual uint32_t encode_value(ks_buffer_t& out) const;
    // Length of the contents that encode_value writes.
    virtual uint32_t value_length() const;
    virtual void check_valid(int flag);
    virtual void invalidate_encoding() const {}
    virtual void invalidate_value(invalidate_t how);
    virtual void set_value_valid() { m_value_valid = 1; }
    // The identifier read (tag number and class) fits this object.
    virtual int check_type(uint32_t tag, int tagClass) const;
    virtual uint32_t emptyi() { return 0; }
    virtual int get_child_count() const;
    virtual int encoding_primitive_permitted() const { return m_primitive_permitted; }
    virtual int encoding_constructed_permitted() const { return m_constructed_permitted; }
    virtual int encoding_indefinite_permitted() const { return m_indefinite_permitted; }
    virtual int is_constructed() const { return m_constructed; }
    virtual int is_indefinite_length() const { return m_indefinite; }
    virtual int is_polymorphic() const { return 0; }
    virtual int should_generate_constructed() const { return m_generate_constructed; }
    virtual void set_class(int tagClass) { m_tag_class = tagClass; }
    virtual void set_tag(uint32_t tag) { m_tag_number = tag; }
    virtual uint32_t empty();
    virtual uint32_t normalize() { return 0; }
    virtual int is_optional() const { return m_optional; }
    virtual int is_valid(int flag) const;
    virtual int is_present() const { return m_value_valid; }
    virtual void set_secure(security_t security) { m_security = security; }
    // Reads one whole element (identifier, length, contents) and advances the cursor.
    virtual uint32_t asnread(ks_r_buffer_t& in);
    // Writes one whole element.
    virtual uint32_t asnwrite(ks_buffer_t& out) const;
    virtual uint32_t set_optional(int flag) {
        m_optional = flag;
        return 0;
    }
    virtual int set_empty_permitted(int) { return 0; }

    // Length of the whole element that asnwrite writes.
    uint32_t encoded_length() const;
    // The end-of-contents marker (two zero bytes) is at the cursor.
    int check_EOC(const ks_r_buffer_t& in) const;
    ks_asn_object* get_parent() const { return m_parent; }
    void set_parent(ks_asn_object* parent) { m_parent = parent; }
    const char* type_name() const { return m_type_name; }
    uint32_t tag() const { return m_tag_number; }
    int tag_class() const { return m_tag_class; }

  protected:
    void set_type_name(const char* name);
    // The identifier this object writes.
    void write_header(ks_buffer_t& out, uint32_t length) const;

    security_t m_security;
    int m_constructed = 0;
    int m_indefinite = 0;
    int m_generate_constructed = 0;
    int m_tag_class = KS_ASN_UNIVERSAL;
    uint32_t m_tag_number = 0;
    int m_primitive_permitted = 1;
    int m_constructed_permitted = 0;
    int m_indefinite_permitted = 0;
    char m_type_name[17] = {};
    ks_asn_object* m_parent = nullptr;
    int m_optional = 0;
    int m_value_valid = 0;
};

class ks_asn_primitive : public ks_asn_object {
  public:
    explicit ks_asn_primitive(security_t security = 0) : ks_asn_object(security) {}
};

class ks_asn_integer : public ks_asn_primitive {
  public:
    explicit ks_asn_integer(security_t security = 0);
    uint32_t set_value(int value);
    uint32_t get_value(int& value) const;
    void set_default_value(int value);
    uint32_t decode_value(ks_r_buffer_t& in, uint32_t length) override;
    uint32_t encode_value(ks_buffer_t& out) const override;
    uint32_t value_length() const override;

  private:
    int32_t m_value = 0;
    int m_has_default = 0;
    int32_t m_default = 0;
};

class ks_asn_enumerated : public ks_asn_integer {
  public:
    explicit ks_asn_enumerated(security_t security = 0);
};

class ks_asn_boolean : public ks_asn_primitive {
  public:
    explicit ks_asn_boolean(security_t security = 0);
    uint32_t set_value(bool value);
    uint32_t get_value(bool& value) const;
    uint32_t decode_value(ks_r_buffer_t& in, uint32_t length) override;
    uint32_t encode_value(ks_buffer_t& out) const override;
    uint32_t value_length() const override { return 1; }

  private:
    bool m_value = false;
};

class ks_asn_null : public ks_asn_primitive {
  public:
    explicit ks_asn_null(security_t security = 0);
    uint32_t decode_value(ks_r_buffer_t& in, uint32_t length) override;
    uint32_t encode_value(ks_buffer_t&) const override { return 0; }
    uint32_t value_length() const override { return 0; }
};

// Placeholder that writes and reads nothing.
class ks_asn_nothing : public ks_asn_primitive {
  public:
    explicit ks_asn_nothing(security_t security = 0);
    uint32_t asnread(ks_r_buffer_t&) override { return 0; }
    uint32_t asnwrite(ks_buffer_t&) const override { return 0; }
    uint32_t value_length() const override { return 0; }
};

class ks_asn_octetstring : public ks_asn_primitive {
  public:
    explicit ks_asn_octetstring(security_t security = 0);
    // Keeps its own copy of the bytes.
    uint32_t set_value(const unsigned char* bytes, uint32_t length);
    // A view of the value, valid until the object changes.
    uint32_t get_value(const unsigned char*& bytes, uint32_t& length) const;
    void set_default_value(const unsigned char* bytes, uint32_t length);
    uint32_t decode_value(ks_r_buffer_t& in, uint32_t length) override;
    uint32_t encode_value(ks_buffer_t& out) const override;
    uint32_t value_length() const override;
    uint32_t empty() override;

  private:
    const std::vector<unsigned char>& current() const;
    std::vector<unsigned char> m_value;
    int m_has_default = 0;
    std::vector<unsigned char> m_default;
};

class ks_asn_bitstring : public ks_asn_primitive {
  public:
    explicit ks_asn_bitstring(security_t security = 0);
    // The bits, most significant bit of the first byte first; unused bits at the end.
    uint32_t set_value(const unsigned char* bytes, uint32_t bitCount);
    uint32_t get_value(const unsigned char*& bytes, uint32_t& bitCount) const;
    uint32_t set_bit(uint32_t n, int value);
    int get_bit(uint32_t n) const;
    uint32_t decode_value(ks_r_buffer_t& in, uint32_t length) override;
    uint32_t encode_value(ks_buffer_t& out) const override;
    uint32_t value_length() const override;

  private:
    std::vector<unsigned char> m_bytes;
    uint32_t m_bits = 0;
};

class ks_asn_namedbits : public ks_asn_bitstring {
  public:
    explicit ks_asn_namedbits(security_t security = 0) : ks_asn_bitstring(security) {}
    uint32_t clear_bit(uint32_t n) { return set_bit(n, 0); }
};

class ks_asn_composite : public ks_asn_object {
  public:
    explicit ks_asn_composite(security_t security = 0);
    virtual uint32_t register_child(ks_asn_object* child);
    virtual uint32_t register_child_before(ks_asn_object* child);
    virtual int get_empty_permitted() const { return m_empty_permitted; }
    int set_empty_permitted(int flag) override {
        int old = m_empty_permitted;
        m_empty_permitted = flag;
        return old;
    }
    ks_asn_object* get_child(int index) const;
    int get_child_count() const override { return static_cast<int>(m_children.size()); }
    uint32_t decode_value(ks_r_buffer_t& in, uint32_t length) override;
    uint32_t encode_value(ks_buffer_t& out) const override;
    uint32_t value_length() const override;
    int is_valid(int flag) const override;

  protected:
    std::vector<ks_asn_object*> m_children;
    int m_empty_permitted = 1;
};

class ks_asn_sequence : public ks_asn_composite {
  public:
    explicit ks_asn_sequence(security_t security = 0);
    void set_tag(uint32_t) override { m_tag_number = 16; }
    void set_class(int) override { m_tag_class = KS_ASN_UNIVERSAL; }
};

// One of the registered alternatives, chosen by the tag read or by select().
class ks_asn_choice : public ks_asn_composite {
  public:
    explicit ks_asn_choice(security_t security = 0);
    int is_polymorphic() const override { return 1; }
    void set_tag(uint32_t) override;
    virtual void set_tag_unchecked(uint32_t tag) { ks_asn_object::set_tag(tag); }
    uint32_t select(int index);
    int selected() const { return m_selected; }
    uint32_t asnread(ks_r_buffer_t& in) override;
    uint32_t asnwrite(ks_buffer_t& out) const override;

  private:
    int m_selected = -1;
};

// Any element, kept as its whole encoding.
class ks_asn_any : public ks_asn_object {
  public:
    explicit ks_asn_any(security_t security = 0);
    uint32_t asnread(ks_r_buffer_t& in) override;
    uint32_t asnwrite(ks_buffer_t& out) const override;
    uint32_t set_encoding(const unsigned char* bytes, uint32_t length);
    const std::vector<unsigned char>& encoding() const { return m_encoding; }

  private:
    std::vector<unsigned char> m_encoding;
};

// Base of the records: a SEQUENCE with the whole-tree operations.
class ks_asnbase : public ks_asn_sequence {
  public:
    explicit ks_asnbase(security_t security = 0) : ks_asn_sequence(security) {}
    virtual void set_default_value() {}
    // Decodes the encoding into the tree; up to 7 zero bytes may follow it. 0 on success.
    static uint32_t loadObject(ks_asn_object* object, int mode, ks_asn_buffer_t* buffer);
    // Encodes the tree into a new malloc block (the caller frees it). 0 on success.
    static uint32_t saveEncoding(ks_asn_object* object, int mode, ks_asn_buffer_t* buffer);
};

template <class T>
class ks_asn_sequenceof : public ks_asn_sequence {
  public:
    explicit ks_asn_sequenceof(security_t security = 0) : ks_asn_sequence(security) {
        set_type_name("SEQUENCEOF");
        set_value_valid();
    }
    ~ks_asn_sequenceof() override { emptyi(); }

    virtual uint32_t delete_child(int index) {
        if (index < 0 || index >= get_child_count()) {
            return KS_ASN_NO_CHILD;
        }
        delete m_children[static_cast<size_t>(index)];
        m_children.erase(m_children.begin() + index);
        invalidate_encoding();
        return 0;
    }
    virtual T* add_child() { return add(false); }
    virtual T* add_child_before() { return add(true); }
    T* operator[](int index) const { return static_cast<T*>(get_child(index)); }
    uint32_t set_optional(int flag) override {
        if (flag) {
            set_empty_permitted(0);
        }
        return ks_asn_sequence::set_optional(flag);
    }
    uint32_t emptyi() override {
        for (ks_asn_object* c : m_children) {
            delete c;
        }
        m_children.clear();
        invalidate_encoding();
        return 0;
    }
    uint32_t empty() override { return emptyi(); }
    void check_valid(int) override {
        if (m_children.empty() && !get_empty_permitted()) {
            invalidate_value(KS_ASN_INVALIDATE_TREE);
        } else if (!(is_present() && (get_parent() == nullptr || get_parent()->is_present()))) {
            set_value_valid();
        }
    }
    uint32_t decode_value(ks_r_buffer_t& in, uint32_t length) override {
        ks_r_buffer_t copy = in;
        emptyi();
        bool indefinite = is_indefinite_length() != 0;
        uint32_t amount = indefinite ? copy.remaining() : length;
        uint32_t start = copy.remaining();
        for (;;) {
            if (indefinite ? check_EOC(copy) != 0 : start - copy.remaining() >= amount) {
                break;
            }
            T* element = new (std::nothrow) T(m_security);
            if (element == nullptr) {
                throw ks_asn_memexception("Out of memory in asn_sequenceof:decode_value",
                                          "asnbase", 719);
            }
            uint32_t rc = element->asnread(copy);
            if (rc != 0) {
                delete element;
                return rc;
            }
            register_child(element);
        }
        if (indefinite) {
            in = copy;
        } else {
            in.advance(length);
        }
        set_value_valid();
        return 0;
    }

  private:
    T* add(bool before) {
        T* element = new T(m_security);
        uint32_t rc = before ? register_child_before(element) : register_child(element);
        if (rc != 0) {
            delete element;
            return nullptr;
        }
        return element;
    }
};

// The token records' fields: an OCTET STRING whose default is one zero byte, an INTEGER
// whose default is 0, and the record base whose first member is version 1.
class ksasn_octetstring : public ks_asn_octetstring {
  public:
    explicit ksasn_octetstring(security_t security = 0) : ks_asn_octetstring(security) {
        static const unsigned char zero = 0;
        set_default_value(&zero, 1);
    }
};

class ksasn_integer : public ks_asn_integer {
  public:
    explicit ksasn_integer(security_t security = 0) : ks_asn_integer(security) {
        set_default_value(0);
    }
};

class ksweb_v37_asnbase : public ks_asnbase {
  public:
    explicit ksweb_v37_asnbase(security_t security = 0) : ks_asnbase(security), version(security) {
        register_child(&version);
        version.set_value(1);
    }
    ks_asn_integer version;
};
