// The stand-in driver library's own libusb_init, in a file of its own so
// that the library's call to it is an ordinary call through the dynamic
// linker (a call within one file might be bound when it is compiled).
#include "standin_libusb.h"

int standin_own_libusb_inits = 0;

int libusb_init(void** context) {
    ++standin_own_libusb_inits;
    if (context)
        *context = nullptr;
    return 0;
}
