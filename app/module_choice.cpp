/*
 * Decides which attached modules a run works on and words the reasons when it can't. ChooseModules
 * goes one of three ways: with `all` it asks OwnName for a unique name per module, with `named` it
 * resolves the names one by one to positions in the list, and with neither it accepts only a lone
 * described module. Modules without a name of their own go through GroupByKeys and
 * CannotBeToldApart, which turn them into sentences. The helpers pass around pointers into
 * `attached.modules`, so that list must stay unchanged during a call. DescribeAttached and
 * TruncationNote write the list shown beside such a message.
 */
#include "module_choice.h"

#include <algorithm>
#include <map>
#include <utility>

#include "printable.h"

namespace qv::app {
namespace {

// Cuts the text at PrintableStart's default of 60 characters, so a long serial number or argument
// can't flood a message.
std::string Quoted(const std::string& text) {
    return "\"" + PrintableStart(text) + "\"";
}

// Only exactly 1 takes the singular, so 0 reads as "0 modules are". The verb belongs in `one` and
// `many`, because it changes with the number too.
std::string Plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string Index(const AttachedModule& m) {
    return "index " + std::to_string(m.index);
}

// "index 2", "index 2 and index 3", "index 2, index 3 and index 4".
std::string Indexes(const std::vector<const AttachedModule*>& group) {
    // The separator is chosen before the item is added: " and " goes before the last one, ", "
    // before the others. A group of one gets no separator, and an empty group gives an empty text.
    std::string text;
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (i > 0)
            text += i + 1 == group.size() ? " and " : ", ";
        text += Index(*group[i]);
    }
    return text;
}

// What the modules of a group (one module or several with the same
// description and serial number, or the same lack of them) have in common,
// as the rest of a sentence that starts with their indexes.
std::string SharedKeys(const std::vector<const AttachedModule*>& group) {
    // Only the first module is read, on behalf of the whole group. The group must therefore not be
    // empty, and its modules must agree in both keys, as those from GroupByKeys do.
    const AttachedModule& m = *group.front();
    const bool one = group.size() == 1;
    if (m.described && m.hasSerial)
        return std::string(one ? "has" : "share") + " the description " + Quoted(m.description) +
               " and the serial number " + Quoted(m.serial);
    if (m.described)
        return std::string(one ? "has" : "share") + " the description " + Quoted(m.description) +
               " and " + (one ? "has" : "have") + " no serial number";
    if (m.hasSerial)
        return std::string(one ? "has" : "have") + " no readable description and " +
               (one ? "has" : "share") + " the serial number " + Quoted(m.serial);
    return std::string(one ? "has" : "have") +
           " neither a readable description nor a serial number";
}

// Why the modules of a group cannot be chosen, in one sentence.
std::string CannotBeToldApart(const std::vector<const AttachedModule*>& group) {
    // A group of two or more is a set of twins, which unplugging can resolve. A group of one is
    // stuck for another reason: it has no key, or others have its keys. Example: module 0 has
    // description X and serial 1, module 1 has X and 2, module 2 has Y and 1. Module 0 shares X
    // with one and 1 with the other, so neither key names it, though no module equals it.
    const std::string who = Indexes(group) + " " + SharedKeys(group);
    if (group.size() > 1)
        return who + ": nothing tells them apart; unplug " +
               (group.size() == 2 ? "one of them" : "all but one");
    const AttachedModule& m = *group.front();
    if (!m.described && !m.hasSerial)
        return who + ": it cannot be chosen";
    return who + ", and other modules have them too: it cannot be chosen by either";
}

// The name by which a module can be opened, if it has one of its own.
bool OwnName(const AttachedModules& attached, const AttachedModule& m, ModuleName* name) {
    // The order sets the preference: description, then serial number, then port. A key counts only
    // when exactly one attached module has it. `*name` is written only when the result is true.
    if (m.described && attached.CountDescribed(m.description) == 1) {
        *name = {m.description, false};
        return true;
    }
    if (m.hasSerial && attached.CountSerial(m.serial) == 1) {
        *name = {m.serial, true};
        return true;
    }
    // Twins are told apart by where they are plugged in.
    if (!m.port.empty() && attached.CountPort(m.port) == 1) {
        *name = {m.port, false, true};
        return true;
    }
    return false;
}

// `byPort` is looked at before `bySerial`, and Matches has to keep the same order: ChooseModules
// counts with one and then searches with the other. A module without the key never matches, even
// when the text asked for is empty.
bool Names(const ModuleName& name, const AttachedModule& m) {
    if (name.byPort)
        return !m.port.empty() && m.port == name.text;
    return name.bySerial ? m.hasSerial && m.serial == name.text
                         : m.described && m.description == name.text;
}

int Matches(const AttachedModules& attached, const ModuleName& name) {
    if (name.byPort)
        return attached.CountPort(name.text);
    return name.bySerial ? attached.CountSerial(name.text) : attached.CountDescribed(name.text);
}

// Gives the name back in the form it has on the command line, such as -s "123", so the person can
// find the argument that is meant.
std::string Option(const ModuleName& n) {
    return std::string(n.byPort ? "-p " : n.bySerial ? "-s " : "-d ") + Quoted(n.text);
}

// The modules with the same description and serial number (or the same lack
// of them), each group in the driver's order of its first module.
std::vector<std::vector<const AttachedModule*>> GroupByKeys(
    const std::vector<const AttachedModule*>& modules) {
    std::vector<std::vector<const AttachedModule*>> groups;
    // Maps a pair of keys to a position in `groups`. A position stays valid while `groups` grows,
    // where a pointer to a group could dangle after a push_back.
    std::map<std::pair<std::string, std::string>, std::size_t> at;
    for (const AttachedModule* m : modules) {
        // The letters in front keep a key that is present but empty ("d") apart from a missing one
        // (""). Without them a module with an empty description would join the modules that have
        // none.
        const auto key = std::make_pair(m->described ? "d" + m->description : std::string(),
                                        m->hasSerial ? "s" + m->serial : std::string());
        const auto found = at.find(key);
        if (found == at.end()) {
            // The size is taken before the push_back below, so it is the position the new group is
            // about to get. Swapping the two statements would make it one too high.
            at.emplace(key, groups.size());
            groups.push_back({m});
        } else {
            groups[found->second].push_back(m);
        }
    }
    return groups;
}

// A name that more than one attached module has: how to tell them apart, or
// that nothing does.
std::string SharedName(const AttachedModules& attached, const ModuleName& name) {
    std::vector<const AttachedModule*> sharing;
    for (const AttachedModule& m : attached.modules) {
        // Gathers the modules the shared name could mean, in the driver's order.
        const bool has = name.bySerial ? m.hasSerial && m.serial == name.text
                                       : m.described && m.description == name.text;
        if (has)
            sharing.push_back(&m);
    }
    std::vector<const AttachedModule*> apart;    // can be named by the other key
    std::vector<const AttachedModule*> unnamed;  // cannot
    bool byOther = false;                        // some by the other key
    bool byPort = false;                         // some only by their port
    for (const AttachedModule* m : sharing) {
        // The other key is the one not used in `name`: the serial number for a shared description,
        // the description for a shared serial number. It helps only if it is unique among all
        // attached modules, not just among those in `sharing`.
        const bool other = name.bySerial
                               ? m->described && attached.CountDescribed(m->description) == 1
                               : m->hasSerial && attached.CountSerial(m->serial) == 1;
        const bool port = !m->port.empty() && attached.CountPort(m->port) == 1;
        byOther = byOther || other;
        // The port is offered only for a module the other key can't name. Example: three modules
        // described X have the serial numbers 1, 2 and 2 and a port each. The first sets
        // `byOther`, the other two set `byPort`, and the message offers -s SERIAL or -p PORT.
        byPort = byPort || (!other && port);
        (other || port ? apart : unnamed).push_back(m);
    }
    std::string text;
    if (apart.empty()) {
        // Nothing the person can give names any of them.
        for (const auto& group : GroupByKeys(unnamed))
            text += (text.empty() ? "" : "; ") + CannotBeToldApart(group);
        return text;
    }
    text = std::to_string(sharing.size()) + " attached modules " +
           (name.bySerial ? "have the serial number " : "are described ") + Quoted(name.text) +
           "; choose one by its ";
    if (byOther)
        text += name.bySerial ? "description with -d DESCRIPTION" : "serial number with -s SERIAL";
    if (byPort)
        text += std::string(byOther ? " or its " : "") + "USB port with -p PORT";
    // Some modules can be chosen and some can't: the advice above is followed by one sentence for
    // each group it doesn't help.
    for (const auto& group : GroupByKeys(unnamed)) text += "; " + CannotBeToldApart(group);
    return text;
}

ModuleChoice Failed(ModuleChoice::Result result, std::string error, bool showAttached) {
    // `chosen`, `modules` and `leftOut` stay empty, so a failure never carries half a choice.
    ModuleChoice c;
    c.result = result;
    c.error = std::move(error);
    c.showAttached = showAttached;
    return c;
}

}  // namespace

