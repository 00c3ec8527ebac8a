#include "reverseproxy/daemon/junctions/sso/forms/fsso_form.h"

#include <cstdlib>
#include <cstring>

#include "reverseproxy/daemon/http/urls/finduri.h"
#include "reverseproxy/daemon/http/urls/uri_encode.h"
#include "webruntime/webcore/utf8.h"

FssoFormInput::FssoFormInput(const char* name, const char* value, int encodingFlags)
    : m_name(name != nullptr ? name : ""), m_value(value != nullptr ? value : ""),
      m_flags(encodingFlags) {}

void FssoFormInput::setValue(const char* value, int encodingFlags) {
    m_value = value != nullptr ? value : "";
    m_flags = encodingFlags;
}

char* FssoFormInput::convert2UTF8(const std::string& text) const {
    const bool utf8 = (m_flags & FSSO_INPUT_UTF8) != 0;
    if ((m_flags & FSSO_INPUT_ENCODED) != 0) {
        return utf8 ? uridecode_utf8(text.c_str())
                    : uridecode_full(text.c_str(), 0, 0, 0, nullptr);
    }
    if (utf8) {
        return strdup(text.c_str());
    }
    return vrw_local_to_utf8(text.c_str(), static_cast<uint32_t>(text.size()));
}

char* FssoFormInput::convert2transport(const std::string& text) const {
    const bool utf8 = (m_flags & FSSO_INPUT_UTF8) != 0;
    const bool encoded = (m_flags & FSSO_INPUT_ENCODED) != 0;
    if (utf8 && encoded) {
        return strdup(text.c_str());
    }
    if (utf8) {
        return uri_encode_form_arg(text.c_str());
    }
    if (encoded) {
        // Decoding from the local code page already gives UTF-8.
        char* decoded = uridecode_full(text.c_str(), 0, 0, 0, nullptr);
        if (decoded == nullptr) {
            return nullptr;
        }
        char* out = uri_encode_form_arg(decoded);
        free(decoded);
        return out;
    }
    char* asUtf8 = vrw_local_to_utf8(text.c_str(), static_cast<uint32_t>(text.size()));
    if (asUtf8 == nullptr) {
        return nullptr;
    }
    char* out = uri_encode_form_arg(asUtf8);
    free(asUtf8);
    return out;
}

void FssoFormInputList::addFormInput(std::unique_ptr<FssoFormInput> input) {
    if (input != nullptr) {
        m_inputs.push_back(std::move(input));
    }
}

FssoFormInput* FssoFormInputList::findFormInput(const char* name) const {
    if (name == nullptr) {
        return nullptr;
    }
    for (const auto& input : m_inputs) {
        char* local = input->getLocalName();
        const bool same = local != nullptr && strcmp(local, name) == 0;
        free(local);
        if (same) {
            return input.get();
        }
    }
    return nullptr;
}

void FssoFormInputList::setFormInput(const char* name, const char* value, int encodingFlags) {
    FssoFormInput* input = findFormInput(name);
    if (input != nullptr) {
        input->setValue(value, encodingFlags);
    } else {
        addFormInput(std::make_unique<FssoFormInput>(name, value, encodingFlags));
    }
}
