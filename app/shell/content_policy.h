#pragma once

// The origins the window's page lives in and the security policy sent with every page file.
//
// The page is served from the custom scheme "orbelune" (origin "orbelune://localhost") and preview
// files from the custom scheme "asset" ("asset://localhost/<absolute path, percent-encoded as one
// segment>"). Neither is an http origin, so nothing on the loopback interface shares them.

#include <string>
#include <string_view>

inline constexpr std::string_view kPageScheme = "orbelune";
inline constexpr std::string_view kPageOrigin = "orbelune://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

// "default-src 'self'; img-src 'self' asset: blob: data:; style-src 'self' 'unsafe-inline';
// connect-src ipc:". The page has no inline script and the bridge arrives as a user script,
// which the policy does not govern, so no script hash is added.
std::string content_security_policy();

// True when `uri` belongs to the page's origin: "orbelune://localhost" followed by the end, "/",
// "?" or "#". Used for navigation decisions and for the sender check of bridge messages.
bool is_page_origin_uri(std::string_view uri);
