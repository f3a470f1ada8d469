// The USB driver's call interface, as this program uses it.
//
// Only these nine calls are used. They are declared here from what the program
// relies on: integer arguments are 32-bit, the two bit-mode arguments are
// bytes, every call returns a 32-bit unsigned status (0 = success) and a
// handle is pointer-sized. On 32-bit Windows the library uses the __stdcall
// convention; everywhere else the platform's default convention.
#pragma once

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define QV_DRIVER_CALL __stdcall
#else
#define QV_DRIVER_CALL
#endif

namespace qv {

using DriverStatus = std::uint32_t;
using DriverHandle = void*;
using DriverDword = std::uint32_t;
using DriverByte = std::uint8_t;

// Status values the program names.
constexpr DriverStatus kStatusOk = 0;
constexpr DriverStatus kStatusInvalidHandle = 1;
constexpr DriverStatus kStatusDeviceNotFound = 2;
constexpr DriverStatus kStatusDeviceNotOpened = 3;
constexpr DriverStatus kStatusIoError = 4;
constexpr DriverStatus kStatusInvalidParameter = 6;
constexpr DriverStatus kStatusFailedToWrite = 10;
constexpr DriverStatus kStatusOtherError = 17;

// Flags of the list and open calls.
constexpr DriverDword kListNumberOnly = 0x80000000u;        // store the device count
constexpr DriverDword kListByIndex = 0x40000000u;           // look up one device by index
constexpr DriverDword kOpenBySerialNumber = 0x00000001u;    // match the USB serial number
constexpr DriverDword kOpenByDescription = 0x00000002u;     // match the USB description
constexpr DriverDword kListByIndexDescription = kListByIndex | kOpenByDescription;
constexpr DriverDword kListByIndexSerialNumber = kListByIndex | kOpenBySerialNumber;

// Bit modes.
constexpr DriverByte kBitModeReset = 0x00;  // leave any special mode
constexpr DriverByte kBitModeMpsse = 0x02;  // the multi-protocol synchronous serial engine

// Number-only mode: arg1 points to a 32-bit count, arg2 is null.
// By-index description (or serial number) mode: arg1 carries the index as its
// value, arg2 points to a buffer that receives the NUL-terminated text.
using FT_ListDevices_fn = DriverStatus(QV_DRIVER_CALL*)(void* arg1, void* arg2, DriverDword flags);
// By description (or serial number): arg points to the NUL-terminated text.
using FT_OpenEx_fn = DriverStatus(QV_DRIVER_CALL*)(void* arg, DriverDword flags,
                                                   DriverHandle* handle);
using FT_Close_fn = DriverStatus(QV_DRIVER_CALL*)(DriverHandle handle);
using FT_ResetDevice_fn = DriverStatus(QV_DRIVER_CALL*)(DriverHandle handle);
using FT_SetBaudRate_fn = DriverStatus(QV_DRIVER_CALL*)(DriverHandle handle, DriverDword baud);
using FT_GetQueueStatus_fn = DriverStatus(QV_DRIVER_CALL*)(DriverHandle handle,
                                                           DriverDword* rx_bytes);
using FT_Write_fn = DriverStatus(QV_DRIVER_CALL*)(DriverHandle handle, void* buffer,
                                                  DriverDword to_write, DriverDword* written);
using FT_Read_fn = DriverStatus(QV_DRIVER_CALL*)(DriverHandle handle, void* buffer,
                                                 DriverDword to_read, DriverDword* got);
using FT_SetBitMode_fn = DriverStatus(QV_DRIVER_CALL*)(DriverHandle handle, DriverByte mask,
                                                       DriverByte mode);

// The nine entry points, once: X(name) for each, named without the FT_
// prefix, in the order of the table. Loaders, drivers and test doubles expand
// it instead of writing them out.
#define QV_DRIVER_ENTRY_POINTS(X) \
    X(ListDevices)                \
    X(OpenEx)                     \
    X(Close)                      \
    X(ResetDevice)                \
    X(SetBaudRate)                \
    X(GetQueueStatus)             \
    X(Write)                      \
    X(Read)                       \
    X(SetBitMode)

// The table through which the device layer reaches the driver.
struct DriverTable {
#define QV_DRIVER_TABLE_SLOT(name) FT_##name##_fn FT_##name = nullptr;
    QV_DRIVER_ENTRY_POINTS(QV_DRIVER_TABLE_SLOT)
#undef QV_DRIVER_TABLE_SLOT

    bool complete() const {
#define QV_DRIVER_TABLE_SET(name) &&FT_##name != nullptr
        return true QV_DRIVER_ENTRY_POINTS(QV_DRIVER_TABLE_SET);
#undef QV_DRIVER_TABLE_SET
    }
};

// For a driver that implements the nine calls as functions named without
// the FT_ prefix: declares them, in the namespace where it is used.
#define QV_DECLARE_DRIVER_CALLS()                                                              \
    ::qv::DriverStatus QV_DRIVER_CALL ListDevices(void* arg1, void* arg2,                      \
                                                  ::qv::DriverDword flags);                    \
    ::qv::DriverStatus QV_DRIVER_CALL OpenEx(void* arg, ::qv::DriverDword flags,               \
                                             ::qv::DriverHandle* handle);                      \
    ::qv::DriverStatus QV_DRIVER_CALL Close(::qv::DriverHandle handle);                        \
    ::qv::DriverStatus QV_DRIVER_CALL ResetDevice(::qv::DriverHandle handle);                  \
    ::qv::DriverStatus QV_DRIVER_CALL SetBaudRate(::qv::DriverHandle handle,                   \
                                                  ::qv::DriverDword baud);                     \
    ::qv::DriverStatus QV_DRIVER_CALL GetQueueStatus(::qv::DriverHandle handle,                \
                                                     ::qv::DriverDword* rx_bytes);             \
    ::qv::DriverStatus QV_DRIVER_CALL Write(::qv::DriverHandle handle, void* buffer,           \
                                            ::qv::DriverDword to_write,                        \
                                            ::qv::DriverDword* written);                       \
    ::qv::DriverStatus QV_DRIVER_CALL Read(::qv::DriverHandle handle, void* buffer,            \
                                           ::qv::DriverDword to_read, ::qv::DriverDword* got); \
    ::qv::DriverStatus QV_DRIVER_CALL SetBitMode(::qv::DriverHandle handle,                    \
                                                 ::qv::DriverByte mask, ::qv::DriverByte mode);

// For a driver that implements the nine calls as functions named without
// the FT_ prefix (ListDevices, OpenEx, ...): fills the DriverTable named
// `table` in the function where it is used with those visible there.
#define QV_DRIVER_TAKE_ENTRY_POINT(name) table.FT_##name = &name;
#define QV_FILL_DRIVER_TABLE() QV_DRIVER_ENTRY_POINTS(QV_DRIVER_TAKE_ENTRY_POINT)

}  // namespace qv
