// The shared objects export exactly the interface: libqvstream.so exports the names listed in
// tests/native/exports/*.txt and nothing else; each Python module that carries the library
// exports those names and its PyInit, nothing else; the interrupt module exports only its
// PyInit. Every listed name is declared in a public header with its type checked
// (header_prototypes.h, compiled by the header tests).
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using Names = std::set<std::string>;

// Every dynamic symbol the object defines, functions and data alike.
Names exported_symbols(const std::string &path) {
    Names out;
    std::string cmd = "nm -D --defined-only '" + path + "'";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[1024];
    while (fgets(line, sizeof line, p)) {
        char addr[64], type[8], name[900];
        if (sscanf(line, "%63s %7s %899s", addr, type, name) == 3) out.insert(name);
    }
    pclose(p);
    return out;
}

// The interface lists, one name per line, '#' starting a comment. A name listed twice (in one
// file or in two) is reported: the lists are the one record of the interface.
Names listed_functions() {
    Names req;
    std::string dir = std::string(QV_SOURCE_DIR) + "/tests/native/exports";
    DIR *d = opendir(dir.c_str());
    if (!d) return req;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() < 5 || n.substr(n.size() - 4) != ".txt") continue;
        std::ifstream f(dir + "/" + n);
        std::string line;
        while (std::getline(f, line)) {
            auto end = line.find_first_of(" \t#");
            line = line.substr(0, end);
            if (line.empty()) continue;
            EXPECT_TRUE(req.insert(line).second) << "listed twice: " << line;
        }
    }
    closedir(d);
    return req;
}

// Both directions, each difference named.
void expect_same(const Names &exported, const Names &expected, const std::string &what) {
    for (const auto &name : expected)
        EXPECT_TRUE(exported.count(name)) << what << ": missing export: " << name;
    for (const auto &name : exported)
        EXPECT_TRUE(expected.count(name)) << what << ": exported but not listed: " << name;
}

std::vector<std::string> shared_objects_under(const std::string &dir) {
    std::vector<std::string> out;
    std::string cmd = "find '" + dir + "' -name '*.so' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    while (fgets(buf, sizeof buf, p)) {
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        if (!s.empty()) out.push_back(s);
    }
    pclose(p);
    return out;
}

// "…/quorvel/wfm/wfm_sink.cpython-313-x86_64-linux-gnu.so" -> "wfm_sink"
std::string module_name(const std::string &path) {
    std::string base = path.substr(path.find_last_of('/') + 1);
    return base.substr(0, base.find('.'));
}

}  // namespace

TEST(Exports, NativeLibraryExportsExactlyTheInterface) {
    const Names exported = exported_symbols(QV_LIBQVSTREAM);
    ASSERT_FALSE(exported.empty()) << "nm found no symbols in " << QV_LIBQVSTREAM;
    const Names listed = listed_functions();
    ASSERT_FALSE(listed.empty());
    expect_same(exported, listed, "libqvstream.so");
}

TEST(Exports, EveryListedFunctionHasACheckedPrototype) {
    std::ifstream f(std::string(QV_SOURCE_DIR) + "/tests/native/header_prototypes.h");
    ASSERT_TRUE(f) << "header_prototypes.h not found";
    const std::regex entry(R"(^QV_PROTO\([^,]+,\s*(\w+)\s*,)");
    Names declared;
    std::string line;
    std::smatch m;
    while (std::getline(f, line))
        if (std::regex_search(line, m, entry)) declared.insert(m[1]);
    expect_same(declared, listed_functions(), "header_prototypes.h");
}

TEST(Exports, PythonModulesExportExactlyTheirInterface) {
    // Built only when Python and NumPy were found. Every module in the package tree must be
    // known here: a new one states what it exports.
    const auto objects = shared_objects_under(std::string(QV_BINARY_DIR) + "/python");
    if (objects.empty()) GTEST_SKIP() << "no Python modules built";
    const Names listed = listed_functions();
    // true: the module carries its own copy of the library and exports the lists with it.
    const std::map<std::string, bool> modules = {
        {"wfm_sink", true}, {"_stream", true}, {"interrupt", false}};
    for (const auto &path : objects) {
        const std::string name = module_name(path);
        auto it = modules.find(name);
        EXPECT_NE(it, modules.end()) << "unknown shared object " << path;
        if (it == modules.end()) continue;
        Names expected = it->second ? listed : Names{};
        expected.insert("PyInit_" + name);
        const Names exported = exported_symbols(path);
        ASSERT_FALSE(exported.empty()) << "nm found no symbols in " << path;
        expect_same(exported, expected, path);
    }
}
