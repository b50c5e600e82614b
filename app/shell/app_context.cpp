/*
 * Checks the built-in version and the page table, then fills one context from constants and a
 * freshly drawn icon. Both checks throw before the context exists, so a caller gets a complete one
 * or none. The page files are kept as a span, so the caller's array must outlive the context.
 */
#include "shell/app_context.h"

#include <stdexcept>

#include "shell/app_icon.h"

namespace {

// major.minor.patch, each a decimal number without leading zeros.
bool is_plain_semver(std::string_view text) {
    // Each round consumes one number and the dot after it. "0.1.0" runs out with parts at 3; "1.2"
    // runs out at 2 and fails, and "1.2." fails for want of digits.
    int parts = 0;
    while (true) {
        size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
            ++digits;
        if (digits == 0 || (digits > 1 && text[0] == '0')) return false;
        ++parts;
        text.remove_prefix(digits);
        if (text.empty()) return parts == 3;
        if (text.front() != '.' || parts == 3) return false;
        text.remove_prefix(1);
    }
}

} // namespace

AppContext build_app_context(std::span<const PageFile> page_files) {
    if (!is_plain_semver(kPackageVersion)) throw std::logic_error("package version is malformed");
    bool has_index = false;
    for (const PageFile& file : page_files)
        has_index |= file.key == "/index.html";
    if (!has_index) throw std::logic_error("the page files have no /index.html");

    AppContext context;
    context.product_name = kProductName;
    context.version = kPackageVersion;
    context.identifier = kAppIdentifier;
    context.window.title = kProductName;
    context.window.width = 1280;
    context.window.height = 820;
    context.window.min_width = 940;
    context.window.min_height = 680;
    // Must equal the size given to the renderer below, which returns 32 × 32 × 4 = 4096 bytes.
    context.window.icon_size = 32;
    context.window.icon_rgba = render_app_icon(32);
    context.page_files = page_files;
    return context;
}
