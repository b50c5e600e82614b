#pragma once

// Texts in GTK's own syntax, made from the toolkit-free forms the window is given.

#include <string>
#include <string_view>

// "&Exit" → "_Exit" for GTK's mnemonic labels; a literal "_" is doubled.
std::string gtk_mnemonic_label(std::string_view label);

// "jpg" → "*.[jJ][pP][gG]": GTK's filter patterns match case-sensitively and camera files are
// named in upper case. "*" stays "*"; a leading "." is dropped.
std::string case_insensitive_pattern(std::string_view extension);
