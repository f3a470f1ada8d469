#include "modules.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qv {
namespace {

// A NUL-terminated text as the driver takes and gives it: at most
// kMaxDescriptionLength characters and the NUL.
struct DriverText {
    char bytes[kMaxDescriptionLength + 1] = {};

    DriverText() = default;
    // `text` cut to kMaxDescriptionLength characters.
    explicit DriverText(const std::string& text) {
        const std::size_t n = std::min(text.size(), kMaxDescriptionLength);
        std::memcpy(bytes, text.data(), n);
        bytes[n] = '\0';
    }
    // What the driver wrote, up to its NUL, however much it wrote.
    std::string text() {
        bytes[kMaxDescriptionLength] = '\0';
        return bytes;
    }
};

void* IndexArgument(std::uint32_t index) {
    // The index travels as the value of the first argument.
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(index));
}

// The driver's count of modules; a failure is reported.
Expected<std::uint32_t> Count(Driver& driver, const ErrorReporter& reporter) {
    DriverDword count = 0;
    const DriverStatus status = driver.ListDevices(&count, nullptr, kListNumberOnly);
    if (status == kStatusOk)
        return count;
    const std::string message = DeviceErrorMessage("GetFTDeviceCount", status);
    if (reporter)
        reporter(message);
    return Failure::Driver(message, status);
}

// The description or serial number of the module at `index`; silent.
bool Lookup(Driver& driver, std::uint32_t index, DriverDword what, std::string* text) {
    DriverText buffer;
    if (driver.ListDevices(IndexArgument(index), buffer.bytes, kListByIndex | what) != kStatusOk)
        return false;
    *text = buffer.text();
    return true;
}

bool LookupPort(Driver& driver, std::uint32_t index, AttachedModule* m) {
    DriverPortInfo info{};
    if (driver.DevicePort(index, &info) != kStatusOk)
        return false;
    info.port[kPortPathSize - 1] = '\0';
    info.chip[kChipNameSize - 1] = '\0';
    m->port = info.port;
    m->chip = info.chip;
    m->channel = (info.channel >= 'A' && info.channel <= 'Z') ? info.channel : 0;
    return true;
}

// Opens by the NUL-terminated `arg` with `flags`, sets the latency timer to
// kModuleLatencyTimerMs and limits on the reads and writes (for the commands
// before any data: the margin alone; the run sets its own before its data)
// where the driver offers them, then makes the first receive-queue query (its
// failure is reported; the module is open all the same).
Expected<Device> Open(const std::shared_ptr<Driver>& driver, void* arg, DriverDword flags,
                      const char* prefix, ErrorReporter reporter) {
    DriverHandle handle = nullptr;
    const DriverStatus status = driver->OpenEx(arg, flags, &handle);
    if (status != kStatusOk) {
        const std::string message = DeviceErrorMessage(prefix, status);
        if (reporter)
            reporter(message);
        return Failure::Driver(message, status);
    }
    Device device(driver, handle, std::move(reporter));
    (void)device.SetLatencyTimer(kModuleLatencyTimerMs);
    (void)device.SetTimeouts(TimeoutsFor(0, 0));
    device.MakeFirstQuery();
    return device;
}

// Opens the module `name` names, one found attached, by that name: the
// driver looks for it. A port path too long for the driver is no module's.
Expected<Device> OpenNamed(const std::shared_ptr<Driver>& driver, const ModuleName& name,
                           ErrorReporter reporter) {
    if (name.byPort) {
        if (name.text.size() >= kPortPathSize)
            return Failure::Module(NotAttachedText(name));
        char path[kPortPathSize] = {};
        std::memcpy(path, name.text.data(), name.text.size());
        return Open(driver, path, kOpenByPortPath, "Open_USB_Device_By_Port", std::move(reporter));
    }
    DriverText text(name.text);
    if (name.bySerial)
        return Open(driver, text.bytes, kOpenBySerialNumber, "Open_USB_Device_By_Serial_Number",
                    std::move(reporter));
    return Open(driver, text.bytes, kOpenByDescription, "Open_USB_Device_By_Device_Description",
                std::move(reporter));
}

