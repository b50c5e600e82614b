#pragma once

// The application's built-in configuration, turned into the values start-up hands to the window
// shell. Fixed at build time: no file, environment variable or option changes it.

#include <span>
#include <string>
#include <string_view>

#include "platform/shell.h"

inline constexpr std::string_view kProductName = "Orbelune Stitcher";
inline constexpr std::string_view kPackageVersion = "0.1.0";
// Names the application cache folder (and the program towards the desktop).
inline constexpr std::string_view kAppIdentifier = "app.orbelune.stitcher";

struct AppContext {
    std::string product_name;
    std::string version;    // the package version the About dialog shows
    std::string identifier; // names the application cache folder
    ShellWindow window;     // window "main"
    std::span<const PageFile> page_files;
};

// Builds the context from the page's embedded files. Throws std::logic_error when a built-in
// value is malformed (no "/index.html" among the files, a version that is not major.minor.patch):
// start-up ends the program with status 101 then.
AppContext build_app_context(std::span<const PageFile> page_files);
