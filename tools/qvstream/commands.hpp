// The commands of qvstream, one file each, listed once in commands.def.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>

namespace qvcli {

struct Command {
    const char *name;
    const char *summary;     // what it does, a few words, for the list at the top of the usage
    std::string (*usage)();  // its section of the usage text
    int (*run)(int argc, char **argv);
};

#define QV_COMMAND(object) extern const Command object;
#include "tools/qvstream/commands.def"
#undef QV_COMMAND

// All of them, in the order of commands.def; the count follows from the list.
#define QV_COMMAND(object) &object,
inline constexpr const Command *kCommands[] = {
#include "tools/qvstream/commands.def"
};
#undef QV_COMMAND
inline constexpr size_t kCommandCount = std::size(kCommands);

}  // namespace qvcli
