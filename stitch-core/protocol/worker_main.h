#pragma once

// The process entry of gorvane: 0 whatever was answered.
int worker_entry(int argc, char** argv);
