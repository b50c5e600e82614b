#pragma once

#include <string>

// The GPU back end's name for the capabilities reply. Never fails: "cpu" when no GPU pass runs.
std::string probe_gpu();