ModuleChoice ChooseModules(const AttachedModules& attached, const std::vector<ModuleName>& named,
                           bool all) {
    using Result = ModuleChoice::Result;
    // Comes before the test of `listed`, so an unsupported -p is explained even when listing
    // failed too. It also runs with `all`, which otherwise ignores `named`.
    for (const ModuleName& wanted : named)
        if (wanted.byPort && !attached.portsKnown)
            return Failed(Result::Refused,
                          "the driver in use does not say which USB port a module is plugged "
                          "into, so -p " +
                              Quoted(wanted.text) +
                              " names none; choose the module with -d DESCRIPTION or -s SERIAL",
                          false);
    if (!attached.listed)
        return Failed(Result::NotFound, "the driver could not list the attached modules", false);

    if (all) {
        if (attached.modules.empty())
            return Failed(Result::NotFound, "no module is attached", false);
        ModuleChoice c;
        std::vector<const AttachedModule*> left;
        // `chosen` and `modules` grow together, which keeps entry i of one belonging to entry i of
        // the other.
        for (const AttachedModule& m : attached.modules) {
            ModuleName name;
            if (OwnName(attached, m, &name)) {
                c.chosen.push_back(name);
                c.modules.push_back(m);
            } else
                left.push_back(&m);
        }
        if (!left.empty()) {
            std::string why;
            for (const auto& group : GroupByKeys(left))
                why += (why.empty() ? "" : "; ") + CannotBeToldApart(group);
            c.leftOut = Plural(left.size(), "attached module is", "attached modules are") +
                        " left out: " + why;
        }
        // With nothing left to work on, the note on the modules left out becomes the error itself.
        // `left` can't be empty here, since an empty module list has already returned.
        if (c.chosen.empty())
            return Failed(Result::NotFound, c.leftOut, true);
        c.result = Result::Chosen;
        return c;
    }

    if (!named.empty()) {
        std::vector<std::size_t> positions;  // in attached.modules, one for each name
        for (const ModuleName& wanted : named) {
            // A name has to match exactly one module. None is NotFound and several are Refused,
            // and the first bad name ends the check, so later ones are not reported.
            const int matches = Matches(attached, wanted);
            if (matches == 0)
                return Failed(
                    Result::NotFound,
                    std::string(wanted.byPort ? "no attached module is plugged into the USB port "
                                : wanted.bySerial ? "no attached module has the serial number "
                                                  : "no attached module is described ") +
                        Quoted(wanted.text),
                    true);
            if (matches > 1)
                return Failed(Result::Refused, SharedName(attached, wanted), true);
            // The count was 1, so the first hit is the only one. Its position identifies the
            // module whichever key was used to name it.
            const auto at = std::find_if(attached.modules.begin(), attached.modules.end(),
                                         [&](const AttachedModule& m) { return Names(wanted, m); });
            positions.push_back(static_cast<std::size_t>(at - attached.modules.begin()));
        }
        // One module under two names would be opened twice at once.
        for (std::size_t i = 0; i < named.size(); ++i) {
            // Compares positions, not names, so -d X and -s 1 are caught when both lead to module
            // 0. As j is less than i, the message quotes the names in the order given.
            for (std::size_t j = 0; j < i; ++j) {
                if (positions[i] != positions[j])
                    continue;
                return Failed(Result::Refused,
                              "the module " + Index(attached.modules[positions[i]]) +
                                  " is named twice (" + Option(named[j]) + " and " +
                                  Option(named[i]) + "); name it once",
                              false);
            }
        }
        ModuleChoice c;
        c.result = Result::Chosen;
        c.chosen = named;
        // Follows the order of `named`, so `modules` lines up with `chosen`.
        for (const std::size_t at : positions) c.modules.push_back(attached.modules[at]);
        return c;
    }

    if (attached.count == 0)
        return Failed(Result::NotFound, "no module is attached", false);
    const std::vector<std::string> described = attached.Descriptions();
    // With neither names nor `all`, a choice is made only for one module with one description.
    // When there is no description at all, the message leaves out the advice to use -d.
    if (attached.count > 1 || described.size() != 1) {
        if (described.empty())
            return Failed(Result::Refused,
                          Plural(attached.count, "module is", "modules are") +
                              " attached, without a readable description",
                          true);
        return Failed(Result::Refused,
                      Plural(attached.count, "module is", "modules are") +
                          " attached; choose one with -d DESCRIPTION or -s SERIAL",
                      true);
    }
    ModuleChoice c;
    c.result = Result::Chosen;
    c.chosen.push_back({described.front(), false});
    for (const AttachedModule& m : attached.modules)
        if (m.described)
            c.modules.push_back(m);
    return c;
}

