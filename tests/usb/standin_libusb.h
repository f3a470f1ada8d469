// The stand-in driver library's own libusb_init (standin_libusb.cpp).
#pragma once

extern "C" {
// As libusb-1.0 declares it, with the context type left opaque. Exported,
// and so open to interposition.
__attribute__((visibility("default"))) int libusb_init(void** context);
// How often the library's own libusb_init has run (inside the library only).
__attribute__((visibility("hidden"))) extern int standin_own_libusb_inits;
}
