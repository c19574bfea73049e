// The shared objects export exactly the interface: every function the families list, and
// nothing outside the qv_* / wfm_stream_sink_* names and the listed nats_* transport functions.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

std::set<std::string> exported_functions(const std::string &path) {
    std::set<std::string> out;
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

std::set<std::string> required_functions() {
    std::set<std::string> req;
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
            if (!line.empty()) req.insert(line);
        }
    }
    closedir(d);
    return req;
}

bool starts_with(const std::string &s, const char *p) { return s.rfind(p, 0) == 0; }

void check_exports(const std::string &path, const std::set<std::string> &extra_allowed) {
    auto exported = exported_functions(path);
    ASSERT_FALSE(exported.empty()) << "nm found no symbols in " << path;
    auto required = required_functions();
    ASSERT_FALSE(required.empty());
    for (const auto &name : required) EXPECT_TRUE(exported.count(name)) << "missing export: " << name;
    for (const auto &name : exported) {
        bool ok = required.count(name) || extra_allowed.count(name) ||
                  ((starts_with(name, "qv_") || starts_with(name, "wfm_stream_sink_")));
        EXPECT_TRUE(ok) << "exported outside the interface: " << name;
    }
}

}  // namespace

TEST(Exports, NativeLibraryExportsExactlyTheInterface) { check_exports(QV_LIBQVSTREAM, {}); }

TEST(Exports, PythonExtensionExportsTheSameFunctions) {
    // Built only when Python was found; the path is discovered in the build tree.
    std::string cmd = std::string("find '") + QV_BINARY_DIR + "/python' -name 'wfm_sink*.so' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[2048] = {0};
    std::string path;
    if (p && fgets(buf, sizeof buf, p)) path = buf;
    if (p) pclose(p);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    if (path.empty()) GTEST_SKIP() << "wfm_sink extension not built";
    check_exports(path, {"PyInit_wfm_sink"});
}
