#pragma once

// The desktop services, in their form for this platform: open a link with the default handler,
// show a file in the file manager, the per-user cache folder, and the worker program beside the
// app's executable. No toolkit type crosses here; the program hands them to the app's core.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// The answer of a desktop service: nothing, or the system's text of what failed.
using ServiceResult = std::expected<void, std::string>;
using ServiceDone = std::function<void(ServiceResult)>;

// The two services below wait on other programs (a launcher, the session bus), so they never
// block the caller: `done` runs once with the answer, from the main loop (at once only when the
// path has no file address).

// Opens a web address or "mailto:" link with the default handler.
void open_with_default_handler(const std::string& uri, ServiceDone done);

// Asks the file manager to show the file selected, without waiting for it to do so: success once
// the request is on its way to a file manager that runs, or, for one the session bus is to start,
// once that one answers or 2 s have passed. Where there is none, or where the bus reports within
// that time that it could not start it, opens the file's folder with the default handler instead
// and answers with that result; where the bus reports so later, the folder still opens, after the
// answer.
void show_in_file_manager(const std::filesystem::path& file, ServiceDone done);

// The per-user cache folder (not created here); the app keeps its files in a folder of its own
// inside.
std::expected<std::filesystem::path, std::string> user_cache_dir();

// "gorvane" in the folder of the running executable; empty when that folder is unknown.
std::filesystem::path worker_beside_executable();
