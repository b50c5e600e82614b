#pragma once

// The maker's addresses the app opens: from the Help menu (guide, home page) and from the page's
// link commands (home page, design page, support mail).

#include <string_view>

inline constexpr std::string_view kHomePageAddress = "https://orbelune.com/";
inline constexpr std::string_view kGuidePageAddress = "https://orbelune.com/tools/stitcher";
inline constexpr std::string_view kDesignPageAddress =
    "https://orbelune.com/design?ref=stitcher-app";
inline constexpr std::string_view kSupportMailAddress = "mailto:support@orbelune.com";
