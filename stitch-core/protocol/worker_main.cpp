int worker_entry(int, char**) { return 0; }
