// The commands of qvstream, one file each.
#pragma once

#include <string>

namespace qvcli {

struct Command {
    const char *name;
    std::string (*usage)();  // its section of the usage text
    int (*run)(int argc, char **argv);
};

extern const Command kTapCommand;
extern const Command kRecordCommand;
extern const Command kReplayCommand;
extern const Command kToneCommand;

// All of them, in the order the usage presents them.
constexpr int kCommandCount = 4;
extern const Command *const kCommands[kCommandCount];

}  // namespace qvcli
