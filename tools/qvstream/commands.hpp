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
extern const Command kLsCommand;
extern const Command kInfoCommand;
#ifdef QV_WITH_SOAPY
extern const Command kRxCommand;  // the radio bridges, built where SoapySDR is installed
extern const Command kTxCommand;
#endif

// All of them, in the order the usage presents them.
#ifdef QV_WITH_SOAPY
constexpr int kCommandCount = 8;
#else
constexpr int kCommandCount = 6;
#endif
extern const Command *const kCommands[kCommandCount];

}  // namespace qvcli
