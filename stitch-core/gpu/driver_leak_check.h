#pragma once

// The leak checker beside the Vulkan driver, in sanitizer builds; elsewhere this does nothing.
//
// Some drivers (lavapipe among them) keep allocations of their own for the life of the process
// (compiled shaders, type tables, worker threads) and are unloaded with the loader before the
// leak checker looks, which can then no longer name the library that made them. Every library
// loaded so far is therefore kept loaded until the process ends, and vulkan_driver_leaks.supp,
// compiled into the programs that link this, names the driver's own allocations. Everything else
// a pass leaves behind, ours and the driver objects we create, is reported.

// Called once the loader, the instance or the device has brought the driver's libraries in.
void keep_driver_libraries_loaded();
