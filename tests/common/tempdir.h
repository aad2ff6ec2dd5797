#pragma once
// A folder of the test's own under /tmp, removed with everything in it when the object goes. Short
// paths on purpose: COM links and sockets are made inside it.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testsupport {

class TempDir {
public:
    // The folder is /tmp/PREFIX-XXXXXX, so one left behind by a crashed test says whose it was.
    explicit TempDir(const std::string& prefix = "tolvek-test") : path(make(prefix)) {}
    ~TempDir() {
        std::error_code ignored; // a test that took a permission away has put it back or failed already
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // `name` inside the folder.
    std::string file(const std::string& name) const { return path + "/" + name; }

    const std::string path;

private:
    static std::string make(const std::string& prefix) {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (!::mkdtemp(name.data()))
            throw std::runtime_error("cannot make the folder " + name + ": " + std::strerror(errno));
        return name;
    }
};

} // namespace testsupport
