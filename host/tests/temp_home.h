// A temporary folder tree for one test, with a home folder inside it that HOME points to while
// the test runs. Removed, and HOME restored, when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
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
    if (const char* old = getenv("HOME")) old_home_ = old;
    setenv("HOME", home().c_str(), 1);
  }
  ~TempHome() {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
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
  std::optional<std::string> old_home_;
};

}  // namespace orvel::testing
