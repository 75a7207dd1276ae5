// A temporary folder tree for one test, with a home folder and XDG folders inside it that HOME
// and the XDG variables point to while the test runs. Removed, and the environment restored,
// when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace orvel::testing {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvel-test-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr) << "mkdtemp " << tmpl;
    // Resolved once, so that expected paths compare equal with canonical ones even when the
    // temporary folder lies behind a link.
    root_ = std::filesystem::canonical(tmpl).string();
    MakeDir("home");
    SetEnv("HOME", home());
    for (const auto& [name, dir] : {std::pair{"XDG_DATA_HOME", "data"},
                                    {"XDG_CONFIG_HOME", "config"},
                                    {"XDG_CACHE_HOME", "cache"},
                                    {"XDG_RUNTIME_DIR", "runtime"}}) {
      MakeDir(dir);
      SetEnv(name, Path(dir));
    }
    std::filesystem::permissions(Path("runtime"), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Sets (or, with nullopt, unsets) an environment variable until the test ends.
  void SetEnv(const std::string& name, std::optional<std::string> value) {
    if (!saved_env_.count(name)) {
      const char* old = getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  // `relative` below the root.
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  void MakeDir(const std::string& relative) const {
    std::filesystem::create_directories(Path(relative));
  }
  void MakeFile(const std::string& relative, const std::string& content = "x") const {
    std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
    std::ofstream(Path(relative)) << content;
  }
  // A symbolic link at `relative` whose target is `target`, written as given.
  void Link(const std::string& relative, const std::string& target) const {
    std::filesystem::create_directories(std::filesystem::path(Path(relative)).parent_path());
    std::filesystem::create_symlink(target, Path(relative));
  }

 private:
  std::string root_;
  std::map<std::string, std::optional<std::string>> saved_env_;
};

}  // namespace orvel::testing
