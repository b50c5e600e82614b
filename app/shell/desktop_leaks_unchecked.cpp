// GTK, WebKitGTK, JavaScriptCore, the accessibility library and fontconfig keep allocations for
// the life of the process, which the leak checker of a sanitizer build reports when a desktop
// program exits (and then ends it before its standard output is flushed). The programs linking
// this therefore start with leak checking off (a setting in the environment still wins). The
// workers they start are processes of their own and keep theirs.

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_options() {
    return "detect_leaks=0";
}
#endif