Expected<Device> OpenByDescription(const std::shared_ptr<Driver>& driver, const std::string& wanted,
                                   ErrorReporter reporter) {
    const Expected<std::uint32_t> count = Count(*driver, reporter);
    if (!count)
        return count.failure();
    // The last description seen; the walk ends at the first match or at the
    // last module, and a failed lookup of the last module ends it empty-handed.
    std::string found;
    for (std::uint32_t i = 0; i < *count; ++i) {
        const bool last = i + 1 == *count;
        std::string description;
        if (!Lookup(*driver, i, kOpenByDescription, &description)) {
            if (last)
                return Failure::Module(NotAttachedText({wanted}));
            continue;
        }
        found = description;
        if (last || found == wanted)
            break;
    }
    if (found != wanted)
        return Failure::Module(NotAttachedText({wanted}));
    return OpenNamed(driver, {wanted}, std::move(reporter));
}

Expected<Device> OpenBySerial(const std::shared_ptr<Driver>& driver, const std::string& serial,
                              ErrorReporter reporter) {
    const Expected<std::uint32_t> count = Count(*driver, reporter);
    if (!count)
        return count.failure();
    bool attached = false;
    for (std::uint32_t i = 0; i < *count && !attached; ++i) {
        std::string found;
        attached = Lookup(*driver, i, kOpenBySerialNumber, &found) && found == serial;
    }
    if (!attached)
        return Failure::Module(NotAttachedText({serial, true}));
    return OpenNamed(driver, {serial, true}, std::move(reporter));
}

Expected<Device> OpenByPort(const std::shared_ptr<Driver>& driver, const std::string& port,
                            ErrorReporter reporter) {
    const ModuleName name{port, false, true};
    if (!driver->KnowsPorts())
        return Failure::Module(NotAttachedText(name));
    const Expected<std::uint32_t> count = Count(*driver, reporter);
    if (!count)
        return count.failure();
    bool attached = false;
    for (std::uint32_t i = 0; i < *count && !attached; ++i) {
        AttachedModule found;
        attached = LookupPort(*driver, i, &found) && found.port == port;
    }
    if (!attached)
        return Failure::Module(NotAttachedText(name));
    return OpenNamed(driver, name, std::move(reporter));
}

// The same module, as two listings name it.
bool SameModule(const AttachedModule& a, const AttachedModule& b) {
    return a.described == b.described && a.description == b.description &&
           a.hasSerial == b.hasSerial && a.serial == b.serial && a.port == b.port;
}

// The listed modules `name` names, in the driver's order: the first is the
// one the driver opens by it.
std::vector<const AttachedModule*> Named(const AttachedModules& list, const ModuleName& name) {
    std::vector<const AttachedModule*> out;
    for (const AttachedModule& m : list.modules) {
        const bool named = name.byPort     ? !m.port.empty() && m.port == name.text
                           : name.bySerial ? m.hasSerial && m.serial == name.text
                                           : m.described && m.description == name.text;
        if (named)
            out.push_back(&m);
    }
    return out;
}

// A module as a person tells it from its twins: its serial number, and its
// port where known.
std::string Identity(const AttachedModule& m) {
    std::string text = m.hasSerial ? "serial number " + m.serial : "no serial number";
    if (!m.port.empty())
        text += ", USB port " + m.port;
    return text;
}

// Why `name` no longer opens the module `listed` in a fresh listing (empty
// when it still does, or when no listed module has the name: the open says
// so, or the driver cannot read an open module's names).
std::string NoLongerTheOne(const AttachedModules& list, const ModuleName& name,
                           const AttachedModule& listed) {
    const std::vector<const AttachedModule*> named = Named(list, name);
    if (named.empty())
        return std::string();
    const std::string quoted = "\"" + name.text + "\"";
    const std::string what = name.byPort     ? "plugged into the USB port " + quoted
                             : name.bySerial ? "with the serial number " + quoted
                                             : "described " + quoted;
    if (named.size() > 1) {
        std::string ids;
        for (std::size_t i = 0; i < named.size(); ++i)
            ids += (i == 0 ? "" : "; ") + Identity(*named[i]);
        return "the attached modules changed after the module was chosen: " +
               std::to_string(named.size()) + " modules " + what + " are attached now (" + ids +
               ")";
    }
    if (SameModule(*named.front(), listed))
        return std::string();
    return "the attached modules changed after the module was chosen: the module " + what +
           " now has " + Identity(*named.front()) + ", the one chosen had " + Identity(listed);
}

