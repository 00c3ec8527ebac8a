#include "platform/mfc/dialog.h"

#include <algorithm>
#include <cstdlib>

namespace mfc {

std::size_t Control::addItem(const std::string& text, bool select) {
    std::size_t at = items.size();
    if (sorted) {
        at = static_cast<std::size_t>(std::upper_bound(items.begin(), items.end(), text) -
                                      items.begin());
    }
    items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), text);
    selected.resize(items.size() - 1, false);
    selected.insert(selected.begin() + static_cast<std::ptrdiff_t>(at), select);
    return at;
}

std::vector<std::string> Control::selection() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < items.size() && i < selected.size(); ++i) {
        if (selected[i])
            out.push_back(items[i]);
    }
    return out;
}

bool Control::anySelected() const {
    return std::find(selected.begin(), selected.end(), true) != selected.end();
}

Control* Dialog::control(const std::string& id) {
    for (Control& c : controls) {
        if (c.id == id)
            return &c;
    }
    return nullptr;
}

const Control* Dialog::control(const std::string& id) const {
    return const_cast<Dialog*>(this)->control(id);
}

Control& Dialog::add(Control c) {
    controls.push_back(std::move(c));
    return controls.back();
}

void Dialog::addButton(int id, std::string text, bool enabled) {
    buttons.push_back(Button{id, std::move(text), enabled, {}});
}

Dialog messageBox(const std::string& text, const std::string& caption, Buttons buttons,
                  Dialog::Icon icon) {
    Dialog d;
    d.title = caption;
    d.text = text;
    d.icon = icon;
    switch (buttons) {
        case Buttons::Ok:
            d.addButton(kOk, "OK");
            break;
        case Buttons::OkCancel:
            d.addButton(kOk, "OK");
            d.addButton(kCancel, "Cancel");
            break;
        case Buttons::YesNo:
            d.addButton(kYes, "Yes");
            d.addButton(kNo, "No");
            break;
        case Buttons::YesNoCancel:
            d.addButton(kYes, "Yes");
            d.addButton(kNo, "No");
            d.addButton(kCancel, "Cancel");
            break;
    }
    return d;
}

