#include "shell/content_policy.h"

std::string content_security_policy() {
    // Only the custom schemes: an http form such as http://asset.localhost would resolve to the
    // loopback interface and let the page reach local servers.
    return "default-src 'self'; img-src 'self' asset: blob: data:; "
           "style-src 'self' 'unsafe-inline'; connect-src ipc:";
}

bool is_page_origin_uri(std::string_view uri) {
    if (!uri.starts_with(kPageOrigin)) return false;
    const std::string_view rest = uri.substr(kPageOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}