// Opens the module `name` names in `list`, a listing made just now, by that
// name at once: the listing has found it, so the list is not walked again.
// Without a listing or a listed module of that name, as OpenModule does.
Expected<Device> OpenListed(const std::shared_ptr<Driver>& driver, const ModuleName& name,
                            const AttachedModules& list, ErrorReporter reporter) {
    if (!list.listed || Named(list, name).empty())
        return OpenModule(driver, name, std::move(reporter));
    return OpenNamed(driver, name, std::move(reporter));
}

}  // namespace

std::vector<std::string> AttachedModules::Descriptions() const {
    std::vector<std::string> out;
    for (const AttachedModule& m : modules)
        if (m.described)
            out.push_back(m.description);
    return out;
}

int AttachedModules::CountDescribed(const std::string& description) const {
    return static_cast<int>(std::count_if(
        modules.begin(), modules.end(),
        [&](const AttachedModule& m) { return m.described && m.description == description; }));
}

int AttachedModules::CountSerial(const std::string& serial) const {
    return static_cast<int>(
        std::count_if(modules.begin(), modules.end(),
                      [&](const AttachedModule& m) { return m.hasSerial && m.serial == serial; }));
}

int AttachedModules::CountPort(const std::string& port) const {
    return static_cast<int>(
        std::count_if(modules.begin(), modules.end(),
                      [&](const AttachedModule& m) { return !m.port.empty() && m.port == port; }));
}

AttachedModules ListModules(Driver& driver, const ErrorReporter& reporter) {
    AttachedModules list;
    list.portsKnown = driver.KnowsPorts();
    const Expected<std::uint32_t> count = Count(driver, reporter);
    list.listed = count.ok();
    if (!count)
        return list;
    list.count = *count;
    for (std::uint32_t i = 0; i < list.count; ++i) {
        AttachedModule m;
        m.index = i;
        m.described =
            Lookup(driver, i, kOpenByDescription, &m.description) && !m.description.empty();
        if (!m.described)
            m.description.clear();
        m.hasSerial = Lookup(driver, i, kOpenBySerialNumber, &m.serial) && !m.serial.empty();
        if (!m.hasSerial)
            m.serial.clear();
        if (list.portsKnown)
            LookupPort(driver, i, &m);
        list.modules.push_back(std::move(m));
    }
    return list;
}

std::string NotAttachedText(const ModuleName& name) {
    return std::string(name.byPort     ? "no attached module is plugged into the USB port \""
                       : name.bySerial ? "no attached module has the serial number \""
                                       : "no attached module is described \"") +
           name.text + "\"";
}

Expected<Device> OpenModule(const std::shared_ptr<Driver>& driver, const ModuleName& name,
                            ErrorReporter reporter) {
    if (!driver)
        return Failure::Driver("no driver is loaded");
    if (name.byPort)
        return OpenByPort(driver, name.text, std::move(reporter));
    if (name.bySerial)
        return OpenBySerial(driver, name.text, std::move(reporter));
    return OpenByDescription(driver, name.text, std::move(reporter));
}

Expected<Device> OpenModule(const std::shared_ptr<Driver>& driver, const ModuleName& name,
                            const AttachedModule& listed, ErrorReporter reporter) {
    if (!driver)
        return Failure::Driver("no driver is loaded");
    // Silent: a count that fails here fails again in the open, which
    // reports it.
    const AttachedModules before = ListModules(*driver, ErrorReporter());
    if (const std::string why = NoLongerTheOne(before, name, listed); !why.empty())
        return Failure::Module(why + "; nothing was opened");
    Expected<Device> device = OpenListed(driver, name, before, std::move(reporter));
    if (!device)
        return device;
    const AttachedModules after = ListModules(*driver, ErrorReporter());
    if (const std::string why = NoLongerTheOne(after, name, listed); !why.empty()) {
        (void)device->Close();
        return Failure::Module(why + "; the module opened was closed again");
    }
    return device;
}

}  // namespace qv
