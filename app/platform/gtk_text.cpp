/*
 * Rewrites menu labels and file extensions into the forms GTK expects. Both functions build a new
 * string in one pass and keep no state.
 */
#include "platform/gtk_text.h"

#include <cctype>

// Turns "&" markers into GTK's "_" and escapes what was literal: "&Save_as && go" becomes
// "_Save__as & go".
std::string gtk_mnemonic_label(std::string_view label) {
    std::string out;
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] == '_') {
            out += "__";
        } else if (label[i] == '&' && i + 1 < label.size() && label[i + 1] == '&') {
            out += '&';
            // Skips the second "&" of the pair, which would otherwise become a marker.
            ++i;
        } else if (label[i] == '&') {
            out += '_';
        } else {
            out += label[i];
        }
    }
    return out;
}

// Spells out both cases of each letter: ".mp3" gives "*.[mM][pP]3". One leading dot is optional.
std::string case_insensitive_pattern(std::string_view extension) {
    if (extension.starts_with('.')) extension.remove_prefix(1);
    if (extension == "*") return "*";
    std::string out = "*.";
    for (char c : extension) {
        // std::isalpha is undefined for negative values, which a plain char can hold.
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            out += '[';
            out += static_cast<char>(std::tolower(u));
            out += static_cast<char>(std::toupper(u));
            out += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            out += '['; // a literal glob character
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}