namespace {

bool allDigits(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A list item's index as sent by a page: decimal digits only, below the item count.
bool itemIndex(const std::string& s, std::size_t count, std::size_t* out) {
    if (s.empty() || s.size() > 9 || !allDigits(s))
        return false;
    *out = static_cast<std::size_t>(std::strtoul(s.c_str(), nullptr, 10));
    return *out < count;
}

}  // namespace

std::string apply(Dialog& dialog, const Answer& answer) {
    const Button* pressed = nullptr;
    for (const Button& b : dialog.buttons) {
        if (b.id == answer.button)
            pressed = &b;
    }
    if (pressed == nullptr)
        return "no such button";
    if (!pressed->enabled)
        return "the button is disabled";

    // Work on a copy so that a refused answer changes nothing.
    std::vector<Control> next = dialog.controls;
    std::vector<bool> listSeen(next.size(), false);
    for (const auto& field : answer.fields) {
        const std::string& name = field.first;
        const std::string& value = field.second;
        auto it =
            std::find_if(next.begin(), next.end(), [&](const Control& c) { return c.id == name; });
        if (it == next.end() || it->kind == ControlKind::Label)
            continue;  // not ours: ignored
        if (!it->enabled)
            return "the field '" + name + "' is disabled";
        switch (it->kind) {
            case ControlKind::Edit:
            case ControlKind::Path:
                if (it->digitsOnly && !allDigits(value))
                    return "the field '" + name + "' takes digits only";
                if (it->maxLength != 0 && value.size() > it->maxLength)
                    return "the field '" + name + "' is too long";
                if (value.find_first_of("\r\n", 0) != std::string::npos)
                    return "the field '" + name + "' holds a line break";
                it->value = value;
                break;
            case ControlKind::Check:
                it->value = value.empty() ? "" : "1";
                break;
            case ControlKind::List: {
                std::size_t i = 0;
                if (!itemIndex(value, it->items.size(), &i))
                    return "the list '" + name + "' has no such item";
                std::size_t at = static_cast<std::size_t>(it - next.begin());
                if (!listSeen[at]) {
                    it->selected.assign(it->items.size(), false);
                    listSeen[at] = true;
                } else if (!it->multi) {
                    return "the list '" + name + "' takes one item";
                }
                it->selected[i] = true;
                break;
            }
            case ControlKind::Label:
                break;
        }
    }
    // An unticked box or a list without a choice sends nothing in a complete answer.
    for (std::size_t i = 0; i < next.size(); ++i) {
        Control& c = next[i];
        if (!c.enabled)
            continue;
        bool named = std::any_of(answer.fields.begin(), answer.fields.end(),
                                 [&](const auto& f) { return f.first == c.id; });
        if (named)
            continue;
        if (answer.complete && c.kind == ControlKind::Check)
            c.value.clear();
        if (answer.complete && c.kind == ControlKind::List)
            c.selected.assign(c.items.size(), false);
    }
    if (!pressed->needsSelection.empty()) {
        auto it = std::find_if(next.begin(), next.end(),
                               [&](const Control& c) { return c.id == pressed->needsSelection; });
        if (it != next.end() && !it->anySelected())
            return "choose at least one item first";
    }
    dialog.controls = std::move(next);
    return {};
}

std::string escapeHtml(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

namespace {

// Escaped text with each "\n" as a line break.
std::string textHtml(const std::string& text) {
    std::string out;
    std::size_t from = 0;
    while (true) {
        std::size_t nl = text.find('\n', from);
        out +=
            escapeHtml(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (nl == std::string::npos)
            break;
        out += "<br>";
        from = nl + 1;
    }
    return out;
}

const char* iconText(Dialog::Icon icon) {
    switch (icon) {
        case Dialog::Icon::Information:
            return "information";
        case Dialog::Icon::Question:
            return "question";
        case Dialog::Icon::Warning:
            return "warning";
        case Dialog::Icon::Error:
            return "error";
        case Dialog::Icon::None:
            break;
    }
    return "";
}

}  // namespace

std::string renderPage(const Dialog& d, const std::string& action, unsigned long seq,
                       const std::string& error, const std::string& progress,
                       const std::string& alive, unsigned aliveMs) {
    std::string h;
    const std::string keepAlive =
        alive.empty() || aliveMs == 0
            ? std::string()
            : " data-alive=\"" + escapeHtml(alive) + "\" data-alive-ms=\"" +
                  std::to_string(aliveMs) + "\"";
    h += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + escapeHtml(d.title) +
         "</title>\n<style>body{font-family:sans-serif;margin:2em}.error{color:#a00}"
         ".icon{font-weight:bold;text-transform:uppercase}label{display:block;margin:.4em 0}"
         "</style></head><body" +
         keepAlive + ">\n<h1>" + escapeHtml(d.title) + "</h1>\n";
    if (!progress.empty())
        h += "<p class=\"progress\">" + textHtml(progress) + "</p>\n";
    if (!error.empty())
        h += "<p class=\"error\" id=\"error\">" + textHtml(error) + "</p>\n";
    h += "<form method=\"post\" action=\"" + escapeHtml(action) + "\">\n";
    h += "<input type=\"hidden\" name=\"seq\" value=\"" + std::to_string(seq) + "\">\n";
    if (d.icon != Dialog::Icon::None)
        h += "<p class=\"icon\">" + std::string(iconText(d.icon)) + "</p>\n";
    if (!d.text.empty())
        h += "<p id=\"text\">" + textHtml(d.text) + "</p>\n";
    for (const Control& c : d.controls) {
        const std::string id = escapeHtml(c.id);
        const std::string off = c.enabled ? "" : " disabled";
        switch (c.kind) {
            case ControlKind::Label:
                h += "<p>" + textHtml(c.label) + "</p>\n";
                break;
            case ControlKind::Edit:
            case ControlKind::Path: {
                h +=
                    "<label>" + textHtml(c.label) + " <input name=\"" + id + "\" id=\"" + id + "\"";
                h += c.masked ? " type=\"password\" value=\"\""
                              : " type=\"text\" value=\"" + escapeHtml(c.value) + "\"";
                if (c.digitsOnly)
                    h += " inputmode=\"numeric\" pattern=\"[0-9]*\"";
                if (c.maxLength != 0)
                    h += " maxlength=\"" + std::to_string(c.maxLength) + "\"";
                if (c.kind == ControlKind::Path)
                    h += std::string(" data-path=\"") + (c.folder ? "folder" : "file") + "\"";
                h += off + "></label>\n";
                break;
            }
            case ControlKind::Check:
                h += "<label><input type=\"checkbox\" name=\"" + id + "\" id=\"" + id +
                     "\" value=\"1\"" + (c.value.empty() ? "" : " checked") + off + "> " +
                     textHtml(c.label) + "</label>\n";
                break;
            case ControlKind::List:
                h += "<label>" + textHtml(c.label) + "<br><select name=\"" + id + "\" id=\"" + id +
                     "\" size=\"" +
                     std::to_string(
                         std::max<std::size_t>(2, std::min<std::size_t>(c.items.size(), 10))) +
                     "\"" + (c.multi ? " multiple" : "") + off + ">\n";
                for (std::size_t i = 0; i < c.items.size(); ++i) {
                    bool sel = i < c.selected.size() && c.selected[i];
                    h += "<option value=\"" + std::to_string(i) + "\"" + (sel ? " selected" : "") +
                         ">" + escapeHtml(c.items[i]) + "</option>\n";
                }
                h += "</select></label>\n";
                break;
        }
    }
    h += "<p>";
    for (const Button& b : d.buttons) {
        bool off = !b.enabled;
        if (!b.needsSelection.empty()) {
            const Control* list = d.control(b.needsSelection);
            if (list != nullptr && !list->anySelected())
                off = true;
        }
        h += "<button type=\"submit\" name=\"button\" value=\"" + std::to_string(b.id) +
             "\" id=\"b" + std::to_string(b.id) + "\"" +
             (b.needsSelection.empty() || !b.enabled
                  ? ""
                  : " data-needs=\"" + escapeHtml(b.needsSelection) + "\"") +
             (off ? " disabled" : "") + ">" + escapeHtml(b.text) + "</button> ";
    }
    h += "</p>\n</form>\n";
    if (!d.help.empty())
        h += "<details id=\"help\"><summary>Help</summary><p>" + textHtml(d.help) +
             "</p></details>\n";
    // A button that needs a list selection follows that list as the user picks items.
    h += "<script>for(const b of document.querySelectorAll('button[data-needs]')){"
         "const l=document.getElementById(b.dataset.needs);if(!l)continue;"
         "const "
         "f=()=>{b.disabled=l.selectedOptions.length===0};l.addEventListener('change',f);}</"
         "script>\n";
    // While the page is open it tells the program so; a program without news of it for a
    // while takes the browser as gone.
    if (!keepAlive.empty())
        h += "<script>{const a=document.body.dataset;setInterval(()=>{fetch(a.alive,"
             "{method:'POST',cache:'no-store'}).catch(()=>{})},Number(a.aliveMs));}</script>\n";
    h += "</body></html>\n";
    return h;
}

}  // namespace mfc
