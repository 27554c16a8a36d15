// A device tree of a replay program's own under /tmp, named by DEVICE_ROOT
// while it lives and removed afterwards.
//
//   ReplayDeviceTree tree(ReplayDeviceTree::UseGiven);  // or a tree of its own
//   tree.writeFile("/sim/scene.jsonl", script);
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

class ReplayDeviceTree {
 public:
  enum Choice { UseGiven, OwnTree };

  // UseGiven keeps a DEVICE_ROOT the caller set; OwnTree always makes one.
  explicit ReplayDeviceTree(Choice choice) {
    if (choice == UseGiven && std::getenv("DEVICE_ROOT")) {
      root_ = std::getenv("DEVICE_ROOT");
      return;
    }
    char pattern[] = "/tmp/replay.XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a device tree");
    root_ = pattern;
    owned_ = true;
    ::setenv("DEVICE_ROOT", root_.c_str(), 1);
  }
  ~ReplayDeviceTree() {
    if (!owned_) return;
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  ReplayDeviceTree(const ReplayDeviceTree&) = delete;
  ReplayDeviceTree& operator=(const ReplayDeviceTree&) = delete;

  // Where a system path lies in the tree; its directories are made.
  std::filesystem::path at(const std::string& systemPath) const {
    const std::filesystem::path path = std::filesystem::path(root_) / systemPath.substr(1);
    std::filesystem::create_directories(path.parent_path());
    return path;
  }
  void makeDirectory(const std::string& systemPath) const {
    std::filesystem::create_directories(std::filesystem::path(root_) / systemPath.substr(1));
  }
  void writeFile(const std::string& systemPath, const std::string& content) const {
    std::ofstream(at(systemPath)) << content;
  }

 private:
  std::string root_;
  bool owned_ = false;
};
