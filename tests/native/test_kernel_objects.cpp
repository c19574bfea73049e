// The objects compiled with vector flags (the ISA units, kernels/CMakeLists.txt) define the
// registered variants of their instruction set and nothing else: no weak or unique symbol (an
// inline function or template instance the linker could keep as the copy for the whole library,
// run then on a CPU without the set) and no other external definition. Read with nm from the
// objects the library is linked from.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/variants.hpp"

namespace {

using qv::kernels::Isa;

struct Unit {
    std::string isa;
    std::string object;
};

// The build writes one line "ISA OBJECT" per ISA unit (tests/native/CMakeLists.txt).
std::vector<Unit> isa_units() {
    std::vector<Unit> units;
    std::ifstream in(QV_ISA_OBJECTS);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        Unit u;
        if (words >> u.isa) {
            std::getline(words >> std::ws, u.object);
            units.push_back(u);
        }
    }
    return units;
}

struct Symbol {
    char type;
    std::string name;  // demangled
};

// nm's defined symbols of an object; ok is false when nm could not be run.
std::vector<Symbol> defined_symbols(const std::string &object, bool &ok) {
    std::vector<Symbol> out;
    const std::string cmd = std::string("'") + QV_NM + "' -C --defined-only '" + object + "'";
    FILE *p = popen(cmd.c_str(), "r");
    ok = p != nullptr;
    if (!ok) return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        // "ADDRESS TYPE NAME"
        const size_t a = line.find(' ');
        if (a == std::string::npos || a + 3 > line.size()) continue;
        out.push_back({line[a + 1], line.substr(a + 3)});
    }
    ok = pclose(p) == 0;
    return out;
}

// What the sanitizers add to an object, not code of the unit: their own symbols, and the type
// information of function types that clang's -fsanitize=function emits as weak data (the same
// bytes in every object, whichever copy the linker keeps).
bool is_instrumentation(const std::string &name) {
    for (const char *prefix : {"__asan", "___asan", "__odr_asan", "__sancov", "__ubsan", "__tsan"})
        if (name.rfind(prefix, 0) == 0) return true;
    for (const char *prefix : {"typeinfo for void (", "typeinfo name for void ("})
        if (name.rfind(prefix, 0) == 0) return true;
    return false;
}

TEST(KernelObjects, IsaUnitsDefineTheirRegisteredVariantsOnly) {
    const std::vector<Unit> units = isa_units();
    ASSERT_FALSE(units.empty()) << "no ISA unit listed in " << QV_ISA_OBJECTS;

    // The registered variants of each set, by the name nm prints before the parameter list.
    std::map<std::string, std::map<std::string, int>> expected;  // isa -> variant -> definitions
    for (Isa isa : qv::kernels::kAllIsas) {
        if (isa == Isa::scalar) continue;
        for (auto kernel : qv::kernels::kAllKernels)
            expected[qv::kernels::isa_name(isa)][std::string("qv::kernels::") +
                                                 qv::kernels::kernel_name(kernel) + "_" +
                                                 qv::kernels::isa_name(isa)] = 0;
    }

    std::set<std::string> isas_seen;
    for (const Unit &u : units) {
        SCOPED_TRACE(u.isa + " " + u.object);
        ASSERT_EQ(expected.count(u.isa), 1u) << "not a registered vector instruction set";
        ASSERT_FALSE(u.object.empty()) << "no object of this source in the library";
        ASSERT_EQ(u.object.find(';'), std::string::npos) << "more than one object matched";
        isas_seen.insert(u.isa);
        bool ok = false;
        const std::vector<Symbol> symbols = defined_symbols(u.object, ok);
        ASSERT_TRUE(ok) << "nm failed on the object";
        for (const Symbol &s : symbols) {
            if (is_instrumentation(s.name)) continue;
            const bool weak_or_unique = std::string("WwVvu").find(s.type) != std::string::npos;
            EXPECT_FALSE(weak_or_unique) << "weak or unique symbol: " << s.type << " " << s.name;
            if (s.type < 'A' || s.type > 'Z') continue;  // local
            const std::string plain = s.name.substr(0, s.name.find('('));
            auto &variants = expected[u.isa];
            auto it = variants.find(plain);
            if (it == variants.end())
                ADD_FAILURE() << "external definition that is not a registered " << u.isa
                              << " variant: " << s.type << " " << s.name;
            else
                ++it->second;
        }
    }
    for (const auto &[isa, variants] : expected) {
        EXPECT_EQ(isas_seen.count(isa), 1u) << isa << ": no ISA unit is compiled for this set";
        for (const auto &[name, count] : variants)
            EXPECT_EQ(count, 1) << name << " is defined in " << count << " ISA units of " << isa;
    }
}

}  // namespace
