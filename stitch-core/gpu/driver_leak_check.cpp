/*
 * Under AddressSanitizer, pins the libraries loaded so far and gives the leak checker its
 * suppressions and options through hooks the runtime finds by name; in other builds the one
 * function is empty.
 */
#include "gpu/driver_leak_check.h"

#if defined(__SANITIZE_ADDRESS__)

#include <string>
#include <vector>

#include <dlfcn.h>
#include <link.h>

void keep_driver_libraries_loaded() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name && info->dlpi_name[0])
                static_cast<std::vector<std::string>*>(out)->push_back(info->dlpi_name);
            return 0;
        },
        &names);
    // RTLD_NOLOAD finds a library only if it is already loaded, and RTLD_NODELETE then keeps it
    // mapped even after its owner closes it.
    for (const std::string& name : names)
        dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

extern "C" const char* __lsan_default_suppressions() {
    return
#include "vulkan_driver_leaks.supp.inc"
        ;
}

// The list of used suppressions would otherwise land on the worker's standard error.
extern "C" const char* __lsan_default_options() {
    return "print_suppressions=0";
}

#else

void keep_driver_libraries_loaded() {}

#endif