std::string TruncationNote(const AttachedModules& attached) {
    // Exactly kMaxDeviceNames descriptions still fit, so the note starts with one more. The number
    // it reports is that of the modules, which can be higher than that of the descriptions.
    if (attached.Descriptions().size() <= kMaxDeviceNames)
        return {};
    return "the driver reports " + std::to_string(attached.count) + " modules; only the first " +
           std::to_string(kMaxDeviceNames) + " descriptions are listed";
}

AttachedModulesText DescribeAttached(const AttachedModules& attached) {
    AttachedModulesText text;
    std::size_t shown = 0;
    for (const AttachedModule& m : attached.modules) {
        // Modules without a description are skipped before they count, so they don't use up places
        // among the twenty.
        if (!m.described || shown == kMaxDeviceNames)
            continue;
        // The heading is added with the first module shown, so `lines` stays empty when no module
        // has a description.
        if (shown++ == 0)
            text.lines.push_back("Attached modules:");
        std::string line = "  " + Printable(m.description);
        // The serial number appears only where the description alone would not tell the modules
        // apart; "unknown" marks a twin without one.
        if (attached.CountDescribed(m.description) > 1)
            line += "  (serial number " + (m.hasSerial ? Printable(m.serial) : "unknown") + ")";
        if (!m.port.empty())
            line += "  (USB port " + Printable(m.port) + ")";
        text.lines.push_back(line);
    }
    // Without a description a module is chosen by its serial number, if it
    // has one; without either it cannot be chosen at all.
    std::vector<std::string> bySerial;
    std::vector<const AttachedModule*> neither;
    for (const AttachedModule& m : attached.modules) {
        if (m.described)
            continue;
        if (m.hasSerial)
            bySerial.push_back(Index(m) + " (serial number " + Printable(m.serial) + ")");
        else
            neither.push_back(&m);
    }
    if (!bySerial.empty()) {
        std::string note =
            Plural(bySerial.size(), "module has", "modules have") + " no readable description: ";
        for (std::size_t i = 0; i < bySerial.size(); ++i) note += (i ? ", " : "") + bySerial[i];
        text.notes.push_back(note + "; choose by serial number with -s SERIAL");
    }
    // These modules all lack both keys, so they form one valid group for SharedKeys and share a
    // single note.
    if (!neither.empty())
        text.notes.push_back(Indexes(neither) + " " + SharedKeys(neither) + ": " +
                             (neither.size() == 1 ? "it cannot" : "they cannot") + " be chosen");
    if (const std::string note = TruncationNote(attached); !note.empty())
        text.notes.push_back(note);
    return text;
}

}  // namespace qv::app
