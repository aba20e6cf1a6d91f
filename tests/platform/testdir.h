// A private directory per test, removed afterwards; VOKT_RUNTIME_DIR and VOKT_ROOT point into it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

// Owns a unique folder per test and points VOKT_ROOT at it and VOKT_RUNTIME_DIR at its run
// subfolder.
class TestDir {
  public:
    TestDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vokt-platform-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in the buffer in place and returns it.
        path_ = mkdtemp(pattern.data());
        setenv("VOKT_ROOT", path_.c_str(), 1);
        setenv("VOKT_RUNTIME_DIR", (path_ + "/run").c_str(), 1);
    }
    // Both variables are cleared before removal; the error_code keeps a failed removal from
    // throwing out of the destructor.
    ~TestDir() {
        unsetenv("VOKT_ROOT");
        unsetenv("VOKT_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};
